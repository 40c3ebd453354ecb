#include "panic.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "output.hpp"
#include "streams.hpp"

namespace morvo {

namespace {
thread_local std::string t_thread_name;
}

void set_thread_name(std::string_view name) { t_thread_name = name; }

std::string os_error(int code) {
    return "Os { code: " + std::to_string(code) + ", message: \"" + std::strerror(code) + "\" }";
}

void panic(std::string_view message, SourceLocation where) {
    const char* name = t_thread_name.empty() ? "<unnamed>" : t_thread_name.c_str();
    // Straight to the real standard error, not to fd 2, whose drain stops
    // with us; with no allocation, which may be what failed; and for no
    // longer than the bound, as a parent may hold standard error unread.
    char head[512];
    const int n = std::snprintf(head, sizeof head, "thread '%s' panicked at %s:%u:%u:\n", name, where.file_name(),
                                static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()));
    {
        EndingReport report(error_fd());
        if (n > 0) report.write(std::string_view(head, std::min<std::size_t>(n, sizeof head - 1)));
        report.write(message);
        report.write("\n");
    }
    _exit(101);
}

}  // namespace morvo
