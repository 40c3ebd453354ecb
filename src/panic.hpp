// Start-up failures end the process like a panic: a report on standard
// error, then exit code 101.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace morvo {

/// Writes "thread '<name>' panicked at <file>:<line>:<column>:" and the
/// message to standard error, then ends the process with code 101.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

/// Names the calling thread in later panic reports.
void set_thread_name(std::string_view name);

/// A system error number in the form panic messages show it:
/// `Os { code: 11, message: "Resource temporarily unavailable" }`.
std::string os_error(int code);

}  // namespace morvo
