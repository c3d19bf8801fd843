#include "imagehost/connections/output_buffer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace NImageHost {
namespace {

// Responses up to this size are always admitted to the server's budget:
// the server's own short answers (a 503 saying the budget is spent among
// them) must still go out.
constexpr std::uint64_t kAlwaysAdmitted = 4096;

}  // namespace

COutputBuffer::COutputBuffer(int fd, std::uint64_t connectionLimit, COutputCredit& credit)
    : m_fd(fd), m_connectionLimit(connectionLimit), m_credit(credit) {}

COutputBuffer::~COutputBuffer() {
  ReleaseReservation();
}

COutputBuffer::EReserve COutputBuffer::Reserve(std::uint64_t bytes) {
  if (bytes <= kAlwaysAdmitted) {
    return EReserve::kOk;
  }
  if (bytes + Pending() > m_connectionLimit) {
    return EReserve::kOverConnectionLimit;
  }
  if (!m_credit.Take(bytes)) {
    return EReserve::kOverServerLimit;
  }
  m_reserved += bytes;
  return EReserve::kOk;
}

void COutputBuffer::ReleaseReservation() {
  if (m_reserved != 0) {
    m_credit.Give(m_reserved);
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
  const std::size_t taken = Pending() > 64 * 1024 ? 0 : WriteOut(data, size);
  if (!m_failed && taken < size) {
    m_pending.append(static_cast<const char*>(data) + taken, size - taken);
  }
  return !m_failed;
}

bool COutputBuffer::Flush() {
  if (!m_failed && Pending() != 0) {
    WriteOut(nullptr, 0);
  }
  return !m_failed;
}

std::size_t COutputBuffer::WriteOut(const void* extra, std::size_t extraSize) {
  std::size_t extraTaken = 0;
  for (;;) {
    iovec parts[2];
    int count = 0;
    const std::size_t pending = Pending();
    if (pending != 0) {
      parts[count++] = {m_pending.data() + m_offset, pending};
    }
    if (extraTaken < extraSize) {
      parts[count++] = {const_cast<char*>(static_cast<const char*>(extra)) + extraTaken,
                        extraSize - extraTaken};
    }
    if (count == 0) {
      break;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        m_failed = true;
        m_pending.clear();
        m_offset = 0;
      }
      break;
    }
    auto done = static_cast<std::size_t>(sent);
    m_written += done;
    const std::size_t fromPending = done < pending ? done : pending;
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
  if (ioctl(m_fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) {
    return m_written;
  }
  const auto queued = static_cast<std::uint64_t>(unacknowledged);
  return queued > m_written ? 0 : m_written - queued;
}

}  // namespace NImageHost
