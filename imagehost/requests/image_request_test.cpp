#include "imagehost/requests/image_request.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace NImageHost {
namespace {

struct SKeyCase {
  const char* target;
  const char* normalised;
};

// Names each case by its target in test listings.
void PrintTo(const SKeyCase& tested, std::ostream* out) {
  *out << tested.target;
}

class NormalisedRequestTest : public ::testing::TestWithParam<SKeyCase> {};

TEST_P(NormalisedRequestTest, OneImageHasOneKey) {
  const SParsedRequest parsed = ParseImageRequest(GetParam().target);
  ASSERT_TRUE(parsed.key) << parsed.error;
  EXPECT_EQ(NormalisedRequest(parsed.key->image), GetParam().normalised);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, NormalisedRequestTest,
    ::testing::Values(SKeyCase{"/a.png", "a.png"}, SKeyCase{"/a.png?", "a.png"},
                      SKeyCase{"/d/a.png?quality=9&height=20&width=10&format=webp",
                               "d/a.png?format=webp&width=10&height=20&quality=9"},
                      SKeyCase{"/a.png?width=010", "a.png?width=10"},
                      SKeyCase{"/a.png?&width=5&&", "a.png?width=5"},
                      SKeyCase{"/my%20pic.png?format=jp%65g", "my pic.png?format=jpeg"},
                      SKeyCase{"/%C3%A9t%C3%A9.png", "\xC3\xA9t\xC3\xA9.png"},
                      SKeyCase{"/a.png%3Fwidth=3", "a.png%3Fwidth=3"},
                      SKeyCase{"/%252e%252e/a.png", "%252e%252e/a.png"},
                      SKeyCase{"/a.png?background=FF00aa&format=jpeg",
                               "a.png?format=jpeg&background=ff00aa"},
                      SKeyCase{"/a.png?background=00000a", "a.png?background=00000a"},
                      SKeyCase{"/a.png?background=FFFFFF&format=gif", "a.png?format=gif"},
                      SKeyCase{"/a.gif?background=ff0000&format=png", "a.gif?format=png"},
                      SKeyCase{"/a.gif?format=webp&background=ff0000", "a.gif?format=webp"},
                      SKeyCase{"/a.gif?format=tiff&background=ff0000", "a.gif?format=tiff"}));

// A file whose name holds '?' or a percent escape must not share a key with
// another request: the key, as a target, is the same request again.
TEST(CacheKeyTest, ParsesBackToTheSameRequest) {
  const char* targets[] = {"/a.png?width=3", "/a.png%3Fwidth%3D3", "/%252e%252e/a.png",
                           "/%2e%2e%3F/a%25.png?format=gif"};
  std::vector<std::u16string> keys;
  for (const char* target : targets) {
    const SParsedRequest parsed = ParseImageRequest(target);
    ASSERT_TRUE(parsed.key) << target << ": " << parsed.error;
    const SParsedRequest again = ParseImageRequest("/" + NormalisedRequest(parsed.key->image));
    ASSERT_TRUE(again.key) << target << ": " << again.error;
    EXPECT_EQ(again.key->image.path, parsed.key->image.path) << target;
    EXPECT_EQ(again.key->text, parsed.key->text) << target;
    keys.push_back(parsed.key->text);
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST(CacheKeyTest, IsTheNormalisedRequestAsUtf16) {
  const SParsedRequest parsed = ParseImageRequest("/%C3%A9%F0%9F%98%80.png?width=3");
  ASSERT_TRUE(parsed.key);
  EXPECT_EQ(parsed.key->text, u"\u00e9\U0001F600.png?width=3");
}

// The module is given the target's path and query as the client sent them,
// whatever the key made of them.
TEST(CacheKeyTest, KeepsTheTargetAsSent) {
  struct {
    const char* target;
    const char* path;
    const char* query;
  } const cases[] = {
      {"/a.png", "/a.png", ""},
      {"/a.png?", "/a.png", ""},
      {"/my%20pic.png?format=jp%65g&&width=010", "/my%20pic.png", "format=jp%65g&&width=010"},
      {"/a.png%3Fwidth=3?quality=5", "/a.png%3Fwidth=3", "quality=5"}};
  for (const auto& tested : cases) {
    const SParsedRequest parsed = ParseImageRequest(tested.target);
    ASSERT_TRUE(parsed.key) << tested.target << ": " << parsed.error;
    EXPECT_EQ(parsed.key->path, tested.path) << tested.target;
    EXPECT_EQ(parsed.key->query, tested.query) << tested.target;
  }
}

struct SErrorCase {
  const char* target;
  const char* errorPart;
};

void PrintTo(const SErrorCase& tested, std::ostream* out) {
  *out << tested.target;
}

class BadRequestTest : public ::testing::TestWithParam<SErrorCase> {};

TEST_P(BadRequestTest, IsRefusedWithAClearMessage) {
  const SParsedRequest parsed = ParseImageRequest(GetParam().target);
  EXPECT_FALSE(parsed.key);
  EXPECT_NE(parsed.error.find(GetParam().errorPart), std::string::npos) << parsed.error;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, BadRequestTest,
    ::testing::Values(
        SErrorCase{"a.png", "starting with '/'"}, SErrorCase{"http://x/a.png", "starting with '/'"},
        SErrorCase{"/", "no image path"}, SErrorCase{"/a.png?size=3", "unknown parameter 'size'"},
        SErrorCase{"/a.png?width=1&width=2", "given twice"},
        SErrorCase{"/a.png?width=0", "width must be"},
        SErrorCase{"/a.png?height=16385", "height must be"},
        SErrorCase{"/a.png?width=-4", "width must be"},
        SErrorCase{"/a.png?width=", "width must be"},
        SErrorCase{"/a.png?quality=101", "quality must be"},
        SErrorCase{"/a.png?format=jpg", "format must be"},
        SErrorCase{"/a.png?background=fff", "background must be"},
        SErrorCase{"/a.png?background=%23ff0000", "background must be"},
        SErrorCase{"/a.png?background=ff00gg", "background must be"},
        SErrorCase{"/a.png?format=png&background=ff0000&background=ff0000", "given twice"},
        SErrorCase{"/../etc/passwd", "'..'"}, SErrorCase{"/a/%2e%2e/%2E%2E/b.png", "'..'"},
        SErrorCase{"/a/./b.png", "'.'"}, SErrorCase{"//etc/passwd", "empty"},
        SErrorCase{"/%2Fetc%2Fpasswd", "empty"}, SErrorCase{"/a.png/", "empty"},
        SErrorCase{"/..%5C..%5Cb.png", "backslash"}, SErrorCase{"/a%00.png", "NUL"},
        SErrorCase{"/a%2.png", "percent escape"}, SErrorCase{"/%FF.png", "UTF-8"},
        SErrorCase{"/%ED%A0%80.png", "UTF-8"}));

}  // namespace
}  // namespace NImageHost
