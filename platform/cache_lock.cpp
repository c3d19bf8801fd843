// The cache lock's two modes, built on the platform's spinning mutex and
// spreading hint alone, so both systems share it.
#include "platform/platform.h"

namespace NQuarvo::NPlatform {
namespace {

// A reader holds the lock for one lookup: a writer waiting for the slots to
// empty spins this many rounds before it gives up its time slice, which
// matters only when a reader was preempted inside.
constexpr unsigned kSpinsBeforeYield = 2000;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// Init and Delete run while no other thread uses the lock.
void CCacheLock::Init() NO_THREAD_SAFETY_ANALYSIS {
  m_writers.Init();
  const unsigned hints = SpreadHintCount();
  m_slotCount = hints < kReaderSlots ? hints : kReaderSlots;
  m_writing.store(false);
  for (SReaderSlot& slot : m_readers) {
    slot.readers.store(0);
  }
}

void CCacheLock::Delete() {
  m_writers.Delete();
}

// Both sides are sequentially consistent, so that of a reader that raises
// its slot and then reads the flag, and a writer that raises the flag and
// then reads the slot, at least one sees the other.
void CCacheLock::Enter() NO_THREAD_SAFETY_ANALYSIS {
  m_writers.Enter();
  m_writing.store(true);
  for (unsigned i = 0; i < m_slotCount; ++i) {
    for (unsigned spins = 0; m_readers[i].readers.load() != 0; ++spins) {
      if (spins < kSpinsBeforeYield) {
        Pause();
      } else {
        YieldThread();
      }
    }
  }
}

void CCacheLock::Leave() NO_THREAD_SAFETY_ANALYSIS {
  m_writing.store(false);
  m_writers.Leave();
}

unsigned CCacheLock::EnterShared() NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    const unsigned slot = SpreadHint() % m_slotCount;
    m_readers[slot].readers.fetch_add(1);
    if (!m_writing.load()) {
      return slot;
    }
    // A writer is in or on its way: step back, and wait for it where it
    // holds the writers' mutex.
    m_readers[slot].readers.fetch_sub(1);
    m_writers.Enter();
    m_writers.Leave();
  }
}

void CCacheLock::LeaveShared(unsigned slot) NO_THREAD_SAFETY_ANALYSIS {
  m_readers[slot].readers.fetch_sub(1, std::memory_order_release);
}

}  // namespace NQuarvo::NPlatform
