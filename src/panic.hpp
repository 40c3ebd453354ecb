// Start-up failures end the process like a panic: a report on standard
// error, then exit code 101.
#pragma once

#include <string>
#include <string_view>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace morvo {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
/// The caller's place, for a standard library whose std::source_location
/// needs a compiler builtin this compiler lacks (libstdc++ 12 under clang 14).
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                            unsigned column = __builtin_COLUMN()) noexcept {
        return SourceLocation(file, line, column);
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return column_; }

private:
    constexpr SourceLocation(const char* file, unsigned line, unsigned column) noexcept
        : file_(file), line_(line), column_(column) {}
    const char* file_;
    unsigned line_;
    unsigned column_;
};
#endif

/// Writes "thread '<name>' panicked at <file>:<line>:<column>:" and the
/// message to standard error, then ends the process with code 101.
[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

/// Names the calling thread in later panic reports.
void set_thread_name(std::string_view name);

/// A system error number in the form panic messages show it:
/// `Os { code: 11, message: "Resource temporarily unavailable" }`.
std::string os_error(int code);

}  // namespace morvo
