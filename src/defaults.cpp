#include "defaults.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace morvo {

namespace {

std::span<const Default> g_defaults;
/// Bit i: g_defaults[i] was set by Morvo, not given.
unsigned long long g_set = 0;

/// Whether `entry` is "NAME=..." for `name`. By hand: the C library's
/// string functions are not on the list of those safe after a fork.
bool names(const char* entry, const char* name) {
    for (; *name; ++name, ++entry) {
        if (*entry != *name) return false;
    }
    return *entry == '=';
}

/// In a forked child, before it runs anything else. unsetenv would take the
/// environment's lock, which another thread of the parent may have held at
/// the fork; the child's copy of the array is its own to rewrite.
void drop_in_child() { drop_variables(environ, g_defaults, g_set); }

}  // namespace

void drop_variables(char** env, std::span<const Default> defaults, unsigned long long which) {
    if (env == nullptr) return;
    char** kept = env;
    for (char** entry = env; *entry != nullptr; ++entry) {
        bool drop = false;
        for (std::size_t i = 0; i < defaults.size() && i < kMaxDefaults && !drop; ++i) {
            drop = ((which >> i) & 1) && names(*entry, defaults[i].name);
        }
        if (!drop) *kept++ = *entry;
    }
    *kept = nullptr;
}

void set_defaults(std::span<const Default> defaults) {
    g_defaults = defaults.first(std::min(defaults.size(), kMaxDefaults));
    for (std::size_t i = 0; i < g_defaults.size(); ++i) {
        if (std::getenv(g_defaults[i].name) != nullptr) continue;
        if (setenv(g_defaults[i].name, g_defaults[i].value, 0) == 0) g_set |= 1ull << i;
    }
    if (g_set != 0) pthread_atfork(nullptr, nullptr, &drop_in_child);
}

}  // namespace morvo
