// The descriptor message on a real SOCK_SEQPACKET pair: a peer that sends
// more descriptors than asked for gets none of the extra ones kept open, a
// message larger than the buffer is refused with nothing kept, and what is
// kept is close-on-exec.
#include "imagehost/workers/descriptor_message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace NImageHost {
namespace {

struct SSocketPair {
  CUniqueFd server;
  CUniqueFd worker;
};

// The two ends of one AF_UNIX seqpacket connection; a failure is recorded without stopping the
// test.
SSocketPair MakePair() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  return {CUniqueFd(ends[0]), CUniqueFd(ends[1])};
}

struct SPipe {
  CUniqueFd read;
  CUniqueFd write;
};

SPipe MakePipe() {
  int ends[2] = {-1, -1};
  // Nonblocking, so WriteEndsClosed reads end of file (0) only when no write end remains, and
  // fails with EAGAIN instead of waiting while one is open.
  EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  return {CUniqueFd(ends[0]), CUniqueFd(ends[1])};
}

// True once every copy of the pipe's write end, the received ones included,
// is closed.
bool WriteEndsClosed(const SPipe& pipe) {
  char byte = 0;
  return read(pipe.read.Get(), &byte, 1) == 0;
}

TEST(DescriptorMessageTest, KeepsTheFirstDescriptorsInOrderAndClosesTheRest) {
  SSocketPair pair = MakePair();
  std::array<SPipe, 3> pipes{MakePipe(), MakePipe(), MakePipe()};
  // Three descriptors are sent while the receiver below has room for one.
  const int sent[3] = {pipes[0].write.Get(), pipes[1].write.Get(), pipes[2].write.Get()};
  const char text[] = "job";
  ASSERT_TRUE(SendDescriptorMessage(pair.server.Get(), text, sizeof(text), sent, 3));
  // The sender's copies are closed, so the only write end left for each pipe is the one in flight
  // or received.
  for (SPipe& pipe : pipes) {
    pipe.write.Reset();
  }

  std::vector<char> bytes;
  CUniqueFd kept;
  ASSERT_EQ(ReceiveDescriptorMessage(pair.worker.Get(), 0, 64, &bytes, &kept, 1), EReceive::kOk);
  EXPECT_EQ(bytes, std::vector<char>(text, text + sizeof(text)));
  ASSERT_TRUE(kept.IsOpen());
  EXPECT_NE(fcntl(kept.Get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(WriteEndsClosed(pipes[0]));
  // The second and third write ends were closed on receipt, since only one slot was given.
  EXPECT_TRUE(WriteEndsClosed(pipes[1]));
  EXPECT_TRUE(WriteEndsClosed(pipes[2]));
  kept.Reset();
  EXPECT_TRUE(WriteEndsClosed(pipes[0]));
}

TEST(DescriptorMessageTest, AMessageLargerThanTheBufferIsMalformedAndKeepsNoDescriptor) {
  SSocketPair pair = MakePair();
  SPipe pipe = MakePipe();
  const int sent = pipe.write.Get();
  // One byte more than the capacity of 64 used below, so recvmsg reports MSG_TRUNC.
  const std::vector<char> text(65, 'x');
  ASSERT_TRUE(SendDescriptorMessage(pair.server.Get(), text.data(), text.size(), &sent, 1));
  pipe.write.Reset();

  std::vector<char> bytes;
  CUniqueFd kept;
  EXPECT_EQ(ReceiveDescriptorMessage(pair.worker.Get(), 0, 64, &bytes, &kept, 1),
            EReceive::kMalformed);
  EXPECT_FALSE(kept.IsOpen());
  // The descriptor that came with the cut message was closed too.
  EXPECT_TRUE(WriteEndsClosed(pipe));
}

TEST(DescriptorMessageTest, MoreDescriptorsThanAMessageCarriesAreRefusedUnsent) {
  SSocketPair pair = MakePair();
  SPipe pipe = MakePipe();
  std::array<int, kMaxMessageDescriptors + 1> sent{};
  sent.fill(pipe.write.Get());
  const char text[] = "job";
  EXPECT_FALSE(
      SendDescriptorMessage(pair.server.Get(), text, sizeof(text), sent.data(), sent.size()));

  std::vector<char> bytes;
  CUniqueFd kept;
  EXPECT_EQ(ReceiveDescriptorMessage(pair.worker.Get(), MSG_DONTWAIT, 64, &bytes, &kept, 1),
            EReceive::kMalformed);
  // EAGAIN shows the socket held no message: the send failed before sendmsg.
  EXPECT_EQ(errno, EAGAIN);
}

TEST(DescriptorMessageTest, AGonePeerIsClosed) {
  SSocketPair pair = MakePair();
  // Closing the peer makes the read see an orderly end.
  pair.server.Reset();
  std::vector<char> bytes;
  CUniqueFd kept;
  EXPECT_EQ(ReceiveDescriptorMessage(pair.worker.Get(), 0, 64, &bytes, &kept, 1),
            EReceive::kClosed);
  const char text[] = "reply";
  // The send fails rather than raising SIGPIPE, since it is made with MSG_NOSIGNAL.
  EXPECT_FALSE(SendDescriptorMessage(pair.worker.Get(), text, sizeof(text), nullptr, 0));
}

}  // namespace
}  // namespace NImageHost
