// A hit answers from the source's kept state without opening the file, and
// every kind of change to the source is still answered fresh: through the
// folders' change notifications, and where there are none, once the check
// interval has passed. After a change the file is opened again with every
// path check.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "imagehost/testing/conversion_fixtures.h"
#include "imagehost/testing/image_server_fixture.h"

namespace NImageHost {
namespace {

using namespace NTesting;
using std::chrono::milliseconds;

constexpr char kTarget[] = "/a.png?format=png&width=30";

TEST_F(ImageServerTest, HitsOpenNoFile) {
  StartServer();
  const SResponse first = Get(kTarget);
  ASSERT_EQ(first.status, 200u) << first.body;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Get(kTarget).body, first.body);
  }
  EXPECT_EQ(m_server->Counters().sourcesOpened, 1u);
  EXPECT_EQ(Conversions(), 1u);
}

// With an interval of zero every request opens its source, as a server that
// keeps nothing would.
TEST_F(ImageServerTest, ACheckIntervalOfZeroOpensTheSourceForEveryRequest) {
  StartServer([](SServerOptions& options) { options.sourceCheckInterval = milliseconds(0); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Get(kTarget).status, 200u);
  }
  EXPECT_EQ(m_server->Counters().sourcesOpened, 5u);
}

struct SChange {
  const char* name;
  // Makes the change under the root, beside which lies the folder dir.
  std::function<void(const fs::path& root, const fs::path& dir)> make;
  unsigned status;
  // For a 200: the height of the 30-pixel-wide answer (the new picture's).
  unsigned height;
};

class SourceFreshnessTest : public ImageServerTest,
                            public ::testing::WithParamInterface<bool /*notified*/> {};

// How each change must be answered. a.png starts as v1.png's picture (120x80:
// 20 pixels high at 30 wide), or as a symlink to v1.png; v2.png is 90x90.
std::vector<SChange> Changes() {
  const auto replaceWithLink = [](const fs::path& link, const fs::path& target) {
    const fs::path fresh = link.parent_path() / ".a.png.link";
    fs::create_symlink(target, fresh);
    fs::rename(fresh, link);
  };
  return {
      {"rewritten in place",
       [](const fs::path& root, const fs::path&) {
         WriteFile(root / "a.png", MakeSampleImage(90, 90, EImageFormat::kPng, 5));
       },
       200, 30},
      {"replaced by a rename",
       [](const fs::path& root, const fs::path& dir) {
         WriteFile(dir / "a.png.new", MakeSampleImage(90, 90, EImageFormat::kPng, 5));
         fs::rename(dir / "a.png.new", root / "a.png");
       },
       200, 30},
      {"deleted", [](const fs::path& root, const fs::path&) { fs::remove(root / "a.png"); }, 404,
       0},
      // Unreadable to anyone but root, who reads it still: then the change of
      // mode moves the source time, and the answer is a new conversion.
      {"made unreadable",
       [](const fs::path& root, const fs::path&) {
         ASSERT_EQ(chmod((root / "a.png").c_str(), 0), 0);
       },
       geteuid() == 0 ? 200u : 403u, 20},
      {"a symlink retargeted",
       [replaceWithLink](const fs::path& root, const fs::path&) {
         replaceWithLink(root / "a.png", "v2.png");
       },
       200, 30},
      // The path checks hold again for the file as it now is.
      {"replaced by a symlink out of the root",
       [replaceWithLink](const fs::path& root, const fs::path& dir) {
         replaceWithLink(root / "a.png", dir / "outside" / "secret.png");
       },
       403, 0},
  };
}

TEST_P(SourceFreshnessTest, EveryChangeIsAnsweredFreshWithinTheWindow) {
  const bool notified = GetParam();
  for (const SChange& change : Changes()) {
    SCOPED_TRACE(change.name);
    WriteFile(m_root / "v1.png", m_png);
    WriteFile(m_root / "v2.png", MakeSampleImage(90, 90, EImageFormat::kPng, 5));
    fs::remove(m_root / "a.png");
    if (std::string(change.name) == "a symlink retargeted") {
      fs::create_symlink("v1.png", m_root / "a.png");
    } else {
      WriteFile(m_root / "a.png", m_png);
    }
    // Notified, the interval is an hour, so only a notification can make
    // the answer fresh; without, a second.
    const milliseconds interval = notified ? milliseconds(3600 * 1000) : milliseconds(1000);
    StartServer([notified, interval](SServerOptions& options) {
      options.sourceCheckInterval = interval;
      options.testHooks.sourceNotificationsOff = !notified;
    });
    const SResponse before = Get(kTarget);
    ASSERT_EQ(before.status, 200u) << before.body;
    ASSERT_EQ(DecodedSize(before.BodyBytes()).height, 20u);
    ASSERT_EQ(Get(kTarget).body, before.body);
    const std::uint64_t conversions = Conversions();

    change.make(m_root, m_dir);
    // Fresh within a second, with room for a loaded machine's scheduling.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    SResponse after;
    bool fresh = false;
    while (!fresh && std::chrono::steady_clock::now() < giveUp) {
      after = Get(kTarget);
      fresh = after.status == change.status &&
              (change.status != 200 || (Conversions() > conversions &&
                                        DecodedSize(after.BodyBytes()).height == change.height));
      if (!fresh) {
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
    EXPECT_TRUE(fresh) << "status " << after.status << ": " << after.body.substr(0, 200);
    m_server.reset();
    chmod((m_root / "a.png").c_str(), 0644);
  }
}

INSTANTIATE_TEST_SUITE_P(Watches, SourceFreshnessTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Notified" : "CheckedAfterTheInterval";
                         });

}  // namespace
}  // namespace NImageHost
