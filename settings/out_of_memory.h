// COutOfMemoryError: raised when the settings reader cannot make one of its
// own strings or objects.
//
// The reader returns statuses for everything the XML component reports; only
// its own allocations raise. Nothing in the module catches the error, so it
// reaches the host's call of Loaded while RAII releases what the reader holds.
// It is a std::bad_alloc, so a host that catches those catches this too.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "platform/types.h"

namespace NQuarvo {

class COutOfMemoryError : public std::bad_alloc {
 public:
  HRESULT Code() const noexcept { return E_OUTOFMEMORY; }
  const char* what() const noexcept override { return "settings reader: out of memory"; }
};

[[noreturn]] inline void ThrowOutOfMemory() {
  throw COutOfMemoryError();
}

// A new T owned by a unique pointer; raises COutOfMemoryError instead of
// std::bad_alloc when there is no memory for it.
template <class T, class... Args>
std::unique_ptr<T> MakeOwned(Args&&... args) {
  T* object = new (std::nothrow) T(std::forward<Args>(args)...);
  if (object == nullptr) {
    ThrowOutOfMemory();
  }
  return std::unique_ptr<T>(object);
}

}  // namespace NQuarvo
