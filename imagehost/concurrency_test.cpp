// The server under concurrent and slow clients, over loopback. Conversions
// are held at a gate the test opens, so every case is deterministic: no
// test here depends on how fast anything runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/testing/image_server_fixture.h"
#include "imagehost/testing/raw_client.h"

namespace NImageHost {
namespace {

using namespace NTesting;

// Holds conversions until opened; counts the ones that reached it.
class CConversionGate {
 public:
  void Close() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
  }
  void Open() {
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_arrived;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  // Waits (boundedly) until count conversions have reached the gate.
  bool AwaitArrivals(unsigned count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_arrived >= count; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = true;
  unsigned m_arrived = 0;
};

// Waits (boundedly) for a condition on the server's counters.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class ConcurrencyTest : public ImageServerTest {
 protected:
  void StartGated(const std::function<void(SServerOptions&)>& edit = {}) {
    StartServer([&](SServerOptions& options) {
      options.testHooks.beforeConversion = [this] { m_gate.Pass(); };
      if (edit) {
        edit(options);
      }
    });
  }
  void TearDown() override {
    m_gate.Open();
    ImageServerTest::TearDown();
  }

  // A connection that has sent its request and reads the answer later.
  struct SWaiting {
    net::io_context io;
    tcp::socket socket{io};
  };
  std::unique_ptr<SWaiting> SendOnly(const std::string& target) {
    auto waiting = std::make_unique<SWaiting>();
    waiting->socket = Connect(waiting->io, m_server->Port());
    SendBytes(waiting->socket, Request(target, "Connection: close\r\n"), milliseconds(5000));
    return waiting;
  }

  CConversionGate m_gate;
};

TEST_F(ConcurrencyTest, AHitIsAnsweredWhileEveryConversionSlotIsHeld) {
  StartGated([](SServerOptions& options) { options.conversionThreads = 2; });
  ASSERT_EQ(Get("/a.png?width=10").status, 200u);  // stored
  m_gate.Close();
  auto first = SendOnly("/sub/b.jpg?width=20");
  auto second = SendOnly("/sub/b.jpg?width=21");
  ASSERT_TRUE(m_gate.AwaitArrivals(3));

  const SResponse hit = Get("/a.png?width=10");
  EXPECT_EQ(hit.status, 200u);
  EXPECT_EQ(CacheHitsReaching(1), 1u);

  m_gate.Open();
  EXPECT_EQ(ReadAnswer(first->socket, milliseconds(30000)).status, 200u);
  EXPECT_EQ(ReadAnswer(second->socket, milliseconds(30000)).status, 200u);
}

TEST_F(ConcurrencyTest, IdenticalMissesShareOneConversion) {
  StartGated();
  m_gate.Close();
  constexpr unsigned kClients = 8;
  std::vector<std::unique_ptr<SWaiting>> clients;
  for (unsigned i = 0; i < kClients; ++i) {
    clients.push_back(SendOnly("/sub/b.jpg?width=33"));
  }
  ASSERT_TRUE(
      Eventually([&] { return m_server->Counters().requestsWaitingForConversion == kClients; }));
  m_gate.Open();
  std::string body;
  for (auto& client : clients) {
    const SRawAnswer answer = ReadAnswer(client->socket, milliseconds(30000));
    ASSERT_EQ(answer.status, 200u) << answer.text.substr(0, 200);
    const std::string thisBody = answer.text.substr(answer.text.find("\r\n\r\n") + 4);
    if (body.empty()) {
      body = thisBody;
    }
    EXPECT_EQ(thisBody, body);
  }
  EXPECT_EQ(Conversions(), 1u);
  EXPECT_EQ(m_server->Counters().conversionsShared, kClients - 1);
}

TEST_F(ConcurrencyTest, AFullQueueIsA503WithRetryAfterAtOnce) {
  StartGated([](SServerOptions& options) {
    options.conversionThreads = 1;
    options.conversionQueue = 1;
  });
  m_gate.Close();
  auto running = SendOnly("/sub/b.jpg?width=40");
  ASSERT_TRUE(m_gate.AwaitArrivals(1));
  auto queued = SendOnly("/sub/b.jpg?width=41");
  ASSERT_TRUE(Eventually([&] { return m_server->Counters().requestsWaitingForConversion == 2; }));

  const SResponse refused = Get("/sub/b.jpg?width=42");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.Field("Retry-After"), "1");
  EXPECT_EQ(refused.Field("Cache-Control"), "no-store");

