// The output buffer's turns and the hand-over of a response recorded on
// another thread, over a socket pair whose reader the test controls.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "imagehost/connections/output_budget.h"
#include "imagehost/connections/output_buffer.h"
#include "imagehost/connections/output_credit.h"
#include "imagehost/connections/response_channel.h"
#include "imagehost/workers/unique_fd.h"

namespace NImageHost {
namespace {

constexpr std::uint64_t kUnbounded = std::uint64_t{1} << 40;

class OutputBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    m_writer.Reset(ends[0]);
    m_reader.Reset(ends[1]);
  }

  // Everything the reader can take now.
  std::string ReadAll() {
    std::string text;
    char chunk[65536];
    for (;;) {
      const ssize_t got = read(m_reader.Get(), chunk, sizeof chunk);
      if (got <= 0) {
        return text;
      }
      text.append(chunk, static_cast<std::size_t>(got));
    }
  }

  CUniqueFd m_writer;
  CUniqueFd m_reader;
  std::atomic<std::int64_t> m_idle{0};
};

// A response far larger than one turn: each Flush writes one turn's bytes
// while the socket takes more, then says it is blocked once the socket is
// full; whatever the reader's pace, the bytes arrive whole and in order.
TEST_F(OutputBufferTest, FlushWritesOneTurnAtATimeAndKeepsTheOrder) {
  COutputBudget budget(kUnbounded);
  COutputCredit credit(budget, 1 << 20, m_idle);
  COutputBuffer out(m_writer.Get(), kUnbounded, credit);
  std::string body(8 * kFlushTurnBytes, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 7 + i / 4096);
  }
  out.Adopt(body);
  ASSERT_EQ(out.Pending(), body.size());

  // Room for more than a turn, where the system allows it, so that the
  // turn's bound is what stops a Flush.
  const int wanted = 4 * 1024 * 1024;
  setsockopt(m_writer.Get(), SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t length = sizeof granted;
  getsockopt(m_writer.Get(), SOL_SOCKET, SO_SNDBUF, &granted, &length);

  std::string received;
  int turns = 0;
  int boundedTurns = 0;
  while (out.Pending() != 0) {
    const std::uint64_t before = out.Written();
    ASSERT_TRUE(out.Flush());
    const std::uint64_t written = out.Written() - before;
    EXPECT_LE(written, kFlushTurnBytes);
    if (!out.Blocked()) {
      EXPECT_TRUE(written == kFlushTurnBytes || out.Pending() == 0) << written;
      boundedTurns += written == kFlushTurnBytes ? 1 : 0;
    }
    ++turns;
    received += ReadAll();
  }
  received += ReadAll();
  EXPECT_GE(turns, 8);
  EXPECT_EQ(received, body);
  if (static_cast<std::size_t>(granted) >= 4 * kFlushTurnBytes) {
    EXPECT_GT(boundedTurns, 0) << "the socket took " << granted << " bytes a turn";
  }
}

struct SRecordedCase {
  const char* name;
  bool head;
  bool keepAlive;
};

class RecordedResponseTest : public OutputBufferTest,
                             public ::testing::WithParamInterface<SRecordedCase> {};

