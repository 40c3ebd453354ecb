// What libraries print to descriptors 1 and 2 is drained line by line: no
// line is held back waiting for its end past the length limit, and none is
// cut or joined otherwise.
#include "streams.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hpp"

namespace morvo {
namespace {

constexpr std::size_t kMaxLine = 8;

struct DrainCase {
    const char* what;
    std::vector<std::string> writes;  ///< each a write(2) of its own
    std::vector<std::string> lines;
};

class Drain : public testing::TestWithParam<DrainCase> {};

TEST_P(Drain, SplitsAtLineEndsAndCutsOverLongLines) {
    const auto& c = GetParam();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
        for (const auto& piece : c.writes) {
            if (::write(ends[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) std::abort();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(ends[1]);
    });
    std::vector<std::string> got;
    drain_lines(ends[0], kMaxLine, [&](std::string line) { got.push_back(std::move(line)); });
    writer.join();
    ::close(ends[0]);
    EXPECT_EQ(got, c.lines) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Drain,
    testing::Values(DrainCase{"nothing", {}, {}},
                    DrainCase{"lines in one write, the last without LF", {"a\nbb\nccc"}, {"a\n", "bb\n", "ccc\n"}},
                    DrainCase{"a line across writes stays whole", {"ab", "cd", "e\nf\n"}, {"abcde\n", "f\n"}},
                    DrainCase{"exactly the limit, then its LF in the next write",
                              {"12345678", "\nx\n"},
                              {"12345678\n", "x\n"}},
                    DrainCase{"over the limit: cut, the rest a line of its own",
                              {"1234567890abcdefghij\n"},
                              {"12345678\n", "90abcdef\n", "ghij\n"}},
                    DrainCase{"empty lines are kept", {"\n\na\n"}, {"\n", "\n", "a\n"}}),
    [](const testing::TestParamInfo<DrainCase>& info) { return test::case_name(info.param.what, info.index); });

}  // namespace
}  // namespace morvo
