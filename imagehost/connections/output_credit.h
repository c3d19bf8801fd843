// COutputCredit: one event loop's share of the server's COutputBudget.
//
// Responses on a loop reserve from credit the loop has borrowed from the
// budget in chunks, and give back into it, so that the usual response
// touches no memory other threads write; the budget itself is only asked
// when the credit runs short or has grown past two chunks. The bound stays
// strict: credit is reserved in the budget for as long as a loop holds it.
// The loop's thread only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "imagehost/connections/output_budget.h"

namespace NImageHost {

class COutputCredit {
 public:
  // idle: where the credit held and unused is shown (for the queued-bytes
  // figure, which is the budget's reservations less every loop's idle credit).
  COutputCredit(COutputBudget& budget, std::uint64_t chunk, std::atomic<std::int64_t>& idle)
      : m_budget(budget), m_chunk(chunk), m_idle(idle) {}
  ~COutputCredit() { m_budget.Release(m_held); }
  COutputCredit(const COutputCredit&) = delete;
  COutputCredit& operator=(const COutputCredit&) = delete;

  // False, with nothing taken, if the budget can't cover bytes.
  bool Take(std::uint64_t bytes) {
    if (m_held < bytes) {
      const std::uint64_t needed = bytes - m_held;
      const std::uint64_t borrowed = std::max(needed, m_chunk);
      if (m_budget.Reserve(borrowed)) {
        m_held += borrowed;
      } else if (borrowed > needed && m_budget.Reserve(needed)) {
        m_held += needed;
      } else {
        return false;
      }
    }
    m_held -= bytes;
    Show();
    return true;
  }

  void Give(std::uint64_t bytes) {
    m_held += bytes;
    if (m_held > 2 * m_chunk) {
      m_budget.Release(m_held - m_chunk);
      m_held = m_chunk;
    }
    Show();
  }

 private:
  void Show() { m_idle.store(static_cast<std::int64_t>(m_held), std::memory_order_relaxed); }

  COutputBudget& m_budget;
  const std::uint64_t m_chunk;
  std::atomic<std::int64_t>& m_idle;
  std::uint64_t m_held = 0;  // reserved in the budget, not yet taken
};

}  // namespace NImageHost
