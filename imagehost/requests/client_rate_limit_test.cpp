#include "imagehost/requests/client_rate_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NImageHost {
namespace {

using Clock = CClientRateLimit::Clock;
using std::chrono::milliseconds;

boost::asio::ip::address Address(const char* text) {
  return boost::asio::ip::make_address(text);
}

// A client's burst, then a refusal with the wait until its next request,
// then that request once the wait has passed.
TEST(ClientRateLimitTest, ABurstThenOneRequestPerPeriod) {
  CClientRateLimit limit({3, 0.5, 16});
  const Clock::time_point start{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limit.Take(Address("192.0.2.1"), start), 0u) << i;
  }
  EXPECT_EQ(limit.Take(Address("192.0.2.1"), start), 2u);
  EXPECT_EQ(limit.Take(Address("192.0.2.1"), start + milliseconds(1500)), 1u);
  EXPECT_EQ(limit.Take(Address("192.0.2.1"), start + milliseconds(2000)), 0u);
  EXPECT_EQ(limit.Take(Address("192.0.2.1"), start + milliseconds(2000)), 2u);
  // Idle long enough, it has its whole burst again, and never more.
  const Clock::time_point later = start + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limit.Take(Address("192.0.2.1"), later), 0u) << i;
  }
  EXPECT_NE(limit.Take(Address("192.0.2.1"), later), 0u);
}

struct SSharingCase {
  const char* first;
  const char* second;
  bool shared;  // the second is held by the first's bucket
};

TEST(ClientRateLimitTest, ClientsAreToldApartByAddressOrIpv6Prefix) {
  const SSharingCase cases[] = {
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"192.0.2.1", "::", false},
  };
  for (const SSharingCase& tested : cases) {
    CClientRateLimit limit({1, 1, 16});
    const Clock::time_point now{};
    ASSERT_EQ(limit.Take(Address(tested.first), now), 0u);
    EXPECT_EQ(limit.Take(Address(tested.second), now) != 0, tested.shared)
        << tested.first << " then " << tested.second;
  }
}

// However many addresses ask, the table keeps at most its bound, and the
// client seen longest ago is the one forgotten.
TEST(ClientRateLimitTest, TheTableIsBoundedAndForgetsTheLeastRecentClient) {
  CClientRateLimit limit({1, 0.001, 4});
  const Clock::time_point now{};
  const std::vector<std::string> clients = {"198.51.100.1", "198.51.100.2", "198.51.100.3",
                                            "198.51.100.4"};
  for (const std::string& client : clients) {
    ASSERT_EQ(limit.Take(Address(client.c_str()), now), 0u);
  }
  // The first is seen again (refused), so the second is now the oldest.
  EXPECT_NE(limit.Take(Address("198.51.100.1"), now), 0u);
  for (int i = 10; i < 200; ++i) {
    limit.Take(Address(("203.0.113." + std::to_string(i % 250)).c_str()), now);
    EXPECT_LE(limit.ClientsKept(), 4u);
  }
  ASSERT_EQ(limit.Take(Address("198.51.100.5"), now), 0u);
  // Pushed out long ago: a forgotten client starts with a full bucket.
  EXPECT_EQ(limit.Take(Address("198.51.100.2"), now), 0u);
}

}  // namespace
}  // namespace NImageHost
