// Allocations that fail on demand, as when memory runs out, through a
// replacement of the global operator new in the plain test build (the
// sanitizers bring an allocator of their own, so there it does nothing).
#pragma once

namespace morvo::test {

/// Whether this build can make allocations fail.
bool can_fail_allocations();

/// While on, every allocation on the calling thread throws std::bad_alloc.
void fail_allocations(bool on);

}  // namespace morvo::test
