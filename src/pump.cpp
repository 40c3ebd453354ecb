#include "pump.hpp"


#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "streams.hpp"
#include "utf8.hpp"

namespace morvo {

namespace {

constexpr std::string_view kEventChannel = "morvo://event";

// One read(2) asks for at least this much; lines longer than it grow the buffer.
constexpr std::size_t kReadChunk = 64 * 1024;
// After a huge line the buffer shrinks back once it is mostly idle above this.
constexpr std::size_t kKeepCapacity = 4 * 1024 * 1024;
constexpr int kMaxDepth = 127;

using Bytes = const unsigned char*;

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(Bytes p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // Event lines are mostly ASCII: step over it eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const auto seq = utf8::next(p + i, n - i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

bool ascii_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

bool space2(unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }

bool space3(unsigned char a, unsigned char b, unsigned char c) {
    switch (a) {
    case 0xE1: return b == 0x9A && c == 0x80;  // U+1680
    case 0xE2:
        if (b == 0x80) return c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF;  // U+2000..200A, 2028, 2029, 202F
        return b == 0x81 && c == 0x9F;                                           // U+205F
    case 0xE3: return b == 0x80 && c == 0x80;  // U+3000
    default: return false;
    }
}

/// Byte length of the white-space character starting the text, or 0.
std::size_t space_at_front(Bytes p, std::size_t n) {
    if (n >= 1 && ascii_space(p[0])) return 1;
    if (n >= 2 && space2(p[0], p[1])) return 2;
    if (n >= 3 && space3(p[0], p[1], p[2])) return 3;
    return 0;
}

/// Byte length of the white-space character ending the text, or 0. The text
/// is valid UTF-8, so a matching tail is always a whole character.
std::size_t space_at_back(Bytes p, std::size_t n) {
    if (n >= 1 && ascii_space(p[n - 1])) return 1;
    if (n >= 2 && space2(p[n - 2], p[n - 1])) return 2;
    if (n >= 3 && space3(p[n - 3], p[n - 2], p[n - 1])) return 3;
    return 0;
}

/// Accepts exactly one object at the outermost level, nested at most
/// kMaxDepth deep. Returning false stops the parse at once.
class ObjectCheck {
public:
    using Json = nlohmann::json;

    bool null() { return inside(); }
    bool boolean(bool) { return inside(); }
    bool number_integer(Json::number_integer_t) { return inside(); }
    bool number_unsigned(Json::number_unsigned_t) { return inside(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return inside(); }
    bool string(Json::string_t&) { return inside(); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return ++depth_ <= kMaxDepth; }
    bool key(Json::string_t&) { return true; }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) { return inside() && ++depth_ <= kMaxDepth; }
    bool end_array() { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool inside() const { return depth_ > 0; }
    bool leave() {
        --depth_;
        return true;
    }
    int depth_ = 0;
};

bool is_one_object(std::string_view text) {
    // An object's text, with nothing around it, starts and ends with braces;
    // this also turns away a leading byte-order mark, which the reader skips.
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
    // The reader takes a NUL byte for the end of input; JSON allows it nowhere.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
    ObjectCheck check;
    return nlohmann::json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
}

/// One line, LF included when it had one. False ends the pump.
bool handle_line(Bytes p, std::size_t n, const std::function<bool(std::string_view)>& emit) {
    if (!valid_utf8(p, n)) return false;
    if (n > 0 && p[n - 1] == '\n') --n;
    if (n > 0 && p[n - 1] == '\r') --n;
    while (std::size_t s = space_at_front(p, n)) p += s, n -= s;
    while (std::size_t s = space_at_back(p, n)) n -= s;
    if (n == 0) return true;
    const std::string_view text(reinterpret_cast<const char*>(p), n);
    if (!is_one_object(text)) return true;
    return emit(text);
}

/// read(2) that waits out interruptions and a non-blocking descriptor with
/// nothing to read yet. Negative only for a real failure.
ssize_t read_some(int fd, char* into, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        pollfd wait{fd, POLLIN, 0};
        while (::poll(&wait, 1, -1) < 0) {
            if (errno != EINTR) return -1;
        }
    }
}

}  // namespace

std::mutex& stdin_lock() {
    static std::mutex lock;
    return lock;
}

PumpEnd pump_lines(int fd, const std::function<bool(std::string_view)>& emit) {
    // malloc'd so that a huge line grows by realloc, which moves big blocks
    // by remapping their pages instead of copying and faulting them in anew.
    std::size_t cap = kReadChunk;
    std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::malloc(cap)), &std::free);
    if (!buf) throw std::bad_alloc();
    // [begin, end) holds the bytes not yet handled; LF has been looked for up to scan.
    std::size_t begin = 0, end = 0, scan = 0;

    for (;;) {
        while (const void* lf = std::memchr(buf.get() + scan, '\n', end - scan)) {
            const std::size_t next = static_cast<const char*>(lf) - buf.get() + 1;
            if (!handle_line(reinterpret_cast<Bytes>(buf.get() + begin), next - begin, emit)) return PumpEnd::stopped;
            begin = scan = next;
        }
        scan = end;
        if (begin == end) begin = end = scan = 0;

        // Room for the next read: move the pending bytes to the front, and
        // resize when they need more room or a huge line has left the buffer idle.
        const std::size_t live = end - begin;
        const std::size_t want = live + kReadChunk;
        std::size_t new_cap = cap;
        if (want > cap) {
            new_cap = std::max(cap * 2, want);  // doubling keeps a huge line's cost linear
        } else if (cap > kKeepCapacity && want * 4 <= cap) {
            new_cap = std::max(kReadChunk, std::bit_ceil(want));
        }
        if (new_cap != cap || cap - end < kReadChunk) {
            if (begin > 0) std::memmove(buf.get(), buf.get() + begin, live);
            scan = end = live;
            begin = 0;
        }
        if (new_cap != cap) {
            char* moved = static_cast<char*>(std::realloc(buf.get(), new_cap));
            if (!moved) throw std::bad_alloc();
            (void)buf.release();
            buf.reset(moved);
            cap = new_cap;
        }

        // A Windows backend reads a console as UTF-16 (converted to UTF-8,
        // a trailing Ctrl+Z taken as the end) behind this call; here a
        // terminal is read as bytes like a pipe.
        const ssize_t got = read_some(fd, buf.get() + end, cap - end);
        if (got < 0) return PumpEnd::input_done;
        if (got == 0) {
            if (begin < end) handle_line(reinterpret_cast<Bytes>(buf.get() + begin), end - begin, emit);
            return PumpEnd::input_done;
        }
        end += static_cast<std::size_t>(got);
    }
}

void discard_input(int fd) {
    char sink[16 * 1024];
    while (read_some(fd, sink, sizeof sink) > 0) {
    }
}

void pump_stdin(shell::AppHandle app) {
    std::lock_guard<std::mutex> hold(stdin_lock());
    PumpEnd end = PumpEnd::stopped;
    try {
        if (app) {
            end = pump_lines(input_fd(), [&app](std::string_view text) {
                return app->emit(kEventChannel, shell::Json(std::string(text)));
            });
        }
    } catch (...) {
        // Out of memory or a failing shell: the pump ends like at any other failure.
    }
    app.reset();
    // A producer that writes on must never hang on a pipe nobody reads; and a
    // single-threaded one would then never read our commands either.
    if (end == PumpEnd::stopped) discard_input(input_fd());
}

}  // namespace morvo
