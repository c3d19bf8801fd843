/*
 * Replaces the program's heap entry points, operator new and delete in every form and malloc,
 * calloc, realloc and free through the linker's __wrap_ names, so each goes through Allocate,
 * Reallocate or Free. These count the calling thread's allocations while it is armed and return
 * null for the one numbered failAt; operator new turns that null into std::bad_alloc. Blocks made
 * while armed go into a fixed table shared by all threads under a lock, and each free takes its
 * block out again.
 */
#include "testing/allocation_failures.h"

#include <libxml/xmlmemory.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
// The linker's --wrap option binds these names to the unwrapped functions, so calls to them never
// re-enter the counter.
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void __real_free(void* block);
}

namespace NQuarvo::NTesting {
namespace {

struct SThreadCounter {
  bool armed = false;
  std::uint64_t count = 0;
  std::uint64_t failAt = 0;
  bool failed = false;
};
// One per thread, so arming one test thread leaves allocations on other threads uncounted and
// never failed.
thread_local SThreadCounter t_counter;

// Tracked blocks: few at a time, so a small table does; it must not allocate.
constexpr std::size_t kTracked = 4096;
std::array<void*, kTracked> g_tracked{};
std::size_t g_outstanding = 0;
std::mutex g_trackedLock;

// True if the allocation now being made must fail.
bool CountAndFail() {
  SThreadCounter& counter = t_counter;
  if (!counter.armed) {
    return false;
  }
  // Numbered from 1 and counting on past failAt: with failAt 3, allocations 1 and 2 succeed, 3
  // fails and 4 onward succeed; with failAt 0 nothing matches.
  ++counter.count;
  if (counter.count == counter.failAt) {
    counter.failed = true;
    return true;
  }
  return false;
}

void Track(void* block) {
  if (block == nullptr || !t_counter.armed) {
    return;
  }
  const std::lock_guard<std::mutex> hold(g_trackedLock);
  for (void*& slot : g_tracked) {
    if (slot == nullptr) {
      slot = block;
      ++g_outstanding;
      return;
    }
  }
  std::abort();  // more live blocks than any tested path makes
}

void Untrack(void* block) {
  if (block == nullptr) {
    return;
  }
  const std::lock_guard<std::mutex> hold(g_trackedLock);
  // With nothing tracked, a free skips the scan of all 4096 slots; a block not in the table, such
  // as one made while disarmed, is ignored.
  if (g_outstanding == 0) {
    return;
  }
  for (void*& slot : g_tracked) {
    if (slot == block) {
      slot = nullptr;
      --g_outstanding;
      return;
    }
  }
}

void* Allocate(std::size_t size) {
  if (CountAndFail()) {
    return nullptr;
  }
  // A zero-byte request still gets a non-null block, so operator new(0) does not see null and
  // throw.
  void* block = __real_malloc(size == 0 ? 1 : size);
  Track(block);
  return block;
}

void Free(void* block) {
  Untrack(block);
  __real_free(block);
}

void* Reallocate(void* block, std::size_t size) {
  if (CountAndFail()) {
    return nullptr;
  }
  // Untracked first because realloc may move or free it; if realloc fails, the old block is still
  // live and is tracked again.
  Untrack(block);
  void* moved = __real_realloc(block, size);
  Track(moved != nullptr ? moved : block);
  return moved;
}

char* Duplicate(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(Allocate(size));
  if (copy != nullptr) {
    std::memcpy(copy, text, size);
  }
  return copy;
}

void* AllocateOrThrow(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

}  // namespace

void CAllocationFailures::Arm(std::uint64_t failAt) {
  t_counter = SThreadCounter{true, 0, failAt, false};
}

std::uint64_t CAllocationFailures::Disarm() {
  t_counter.armed = false;
  return t_counter.count;
}

bool CAllocationFailures::Failed() {
  return t_counter.failed;
}

std::size_t CAllocationFailures::Outstanding() {
  const std::lock_guard<std::mutex> hold(g_trackedLock);
  return g_outstanding;
}

void CAllocationFailures::ForgetOutstanding() {
  const std::lock_guard<std::mutex> hold(g_trackedLock);
  g_tracked.fill(nullptr);
  g_outstanding = 0;
}

void CAllocationFailures::HookLibxml2() {
  xmlMemSetup(&Free, &Allocate, &Reallocate, &Duplicate);
}

}  // namespace NQuarvo::NTesting

using NQuarvo::NTesting::AllocateOrThrow;

extern "C" {
void* __wrap_malloc(std::size_t size) {
  return NQuarvo::NTesting::Allocate(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  // A count and size whose product overflows size_t get null before Allocate counts them.
  if (size != 0 && count > SIZE_MAX / size) {
    return nullptr;
  }
  void* block = NQuarvo::NTesting::Allocate(count * size);
  if (block != nullptr) {
    std::memset(block, 0, count * size);
  }
  return block;
}
void* __wrap_realloc(void* block, std::size_t size) {
  return NQuarvo::NTesting::Reallocate(block, size);
}
void __wrap_free(void* block) {
  NQuarvo::NTesting::Free(block);
}
}

// The injected null becomes std::bad_alloc, as throwing operator new requires; the nothrow forms
// below return the null instead.
void* operator new(std::size_t size) {
  return AllocateOrThrow(size);
}
void* operator new[](std::size_t size) {
  return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return NQuarvo::NTesting::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return NQuarvo::NTesting::Allocate(size);
}
void operator delete(void* block) noexcept {
  NQuarvo::NTesting::Free(block);
}
void operator delete[](void* block) noexcept {
  NQuarvo::NTesting::Free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  NQuarvo::NTesting::Free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  NQuarvo::NTesting::Free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  NQuarvo::NTesting::Free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  NQuarvo::NTesting::Free(block);
}
