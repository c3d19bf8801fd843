#include "imagehost/requests/recent_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NImageHost {
namespace {

// Whatever the table holds, each answer is the one parsing gives: the same
// key, or the same refusal.
void ExpectAsParsed(CRecentKeys& keys, const std::string& target) {
  SCOPED_TRACE(target.substr(0, 80));
  std::string error;
  const SRequestKey* kept = keys.Parse(target, &error);
  const SParsedRequest parsed = ParseImageRequest(target);
  ASSERT_EQ(kept != nullptr, parsed.key.has_value());
  if (!parsed.key) {
    EXPECT_EQ(error, parsed.error);
    return;
  }
  EXPECT_EQ(kept->path, parsed.key->path);
  EXPECT_EQ(kept->query, parsed.key->query);
  EXPECT_EQ(kept->text, parsed.key->text);
  EXPECT_EQ(NormalisedRequest(kept->image), NormalisedRequest(parsed.key->image));
  EXPECT_EQ(kept->image.path, parsed.key->image.path);
}

TEST(RecentKeysTest, EveryAnswerIsWhatParsingGives) {
  std::vector<std::string> targets = {
      "/a.png?format=jpeg&width=320&quality=85",
      "/a.png?quality=85&width=320&format=jpeg",  // the same key, another text
      "/A.png?format=jpeg&width=320&quality=85",
      "/%C3%A9t%C3%A9.png?width=10",
      "/a.png%3Fwidth=3",
      "/a.png?width=0",                      // refused
      "/a.png?width=1&width=2",              // refused
      "/../a.png",                           // refused
      "/" + std::string(600, 'x') + ".png",  // parsed, too long to keep
  };
  // More targets than slots, so that targets share slots and replace one
  // another.
  for (int width = 1; width <= static_cast<int>(3 * CRecentKeys::kSlots); ++width) {
    targets.push_back("/d/p.png?width=" + std::to_string(width));
  }
  CRecentKeys keys;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& target : targets) {
      ExpectAsParsed(keys, target);
    }
  }
  // Asked in turn, two targets on one slot each still get their own key.
  for (int repeat = 0; repeat < 2; ++repeat) {
    for (const std::string& target : targets) {
      ExpectAsParsed(keys, target);
      ExpectAsParsed(keys, targets.front());
    }
  }
}

}  // namespace
}  // namespace NImageHost
