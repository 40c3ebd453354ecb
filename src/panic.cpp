#include "panic.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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
    std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%.*s\n", name, where.file_name(),
                 static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    _exit(101);
}

}  // namespace morvo
