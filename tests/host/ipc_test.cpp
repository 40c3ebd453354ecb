/*
 * Tests decode_string and decode_bool, which read one key from the call arguments. Each returns
 * nullopt on success or the full rejection text, and leaves its output untouched on failure. It
 * also tests describe_value, whose wording of a value forms the reason part of those texts. The
 * cases cover the missing-key text, the bytes-payload text and type-mismatch texts for each JSON
 * kind.
 */
#include "shell/ipc.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "case_name.hpp"

namespace morvo::shell {
namespace {

using namespace std::string_literals;

// Parses JSON text into Args. Args can also hold a byte vector, as the bytes-payload cases show.
Args object(const char* text) { return Json::parse(text); }

// Builds the expected rejection: a fixed prefix naming the key and the command, followed by the
// reason.
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

TEST(DecodeString, ReadsTheKeyExactly) {
    std::string out = "untouched";
    EXPECT_EQ(decode_string(object(R"({"line":"a\nb","other":1})"), "send_command", "line", out),
              std::nullopt);
    EXPECT_EQ(out, "a\nb");
    EXPECT_EQ(decode_string(object(R"({"line":""})"), "send_command", "line", out), std::nullopt);
    EXPECT_EQ(out, "");
    // Bytes after a NUL survive.
    EXPECT_EQ(decode_string(object(R"({"line":"x\u0000y"})"), "send_command", "line", out),
              std::nullopt);
    EXPECT_EQ(out, "x\0y"s);
}

TEST(DecodeBool, ReadsBothValues) {
    bool out = false;
    EXPECT_EQ(decode_bool(object(R"({"visible":true})"), "set_walk_overlay", "visible", out),
              std::nullopt);
    EXPECT_TRUE(out);
    EXPECT_EQ(decode_bool(object(R"({"visible":false})"), "set_walk_overlay", "visible", out),
              std::nullopt);
    EXPECT_FALSE(out);
}

struct Failure {
    const char* what;
    Args args;
    std::string reason_line;     // as decode_string reports it, for key "line"
    std::string reason_visible;  // as decode_bool reports it, for key "visible"
};

const std::string kMissingLine = "command send_command missing required key line";
const std::string kMissingVisible = "command set_walk_overlay missing required key visible";

class DecodeFailure : public testing::TestWithParam<Failure> {};

// The same args go through both decoders. The sentinel values "untouched" and true must survive
// every failure.
TEST_P(DecodeFailure, RejectsWithTheFullText) {
    const auto& c = GetParam();
    std::string line = "untouched";
    bool visible = true;
    EXPECT_EQ(decode_string(c.args, "send_command", "line", line),
              invalid("line", "send_command", c.reason_line))
        << c.what;
    EXPECT_EQ(decode_bool(c.args, "set_walk_overlay", "visible", visible),
              invalid("visible", "set_walk_overlay", c.reason_visible))
        << c.what;
    EXPECT_EQ(line, "untouched");
    EXPECT_TRUE(visible);
}

// Puts the same value under both keys. The value's description is shared, and only the "expected a
// string" or "expected a boolean" ending differs.
Failure wrong(const char* what, const char* value, const std::string& description) {
    const std::string text = std::string("{\"line\":") + value + ",\"visible\":" + value + "}";
    return {what, Json::parse(text), "invalid type: " + description + ", expected a string",
            "invalid type: " + description + ", expected a boolean"};
}

// Args that are null, an array, a number or a string report a missing key, not a type error.
// Floats keep their point, and 1e20 is written out in full.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeFailure,
    testing::Values(
        Failure{"empty object", object("{}"), kMissingLine, kMissingVisible},
        Failure{"key differs in case", object(R"({"Line":"x","Visible":true})"), kMissingLine,
                kMissingVisible},
        Failure{"arguments are null", Json(nullptr), kMissingLine, kMissingVisible},
        Failure{"arguments are an array", object(R"(["x",true])"), kMissingLine, kMissingVisible},
        Failure{"arguments are a number", Json(5), kMissingLine, kMissingVisible},
        Failure{"arguments are a string", Json("line"), kMissingLine, kMissingVisible},
        Failure{"bytes payload", std::vector<std::uint8_t>{'{', '}'},
                "command send_command expected a value for key line but the IPC call used a bytes "
                "payload",
                "command set_walk_overlay expected a value for key visible but the IPC call used a "
                "bytes payload"},
        wrong("null", "null", "null"), wrong("integer", "5", "integer `5`"),
        wrong("negative integer", "-12", "integer `-12`"),
        wrong("float", "1.5", "floating point `1.5`"),
        wrong("whole float keeps its point", "1.0", "floating point `1.0`"),
        wrong("large float written out", "1e20", "floating point `100000000000000000000.0`"),
        wrong("array", "[true]", "sequence"), wrong("object", R"({"a":1})", "map")),
    [](const testing::TestParamInfo<Failure>& info) {
        return test::case_name(info.param.what, info.index);
    });

// A string value is described with quotes, while a boolean is shown in backticks.
TEST(DecodeMixed, BooleanForAStringAndStringForABoolean) {
    std::string line;
    bool visible = false;
    EXPECT_EQ(decode_string(object(R"({"line":true})"), "send_command", "line", line),
              invalid("line", "send_command", "invalid type: boolean `true`, expected a string"));
    EXPECT_EQ(decode_bool(object(R"({"visible":"false"})"), "set_walk_overlay", "visible", visible),
              invalid("visible", "set_walk_overlay",
                      R"(invalid type: string "false", expected a boolean)"));
}

TEST(DescribeValue, QuotesTextWithEscapes) {
    EXPECT_EQ(describe_value(Json::parse(R"("a\"b\\c\nd\t\u0001\u0000\u007f\u00e9")")),
              "string \"a\\\"b\\\\c\\nd\\t\\u{1}\\0\\u{7f}\xC3\xA9\"");
}

TEST(DescribeValue, StaysValidUtf8ForAnyString) {
    // A value built in code may hold bytes no JSON reader would accept; its
    // description must still be writable as JSON.
    const std::string bad = "ok\xC3\xA9\xFF\xC3";
    const std::string d = describe_value(Json(bad));
    EXPECT_EQ(d, "string \"ok\xC3\xA9\\xff\\xc3\"");
    // The description must serialise without throwing.
    EXPECT_NO_THROW((void)Json(d).dump());
    // The largest uint64 is printed unsigned, and -0.0 keeps both its sign and its point.
    EXPECT_EQ(describe_value(Json(std::numeric_limits<std::uint64_t>::max())),
              "integer `18446744073709551615`");
    EXPECT_EQ(describe_value(Json(-0.0)), "floating point `-0.0`");
}

}  // namespace
}  // namespace morvo::shell
