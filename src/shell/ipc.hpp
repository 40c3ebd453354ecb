// The shell's argument decoder: one named argument out of a call's
// arguments, with the texts a page gets when it passed the wrong thing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace morvo::shell {

/// How a value of the wrong type is named in a rejection: `null`,
/// "boolean `true`", "integer `5`", "floating point `1.5`", `string "x"`,
/// `sequence`, `map`.
std::string describe_value(const Json& value);

/// Reads the string argument `key` of `command` into `out`. Empty on success;
/// otherwise the whole rejection text, and `out` is untouched.
std::optional<std::string> decode_string(const Args& args, std::string_view command,
                                         std::string_view key, std::string& out);

/// As decode_string, for a boolean argument.
std::optional<std::string> decode_bool(const Args& args, std::string_view command,
                                       std::string_view key, bool& out);

}  // namespace morvo::shell
