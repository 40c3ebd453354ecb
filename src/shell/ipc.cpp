/*
 * Decodes one named argument from a call's arguments and builds the rejection text a page gets
 * when the argument is missing or has the wrong type. decode_string and decode_bool both go
 * through lookup, which rejects a bytes payload and a missing key, and then check the value's
 * type. A value of the wrong type is named by describe_value, which uses debug_quoted for strings
 * and float_text for floating point numbers. Every rejection text is put together by failure.
 */
#include "shell/ipc.hpp"

#include <charconv>
#include <cstdio>

#include "utf8.hpp"

namespace morvo::shell {

namespace {

// Bytes without a two-character escape return nullptr and are handled by debug_quoted's other
// branches.
const char* short_escape(char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        case '\0': return "\\0";
        default: return nullptr;
    }
}

/// The text in double quotes, with quotes, backslashes and control bytes
/// escaped. Ill-formed UTF-8 is escaped too, so the rejection text itself is
/// always valid UTF-8 and the JSON writer can carry it to the page.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    char hex[16];
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    // Each step takes one byte, escaped, or one whole well-formed UTF-8 sequence, so a multibyte
    // character is never split.
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char u = bytes[i];
        const auto seq = utf8::next(bytes + i, s.size() - i);
        std::size_t n = 1;
        if (const char* e = short_escape(s[i])) {
            out += e;
        } else if (u < 0x20 || u == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\u{%x}", u);
            out += hex;
        } else if (!seq.valid) {
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            n = seq.length;
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

/// Shortest round-trip digits in positional notation, always with a decimal
/// point, so 1.0 reads "1.0" and 1e20 reads "100000000000000000000.0".
std::string float_text(double v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return std::to_string(v);
    std::string s(buf, r.ptr);
    // If there is no point yet, ".0" is added; checking for 'n' and 'i' keeps nan and inf as they
    // are. So 2.0 comes out as "2.0", while 0.5 stays "0.5".
    if (s.find_first_of(".ni") == std::string::npos) s += ".0";
    return s;
}

// For command open, key path and reason R the text is: invalid args `path` for command `open`: R.
std::string failure(std::string_view command, std::string_view key, std::string_view reason) {
    std::string s = "invalid args `";
    s.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return s;
}

/// The value under `key`, or the rejection text when there is none to read.
const Json* lookup(const Args& args, std::string_view command, std::string_view key,
                   std::string& error) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(args)) {
        error = failure(command, key,
                        "command " + std::string(command) + " expected a value for key " +
                            std::string(key) + " but the IPC call used a bytes payload");
        return nullptr;
    }
    const Json& object = std::get<Json>(args);
    // A value that is not an object, such as an array, is reported as missing the key. The pointer
    // returned points into args and is valid only as long as args is.
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end()) return &*it;
    }
    error =
        failure(command, key,
                "command " + std::string(command) + " missing required key " + std::string(key));
    return nullptr;
}

std::string wrong_type(std::string_view command, std::string_view key, const Json& value,
                       std::string_view expected) {
    return failure(
        command, key,
        "invalid type: " + describe_value(value) + ", expected " + std::string(expected));
}

}  // namespace

std::string describe_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        // Unsigned values have their own case, so numbers above the int64 range print whole
        // instead of wrapping to a negative.
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + float_text(value.get<double>()) + "`";
        case Json::value_t::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "unit value";
}

std::optional<std::string> decode_string(const Args& args, std::string_view command,
                                         std::string_view key, std::string& out) {
    std::string error;
    const Json* value = lookup(args, command, key, error);
    if (!value) return error;
    if (!value->is_string()) return wrong_type(command, key, *value, "a string");
    // out is written only after both checks pass, so after any rejection it still holds the
    // caller's value.
    out = value->get_ref<const std::string&>();
    return std::nullopt;
}

std::optional<std::string> decode_bool(const Args& args, std::string_view command,
                                       std::string_view key, bool& out) {
    std::string error;
    const Json* value = lookup(args, command, key, error);
    if (!value) return error;
    if (!value->is_boolean()) return wrong_type(command, key, *value, "a boolean");
    out = value->get<bool>();
    return std::nullopt;
}

}  // namespace morvo::shell
