// COutputBudget: the bound on response bytes the whole server holds in
// memory while slow clients take them.
//
// A response reserves its full length when its header is made and gives it
// back once it has been handed to the kernel (or its connection has
// closed), so the bound holds however the bytes arrive. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace NImageHost {

class COutputBudget {
 public:
  explicit COutputBudget(std::uint64_t limit) : m_limit(limit) {}
  COutputBudget(const COutputBudget&) = delete;
  COutputBudget& operator=(const COutputBudget&) = delete;

  // False, with nothing reserved, if bytes more would pass the limit.
  bool Reserve(std::uint64_t bytes) {
    const std::uint64_t before = m_reserved.fetch_add(bytes, std::memory_order_relaxed);
    if (before + bytes > m_limit) {
      m_reserved.fetch_sub(bytes, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void Release(std::uint64_t bytes) { m_reserved.fetch_sub(bytes, std::memory_order_relaxed); }
  std::uint64_t Reserved() const { return m_reserved.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t m_limit;
  std::atomic<std::uint64_t> m_reserved{0};
};

}  // namespace NImageHost
