// Kept in a file of its own, so that no test's code sees this operator new
// inlined and takes it for the library's.
#include "failing_alloc.hpp"

#ifdef __SANITIZE_ADDRESS__

namespace morvo::test {
bool can_fail_allocations() { return false; }
void fail_allocations(bool) {}
}  // namespace morvo::test

#else

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_fail = false;
}  // namespace

namespace morvo::test {
bool can_fail_allocations() { return true; }
void fail_allocations(bool on) { t_fail = on; }
}  // namespace morvo::test

// Allocates as the library's own does, whose operator delete frees what it returns.
void* operator new(std::size_t size) {
    if (t_fail) throw std::bad_alloc();
    for (;;) {
        if (void* p = std::malloc(size ? size : 1)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

#endif