// A response recorded through a recording buffer and adopted goes out byte
// for byte as the same calls made on the connection's own channel, and the
// channel then knows what was sent.
TEST_P(RecordedResponseTest, AnAdoptedResponseIsTheDirectOne) {
  const SResponseSettings settings{11, GetParam().keepAlive, GetParam().head, 3600};
  const std::string body(300000, 'x');
  const auto respond = [&](CResponseChannel& channel) {
    ASSERT_TRUE(channel.SendModuleHeader(
        "200 OK", "Content-Type: image/png\r\nContent-Length: 300000\r\n\r\n"));
    if (!settings.head) {
      ASSERT_TRUE(channel.SendBody(body.data(), 100000));
      ASSERT_TRUE(channel.SendBody(body.data() + 100000, 200000));
    }
  };
  COutputBudget budget(kUnbounded);
  COutputCredit credit(budget, 1 << 20, m_idle);

  COutputBuffer recording(kUnbounded);
  CResponseChannel recorded(recording, settings);
  respond(recorded);
  COutputBuffer adopting(m_writer.Get(), kUnbounded, credit);
  CResponseChannel channel(adopting, settings);
  ASSERT_TRUE(channel.Adopt(recorded));
  EXPECT_EQ(channel.Responder(), EResponder::kModule);
  EXPECT_EQ(channel.Status(), 200u);
  EXPECT_EQ(channel.BodyBytes(), settings.head ? 0u : body.size());
  EXPECT_EQ(channel.KeepAlive(), settings.keepAlive);
  std::string adopted;
  while (adopting.Pending() != 0) {
    ASSERT_TRUE(adopting.Flush());
    adopted += ReadAll();
  }
  adopting.ReleaseReservation();

  COutputBuffer direct(m_writer.Get(), kUnbounded, credit);
  CResponseChannel directChannel(direct, settings);
  respond(directChannel);
  std::string sent;
  while (direct.Pending() != 0) {
    ASSERT_TRUE(direct.Flush());
    sent += ReadAll();
  }
  sent += ReadAll();
  // The Date lines may be a second apart.
  const auto withoutDate = [](std::string text) {
    const std::size_t date = text.find("Date: ");
    return date == std::string::npos ? text : text.erase(date, text.find("\r\n", date) - date);
  };
  EXPECT_EQ(withoutDate(adopted), withoutDate(sent));
  EXPECT_EQ(adopted.size() - (adopted.find("\r\n\r\n") + 4), settings.head ? 0u : body.size());
}

INSTANTIATE_TEST_SUITE_P(Responses, RecordedResponseTest,
                         ::testing::Values(SRecordedCase{"get_keep_alive", false, true},
                                           SRecordedCase{"get_close", false, false},
                                           SRecordedCase{"head", true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// The bounds hold for what was recorded elsewhere: past the server's budget
// the adoption queues nothing and says why; a recording refused at the
// connection's bound passes that refusal on.
TEST_F(OutputBufferTest, AdoptionKeepsTheOutputBounds) {
  const SResponseSettings settings{11, true, false, 0};
  const std::string body(100000, 'y');
  const auto respond = [&](CResponseChannel& channel) {
    return channel.SendComplete(boost::beast::http::status::ok, "image/png", {}, body.data(),
                                body.size(), EResponder::kModule);
  };
  COutputBudget small(50000);
  COutputCredit credit(small, 10000, m_idle);
  COutputBuffer out(m_writer.Get(), kUnbounded, credit);
  CResponseChannel channel(out, settings);
  COutputBuffer recording(kUnbounded);
  CResponseChannel recorded(recording, settings);
  ASSERT_TRUE(respond(recorded));
  EXPECT_FALSE(channel.Adopt(recorded));
  EXPECT_FALSE(channel.Started());
  EXPECT_EQ(channel.OutputRefusal(), EOutputRefusal::kOverServerLimit);
  EXPECT_EQ(out.Pending(), 0u);

  COutputBuffer narrow(50000);
  CResponseChannel refused(narrow, settings);
  EXPECT_FALSE(respond(refused));
  COutputBudget ample(kUnbounded);
  COutputCredit ampleCredit(ample, 10000, m_idle);
  COutputBuffer other(m_writer.Get(), kUnbounded, ampleCredit);
  CResponseChannel otherChannel(other, settings);
  EXPECT_TRUE(otherChannel.Adopt(refused));
  EXPECT_FALSE(otherChannel.Started());
  EXPECT_EQ(otherChannel.OutputRefusal(), EOutputRefusal::kOverConnectionLimit);
}

}  // namespace
}  // namespace NImageHost