  m_gate.Open();
  EXPECT_EQ(ReadAnswer(running->socket, milliseconds(30000)).status, 200u);
  EXPECT_EQ(ReadAnswer(queued->socket, milliseconds(30000)).status, 200u);
}

// The page at "/" is made on the gallery's own thread: with every
// conversion thread held and the conversion queue full, it is still
// answered.
TEST_F(ConcurrencyTest, ThePageIsAnsweredWhileEveryConversionSlotAndTheQueueAreHeld) {
  StartGated([](SServerOptions& options) {
    options.conversionThreads = 1;
    options.conversionQueue = 1;
  });
  m_gate.Close();
  auto running = SendOnly("/sub/b.jpg?width=40");
  ASSERT_TRUE(m_gate.AwaitArrivals(1));
  auto queued = SendOnly("/sub/b.jpg?width=41");
  ASSERT_TRUE(Eventually([&] { return m_server->Counters().requestsWaitingForConversion == 2; }));
  ASSERT_EQ(Get("/sub/b.jpg?width=42").status, 503u);

  const SResponse page = Get("/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("href=\"/a.png\""), std::string::npos);

  m_gate.Open();
  EXPECT_EQ(ReadAnswer(running->socket, milliseconds(30000)).status, 200u);
  EXPECT_EQ(ReadAnswer(queued->socket, milliseconds(30000)).status, 200u);
}

struct SAnswerWaitCase {
  const char* name;
  const char* target;  // answered later: its conversion, or the page's walk, is held
  bool module;
  // Conversions when it and the image that timed out first are asked again.
  unsigned conversionsAgain;
};

void PrintTo(const SAnswerWaitCase& tested, std::ostream* out) {
  *out << tested.name;
}

class AnswerWaitTest : public ConcurrencyTest,
                       public ::testing::WithParamInterface<SAnswerWaitCase> {};

// An answer not ready within the wait is a 503, and the connection goes
// on. What its handler was waiting for is given back when it comes, whether
// the connection has moved on (kept) or is gone (closed). Without a module
// the next request for it is then converted afresh rather than served from
// an outcome nobody took; with one, a conversion that ends after its
// request gave up is still stored, and the next request is a hit.
TEST_P(AnswerWaitTest, AnAnswerPastTheWaitIsA503AndWhatComesLaterIsGivenBack) {
  StartGated([this](SServerOptions& options) {
    options.threads = 1;
    options.conversionThreads = 1;
    options.testHooks.galleryWalk = [this] { m_gate.Pass(); };
    // Every request waits within this, also the conversions after the gate
    // opens, three in a row on the one thread: long enough for those under
    // a sanitizer on a loaded machine.
    options.conversionWait = milliseconds(2000);
    options.useModule = GetParam().module;
  });
  m_gate.Close();
  auto closing = SendOnly("/sub/b.jpg?width=50");
  ASSERT_TRUE(m_gate.AwaitArrivals(1));
  net::io_context io;
  tcp::socket kept = Connect(io, m_server->Port());
  SendBytes(kept, Request(GetParam().target), milliseconds(5000));

  beast::flat_buffer buffer;
  http::response<http::string_body> late;
  http::read(kept, buffer, late);
  EXPECT_EQ(late.result_int(), 503u);
  EXPECT_EQ(late[http::field::retry_after], "5");
  EXPECT_EQ(ReadAnswer(closing->socket, milliseconds(30000)).status, 503u);
  EXPECT_TRUE(Eventually([&] { return m_server->Counters().requestsWaitingForConversion == 0; }));

  m_gate.Open();
  // Queued behind them on the one conversion thread and answered on the one
  // loop: once this is answered, what they waited for has come back.
  EXPECT_EQ(Get("/sub/b.jpg?width=52").status, 200u);
  const std::uint64_t before = Conversions();
  SendBytes(kept, Request(GetParam().target), milliseconds(5000));
  http::response<http::string_body> again;
  http::read(kept, buffer, again);
  EXPECT_EQ(again.result_int(), 200u);
  EXPECT_EQ(Get("/sub/b.jpg?width=50").status, 200u);
  EXPECT_EQ(Conversions(), before + GetParam().conversionsAgain);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AnswerWaitTest,
    ::testing::Values(SAnswerWaitCase{"image", "/sub/b.jpg?width=51", false, 2},
                      SAnswerWaitCase{"index_page", "/", false, 1},
                      SAnswerWaitCase{"image_with_module", "/sub/b.jpg?width=51", true, 0},
                      SAnswerWaitCase{"index_page_with_module", "/", true, 0}));

