#pragma once
// Fails one allocation on purpose, the way a process out of memory fails it: the test program
// that links failing_allocation.cpp replaces the global operator new and delete with ones that
// take their memory from malloc and free, and throw std::bad_alloc once when asked.
namespace tolvane::testing {

// The next allocation made on this thread throws std::bad_alloc; the ones after it succeed.
void failNextAllocation();

}  // namespace tolvane::testing
