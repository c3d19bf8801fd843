// COutputBuffer: a connection's outgoing bytes, written without ever
// waiting for the client.
//
// Send writes straight to the socket (non-blocking) what the kernel takes
// and keeps the rest, so a response to a client that reads promptly is
// never copied, and one to a client that doesn't costs memory, not a
// thread. The connection waits for the socket to become writable and calls
// Flush until Pending is 0. Bytes are admitted against two bounds: the
// connection's own and the server's COutputBudget (through its loop's
// credit), both reserved per response before its first byte. Flush writes
// at most kFlushTurnBytes at a time, so that one large response shares its
// loop's thread with the other connections rather than holding it until
// the client's socket is full.
//
// A recording buffer has no socket: it keeps everything it is given,
// against the connection's bound only, for a response made ahead on another
// thread and then adopted by the connection's own buffer.
//
// Owned by one connection (or one recording); its thread only.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "imagehost/connections/output_credit.h"
#include "imagehost/requests/output_refusal.h"

namespace NImageHost {

class COutputBuffer {
 public:
  // fd: the connection's socket, in non-blocking mode, outliving the buffer.
  COutputBuffer(int fd, std::uint64_t connectionLimit, COutputCredit& credit);
  // A recording buffer.
  explicit COutputBuffer(std::uint64_t connectionLimit);
  ~COutputBuffer();
  COutputBuffer(const COutputBuffer&) = delete;
  COutputBuffer& operator=(const COutputBuffer&) = delete;

  // Reserves room for a response of bytes in all; kNone when it has it. A small response (the
  // server's own short answers) is always admitted to the server's budget,
  // so that a refusal can itself be sent.
  EOutputRefusal Reserve(std::uint64_t bytes);
  // Gives back what the last responses reserved; called once they have
  // been written out or abandoned.
  void ReleaseReservation();

  // Queues data behind what is pending, writing what the socket takes now.
  // False once the socket has failed (the bytes are then dropped).
  bool Send(const void* data, std::size_t size);
  // Queues data without writing yet: a header waits for its body, so that
  // both leave in one segment.
  void Hold(const void* data, std::size_t size);
  // Writes what is pending and the socket takes, up to kFlushTurnBytes;
  // false once it has failed.
  bool Flush();
  // Whether the last write stopped because the socket took no more (rather
  // than at the turn's bound): the next Flush must wait for it.
  bool Blocked() const { return m_blocked; }
  // A recording's bytes, taken out of it.
  std::string TakeRecorded();
  // Queues bytes made elsewhere (a recording's) behind what is pending,
  // without writing yet; their room must have been reserved.
  void Adopt(std::string bytes);

  std::size_t Pending() const { return m_pending.size() - m_offset; }
  bool Failed() const { return m_failed; }
  // Bytes the kernel has taken since the buffer was made.
  std::uint64_t Written() const { return m_written; }
  // Of those, the ones the client has acknowledged.
  std::uint64_t Delivered() const;

 private:
  // Writes pending bytes then extra, at most limit in all; returns how much
  // of extra was taken.
  std::size_t WriteOut(const void* extra, std::size_t extraSize, std::size_t limit);

  int m_fd;  // -1 for a recording
  std::uint64_t m_connectionLimit;
  COutputCredit* m_credit;       // null for a recording
  std::uint64_t m_reserved = 0;  // taken from m_credit for the responses not yet written
  std::string m_pending;         // bytes not yet taken, from m_offset on
  std::size_t m_offset = 0;
  std::uint64_t m_written = 0;
  bool m_failed = false;
  bool m_blocked = false;
};

// 256 KiB leave a loopback socket in well under a millisecond.
inline constexpr std::size_t kFlushTurnBytes = 256 * 1024;

}  // namespace NImageHost
