// Failure injection for tests: counts the heap allocations the calling thread
// makes while armed (operator new in all its plain forms, malloc, calloc,
// realloc, and libxml2's allocator) and fails the Nth one, as a machine out
// of memory would. Blocks allocated while armed are tracked until freed, so a
// test can tell that a failed path left nothing behind.
//
// Test programs only, never the module: it replaces the program's operator
// new and wraps malloc at link time (-Wl,--wrap), which the
// quarvo_allocation_failures target adds to the programs that link it.
// Natively only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace NQuarvo::NTesting {

class CAllocationFailures {
 public:
  // From now on the calling thread's allocations count; the one numbered
  // failAt (from 1) fails. 0 fails none.
  static void Arm(std::uint64_t failAt);
  // Stops counting; returns how many allocations were counted.
  static std::uint64_t Disarm();
  // Whether the allocation numbered failAt came and was failed.
  static bool Failed();
  // Blocks allocated while armed and not freed since.
  static std::size_t Outstanding();
  // Forgets the tracked blocks (a test that meant to keep them).
  static void ForgetOutstanding();
  // Routes libxml2's allocations through the counter as well.
  static void HookLibxml2();
};

// Arms on construction, disarms on destruction.
class CArmedAllocations {
 public:
  explicit CArmedAllocations(std::uint64_t failAt) { CAllocationFailures::Arm(failAt); }
  ~CArmedAllocations() { CAllocationFailures::Disarm(); }
  CArmedAllocations(const CArmedAllocations&) = delete;
  CArmedAllocations& operator=(const CArmedAllocations&) = delete;
};

}  // namespace NQuarvo::NTesting
