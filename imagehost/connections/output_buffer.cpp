/*
 * Keeps a connection's outgoing bytes in one string, read from m_offset on, and writes them with
 * non-blocking sendmsg calls that gather the queued bytes and any new data into one call. Send and
 * Flush both go through WriteOut: Send without a byte bound, and Flush one turn at a time. Hold
 * and Adopt only queue. Reserve takes server credit per response into m_reserved, which
 * ReleaseReservation and the destructor give back. A socket error sets m_failed and drops what was
 * queued, after which Send and Flush return false.
 */
#include "imagehost/connections/output_buffer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace NImageHost {
namespace {

// Responses up to this size are always admitted to the server's budget:
// the server's own short answers (a 503 saying the budget is spent among
// them) must still go out.
constexpr std::uint64_t kAlwaysAdmitted = 4096;

}  // namespace

COutputBuffer::COutputBuffer(int fd, std::uint64_t connectionLimit, COutputCredit& credit)
    : m_fd(fd), m_connectionLimit(connectionLimit), m_credit(&credit) {}

COutputBuffer::COutputBuffer(std::uint64_t connectionLimit)
    : m_fd(-1), m_connectionLimit(connectionLimit), m_credit(nullptr) {}

COutputBuffer::~COutputBuffer() {
  ReleaseReservation();
}

EOutputRefusal COutputBuffer::Reserve(std::uint64_t bytes) {
  // Checked first, so a small response skips the connection's bound too and reserves nothing: 4096
  // bytes pass with m_reserved unchanged, while 4097 are checked.
  if (bytes <= kAlwaysAdmitted) {
    return EOutputRefusal::kNone;
  }
  // Counts what is still queued from earlier responses: with a 1 MiB limit and 900 KiB pending, a
  // 200 KiB response is refused.
  if (bytes + Pending() > m_connectionLimit) {
    return EOutputRefusal::kOverConnectionLimit;
  }
  if (m_credit == nullptr) {
    return EOutputRefusal::kNone;  // a recording: the adopting buffer reserves
  }
  // Take either covers all of bytes or takes nothing, so a refusal leaves the credit as it was.
  if (!m_credit->Take(bytes)) {
    return EOutputRefusal::kOverServerLimit;
  }
  // Adds up across responses until ReleaseReservation: two pipelined responses of 10 and 20 KB
  // hold 30 KB.
  m_reserved += bytes;
  return EOutputRefusal::kNone;
}

void COutputBuffer::ReleaseReservation() {
  if (m_reserved != 0) {
    m_credit->Give(m_reserved);
    m_reserved = 0;
  }
}

void COutputBuffer::Hold(const void* data, std::size_t size) {
  if (!m_failed) {
    m_pending.append(static_cast<const char*>(data), size);
  }
}

bool COutputBuffer::Send(const void* data, std::size_t size) {
  if (m_failed) {
    return false;
  }
  // Behind bytes the socket would not take, these would not be taken either.
  // What the socket takes now is not copied, so this write has no turn bound.
  const bool writeNow = m_fd >= 0 && Pending() <= 64 * 1024;
  // A recording (fd -1) writes nothing, so taken is 0 and all of data is queued; WriteOut sends
  // pending bytes before data, so the order is kept.
  const std::size_t taken = writeNow ? WriteOut(data, size, SIZE_MAX) : 0;
  // If WriteOut failed it has already cleared the queue, and the rest of data is dropped rather
  // than queued.
  if (!m_failed && taken < size) {
    m_pending.append(static_cast<const char*>(data) + taken, size - taken);
  }
  return !m_failed;
}

bool COutputBuffer::Flush() {
  if (!m_failed && m_fd >= 0 && Pending() != 0) {
    WriteOut(nullptr, 0, kFlushTurnBytes);
  }
  return !m_failed;
}

std::string COutputBuffer::TakeRecorded() {
  std::string bytes = std::move(m_pending);
  m_pending.clear();
  // Only the bytes from m_offset on are handed over; the prefix the socket already took is cut
  // off.
  bytes.erase(0, m_offset);
  m_offset = 0;
  return bytes;
}

void COutputBuffer::Adopt(std::string bytes) {
  if (m_failed) {
    return;
  }
  // An empty queue takes over the string's storage as it is instead of copying it.
  if (Pending() == 0) {
    m_pending = std::move(bytes);
    m_offset = 0;
  } else {
    m_pending += bytes;
  }
}

std::size_t COutputBuffer::WriteOut(const void* extra, std::size_t extraSize, std::size_t limit) {
  std::size_t extraTaken = 0;
  std::size_t written = 0;
  // Cleared first, so it ends true only when this call stops on EAGAIN or an error, not when it
  // reaches the limit or runs out of bytes.
  m_blocked = false;
  while (written < limit) {
    iovec parts[2];
    int count = 0;
    const std::size_t pending = Pending();
    const std::size_t room = limit - written;
    // Pending bytes fill the room first and extra gets what is left, so extra never overtakes
    // them.
    const std::size_t fromPendingNow = std::min(pending, room);
    if (fromPendingNow != 0) {
      parts[count++] = {m_pending.data() + m_offset, fromPendingNow};
    }
    const std::size_t extraNow = std::min(extraSize - extraTaken, room - fromPendingNow);
    if (extraNow != 0) {
      parts[count++] = {const_cast<char*>(static_cast<const char*>(extra)) + extraTaken, extraNow};
    }
    if (count == 0) {
      break;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE, and
    // MSG_DONTWAIT keeps the call from blocking.
    const ssize_t sent = sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Any error other than EAGAIN ends this buffer's output for good.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        m_failed = true;
        m_pending.clear();
        m_offset = 0;
      }
      m_blocked = true;
      break;
    }
    auto done = static_cast<std::size_t>(sent);
    m_written += done;
    written += done;
    // The kernel takes a prefix of the gathered parts: with 10 pending and 20 extra, 15 sent moves
    // m_offset by 10 and extraTaken by 5.
    const std::size_t fromPending = std::min(done, fromPendingNow);
    m_offset += fromPending;
    extraTaken += done - fromPending;
    if (m_offset == m_pending.size()) {
      m_pending.clear();
      m_offset = 0;
    }
  }
  // A long-lived buffer gives back what it grew to for one large response.
  if (m_pending.empty() && m_pending.capacity() > 1024 * 1024) {
    std::string().swap(m_pending);
  }
  return extraTaken;
}

std::uint64_t COutputBuffer::Delivered() const {
  int unacknowledged = 0;
  // SIOCOUTQ gives the bytes still in the socket's send queue; if it can't be read, everything
  // written counts as delivered.
  if (ioctl(m_fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) {
    return m_written;
  }
  const auto queued = static_cast<std::uint64_t>(unacknowledged);
  // Clamped at 0 so the subtraction can't wrap.
  return queued > m_written ? 0 : m_written - queued;
}

}  // namespace NImageHost
