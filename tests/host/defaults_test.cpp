// The variables Morvo sets for itself and the web engine: the user's own
// value wins, and a forked child (a bus GLib starts) begins without the ones
// Morvo set, while one started by posix_spawn, which runs no fork handler,
// keeps them.
#include "defaults.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "child.hpp"

namespace morvo {
namespace {

constexpr Default kTwo[] = {{"LP_NUM_THREADS", "4"}, {"GDK_RENDERING", "image"}};

struct DropCase {
    const char* what;
    std::vector<std::string> env;
    unsigned long long which;
    std::vector<std::string> kept;
};

class Drop : public testing::TestWithParam<DropCase> {};

TEST_P(Drop, RemovesOnlyTheNamedEntriesInPlace) {
    const DropCase& c = GetParam();
    std::vector<std::string> strings = c.env;
    std::vector<char*> env;
    for (std::string& s : strings) env.push_back(s.data());
    env.push_back(nullptr);
    drop_variables(env.data(), kTwo, c.which);
    std::vector<std::string> kept;
    for (char** e = env.data(); *e != nullptr; ++e) kept.emplace_back(*e);
    EXPECT_EQ(kept, c.kept) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Drop,
    testing::Values(
        DropCase{"first, last and side by side",
                 {"LP_NUM_THREADS=4", "HOME=/h", "GDK_RENDERING=image", "LP_NUM_THREADS=", "PATH=/bin",
                  "GDK_RENDERING=image"},
                 3,
                 {"HOME=/h", "PATH=/bin"}},
        DropCase{"only those set: the user's own stays",
                 {"LP_NUM_THREADS=2", "GDK_RENDERING=image"}, 2, {"LP_NUM_THREADS=2"}},
        DropCase{"a name that only begins alike, or lacks its '='",
                 {"LP_NUM_THREADS_X=1", "LP_NUM=1", "GDK_RENDERING", "XGDK_RENDERING=image", "=image"},
                 3,
                 {"LP_NUM_THREADS_X=1", "LP_NUM=1", "GDK_RENDERING", "XGDK_RENDERING=image", "=image"}},
        DropCase{"everything dropped", {"GDK_RENDERING=image"}, 3, {}},
        DropCase{"an empty environment", {}, 3, {}}),
    [](const testing::TestParamInfo<DropCase>& info) { return test::case_name(info.param.what, info.index); });

/// The entries of a /proc/<pid>/environ text that name a MORVO_TEST_ variable.
std::vector<std::string> test_variables(const std::string& environ_text) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at < environ_text.size();) {
        const std::size_t end = environ_text.find('\0', at);
        const std::string entry = environ_text.substr(at, end - at);
        if (entry.rfind("MORVO_TEST_", 0) == 0) found.push_back(entry);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return found;
}

/// In a child of its own (the environment and the fork handler are the
/// process's): what went wrong, "" when all held.
std::string set_then_spawn() {
    static constexpr Default kSet[] = {{"MORVO_TEST_GIVEN", "ours"}, {"MORVO_TEST_SET", "1"}};
    setenv("MORVO_TEST_GIVEN", "mine", 1);
    unsetenv("MORVO_TEST_SET");
    set_defaults(kSet);
    std::string failure;
    const char* given = std::getenv("MORVO_TEST_GIVEN");
    const char* set = std::getenv("MORVO_TEST_SET");
    if (given == nullptr || std::string(given) != "mine") failure += "the user's value lost; ";
    if (set == nullptr || std::string(set) != "1") failure += "not set here; ";
    const std::vector<std::string> all{"MORVO_TEST_GIVEN=mine", "MORVO_TEST_SET=1"};
    const std::vector<std::string> given_only{"MORVO_TEST_GIVEN=mine"};
    if (test_variables(test::output_of(&test::posix_spawn_cat, "/proc/self/environ")) != all) {
        failure += "posix_spawn's child lacks them; ";
    }
    if (test_variables(test::output_of(&test::fork_cat, "/proc/self/environ")) != given_only) {
        failure += "the forked child got more than the user's own; ";
    }
    // Dropped in the child only.
    if (std::getenv("MORVO_TEST_SET") == nullptr) failure += "gone here after the fork; ";
    return failure;
}

TEST(SetDefaults, TheUsersOwnWinsAndForkedChildrenBeginWithoutTheRest) { EXPECT_EQ(test::in_child(&set_then_spawn), ""); }

}  // namespace
}  // namespace morvo
