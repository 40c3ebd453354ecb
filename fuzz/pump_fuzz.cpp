// libFuzzer target for the event pump. The first byte picks after how many
// events the emit fails (0: never); the rest is standard input. Every text
// the pump forwards must be an object with nothing trimmable around it, taken
// verbatim and in order from the input, and the whole list must match a slow,
// plain model of the line rules.
//
// Build and run from the repository root:
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc
//       src/pump.cpp fuzz/pump_fuzz.cpp -o /tmp/pump_fuzz
//   /tmp/pump_fuzz -max_total_time=60 fuzz/corpus/pump
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pump.hpp"

namespace {

using Json = nlohmann::json;

/// Decodes strict UTF-8 into code points; false on any malformed input.
bool decode(std::string_view s, std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += len;
    }
    return true;
}

bool white(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t utf8_len(std::uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

/// One JSON object, at most 127 levels deep, by the DOM reader.
bool object_text(std::string_view t) {
    // Bytes the reader would wrongly pass over: a NUL ends its input and a
    // leading byte-order mark is skipped.
    if (t.find('\0') != std::string_view::npos || t.substr(0, 3) == "\xEF\xBB\xBF") return false;
    int deepest = 0;
    const Json v = Json::parse(
        t,
        [&deepest](int depth, Json::parse_event_t e, Json&) {
            if (e == Json::parse_event_t::object_start || e == Json::parse_event_t::array_start) {
                deepest = std::max(deepest, depth + 1);
            }
            return true;
        },
        /*allow_exceptions=*/false);
    return v.is_object() && deepest <= 127;
}

/// The line rules, written as plainly as possible.
std::vector<std::string> model(std::string_view in, std::size_t fail_at) {
    std::vector<std::string> out;
    std::vector<std::uint32_t> cps;
    while (!in.empty()) {
        const std::size_t lf = in.find('\n');
        const std::string_view line = in.substr(0, lf == std::string_view::npos ? in.size() : lf + 1);
        in.remove_prefix(line.size());
        if (!decode(line, cps)) break;
        if (!cps.empty() && cps.back() == '\n') cps.pop_back();
        if (!cps.empty() && cps.back() == '\r') cps.pop_back();
        std::size_t first = 0, last = cps.size(), at = 0;
        while (first < last && white(cps[first])) at += utf8_len(cps[first++]);
        std::size_t bytes = 0;
        while (last > first && white(cps[last - 1])) --last;
        for (std::size_t k = first; k < last; ++k) bytes += utf8_len(cps[k]);
        if (bytes == 0) continue;
        const std::string_view text = line.substr(at, bytes);
        if (!object_text(text)) continue;
        out.emplace_back(text);
        if (out.size() == fail_at) break;
    }
    return out;
}

int input_fd() {
    static const int fd = memfd_create("pump_fuzz", 0);
    return fd;
}

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "pump_fuzz: %s\n", why);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t fail_at = data[0] % 8;
    const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

    const int fd = input_fd();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, in.data(), in.size(), 0) != static_cast<ssize_t>(in.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        fail("memfd");
    }

    std::vector<std::string> got;
    std::size_t from = 0;
    std::vector<std::uint32_t> cps;
    morvo::pump_lines(fd, [&](std::string_view text) {
        if (fail_at != 0 && got.size() >= fail_at) fail("emit called after it failed");
        if (text.empty() || text.find('\n') != std::string_view::npos) fail("empty text or LF inside");
        if (!decode(text, cps)) fail("text is not UTF-8");
        if (white(cps.front()) || white(cps.back())) fail("white space left around the text");
        if (!object_text(text)) fail("text is not one object");
        const std::size_t at = in.find(text, from);
        if (at == std::string_view::npos) fail("text not taken verbatim, in order, from the input");
        from = at + text.size();
        got.emplace_back(text);
        return fail_at == 0 || got.size() < fail_at;
    });
    if (got != model(in, fail_at)) fail("forwarded texts differ from the model");
    return 0;
}