TEST_F(ConcurrencyTest, AResponseBelowTheMinimumRateIsDropped) {
  WriteFile(m_root / "big.bmp", MakeSampleImage(2000, 2000, EImageFormat::kBmp));
  StartServer([](SServerOptions& options) { options.minRate = 100u * 1000u * 1000u; });
  SNonReader stuck(m_server->Port(), "/big.bmp");
  ASSERT_TRUE(Eventually([&] { return m_server->Counters().connectionsDroppedSlow == 1; }));
  EXPECT_TRUE(ReadAnswer(stuck.socket, milliseconds(30000)).closed);
  EXPECT_EQ(Get("/a.png?width=10").status, 200u);
}

struct SOutputBoundCase {
  const char* name;
  std::uint64_t connectionLimit;
  std::uint64_t serverLimit;
  bool holdOne;            // a non-reader first holds one big answer
  const char* retryAfter;  // on the refused answer
};

void PrintTo(const SOutputBoundCase& tested, std::ostream* out) {
  *out << tested.name;
}

class OutputBoundTest : public ConcurrencyTest,
                        public ::testing::WithParamInterface<SOutputBoundCase> {};

// Past a bound a response is not started: the client gets a whole 503, and
// answers that fit still go out.
TEST_P(OutputBoundTest, AResponsePastABoundIsA503AndSmallAnswersGoOn) {
  WriteFile(m_root / "big.bmp", MakeSampleImage(2000, 2000, EImageFormat::kBmp));
  StartServer([](SServerOptions& options) {
    options.maxConnectionOutputBytes = GetParam().connectionLimit;
    options.maxOutputBytes = GetParam().serverLimit;
  });
  std::unique_ptr<SNonReader> holder;
  if (GetParam().holdOne) {
    holder = std::make_unique<SNonReader>(m_server->Port(), "/big.bmp");
    ASSERT_TRUE(Eventually([&] { return m_server->Counters().outputBytesQueued > 0; }));
  }
  const SResponse refused = Get("/big.bmp");
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_EQ(refused.Field("Retry-After"), GetParam().retryAfter);
  EXPECT_EQ(Get("/a.png?width=10").status, 200u);
}

INSTANTIATE_TEST_SUITE_P(Bounds, OutputBoundTest,
                         ::testing::Values(SOutputBoundCase{"larger_than_one_connection_holds",
                                                            100000, 1000000000, false, ""},
                                           SOutputBoundCase{"server_budget_spent_by_a_non_reader",
                                                            1000000000, 13000000, true, "1"}));

TEST_F(ConcurrencyTest, StopEndsAResponseStuckOnAClientAfterTheShutdownTime) {
  WriteFile(m_root / "big.bmp", MakeSampleImage(2000, 2000, EImageFormat::kBmp));
  StartServer([](SServerOptions& options) { options.shutdownTimeout = milliseconds(200); });
  SNonReader stuck(m_server->Port(), "/big.bmp");
  ASSERT_TRUE(Eventually([&] { return m_server->Counters().outputBytesQueued > 0; }));
  m_server->Stop();
  EXPECT_TRUE(ReadAnswer(stuck.socket, milliseconds(30000)).closed);
}

}  // namespace
}  // namespace NImageHost
