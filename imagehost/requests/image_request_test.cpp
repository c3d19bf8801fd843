/*
 * Tests the request parser through the keys it makes. Equivalent targets must reach one normalised
 * request, and normalised requests must parse back to the same request and key text. The key text
 * must be the normalised request in UTF-16, the raw path and query must be kept, and bad targets
 * must be refused with a message naming the fault. Each parameterised fixture runs against two
 * instantiations, one for paths and basic parameters and one for the image operations; PrintTo
 * names each case by its target.
 */
#include "imagehost/requests/image_request.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "imagehost/imaging/request_normalisation.h"

namespace NImageHost {
namespace {

// One target, and the exact text NormalisedRequest must give for it, without the leading '/'.
struct SKeyCase {
  const char* target;
  const char* normalised;
};

// Names each case by its target in test listings.
void PrintTo(const SKeyCase& tested, std::ostream* out) {
  *out << tested.target;
}

class NormalisedRequestTest : public ::testing::TestWithParam<SKeyCase> {};

// Runs for every case of both instantiations. The key must exist, with the parser's error printed
// otherwise, and its normalised request must match exactly. The operation cases show dpr folded
// into the sizes at the nearest pixel: width=320 at dpr 2 gives 640, height=333 at 1.5 gives 500,
// and width 3 and height 5 at 1.1 give 3.3 to 3 and 5.5 to 6.
TEST_P(NormalisedRequestTest, OneImageHasOneKey) {
  const SParsedRequest parsed = ParseImageRequest(GetParam().target);
  ASSERT_TRUE(parsed.key) << parsed.error;
  EXPECT_EQ(NormalisedRequest(parsed.key->image), GetParam().normalised);
}

// Parameters come out in one fixed order whatever order they were sent in, "width=010" loses its
// leading zero, and empty pairs and a bare '?' vanish. Escapes in values decode, so "jp%65g" reads
// as jpeg. The path keeps its decoded UTF-8 bytes but escapes '%' and '?' again: "a.png%3Fwidth=3"
// comes back as sent, and "%252e%252e" decodes to the ordinary name "%2e%2e", not "..". The
// background is lower-cased and kept with jpeg or no format, dropped for white with gif, and
// dropped for red when a gif is asked as png, webp or tiff.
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

// The operations' parameters: values that can't change the answer are
// dropped and the rest take one spelling, so that one picture has one key.
// Requests with none of them keep the keys above, which the module's cached
// entries and snapshots hold.
INSTANTIATE_TEST_SUITE_P(
    Operations, NormalisedRequestTest,
    ::testing::Values(
        SKeyCase{"/a.png?width=320&height=320&fit=cover&gravity=center",
                 "a.png?width=320&height=320"},
        SKeyCase{"/a.png?height=320&width=320", "a.png?width=320&height=320"},
        // dpr is multiplied in, to the nearest pixel, and gone.
        SKeyCase{"/a.png?width=320&dpr=2", "a.png?width=640"},
        SKeyCase{"/a.png?dpr=1.5&height=333", "a.png?height=500"},
        SKeyCase{"/a.png?width=3&height=5&dpr=1.1", "a.png?width=3&height=6"},
        SKeyCase{"/a.png?dpr=2&format=png", "a.png?format=png"},
        SKeyCase{"/a.png?width=16384&dpr=1.0", "a.png?width=16384"},
        // fit only with both sides, cover its default.
        SKeyCase{"/a.png?width=10&fit=fill", "a.png?width=10"},
        SKeyCase{"/a.png?width=10&height=20&fit=contain", "a.png?width=10&height=20&fit=contain"},
        // gravity only where it moves a cover's cut or a pad's placement.
        SKeyCase{"/a.png?width=10&gravity=north", "a.png?width=10"},
        SKeyCase{"/a.png?width=10&height=10&gravity=north",
                 "a.png?width=10&height=10&gravity=north"},
        SKeyCase{"/a.png?width=10&height=10&fit=contain&gravity=north",
                 "a.png?width=10&height=10&fit=contain"},
        SKeyCase{"/a.png?width=10&height=10&fit=fill&gravity=smart",
                 "a.png?width=10&height=10&fit=fill"},
        SKeyCase{"/a.png?width=10&height=10&fit=pad&gravity=southwest",
                 "a.png?width=10&height=10&fit=pad&gravity=southwest"},
        SKeyCase{"/a.png?width=10&height=10&fit=pad&gravity=smart",
                 "a.png?width=10&height=10&fit=pad"},
        SKeyCase{"/a.png?width=10&height=10&fit=pad&fx=0.2", "a.png?width=10&height=10&fit=pad"},
        SKeyCase{"/a.png?width=10&height=10&gravity=smart",
                 "a.png?width=10&height=10&gravity=smart"},
        // The focus: fx and fy alone mean gravity=focus, a missing one 0.5,
        // and the middle is the centre.
        SKeyCase{"/a.png?width=10&height=10&fx=0.5&fy=0.5", "a.png?width=10&height=10"},
        SKeyCase{"/a.png?width=10&height=10&gravity=focus", "a.png?width=10&height=10"},
        SKeyCase{"/a.png?width=10&height=10&fx=0.30",
                 "a.png?width=10&height=10&gravity=focus&fx=0.3&fy=0.5"},
        SKeyCase{"/a.png?fy=1&gravity=focus&width=10&height=10&fx=0",
                 "a.png?width=10&height=10&gravity=focus&fx=0&fy=1"},
        SKeyCase{"/a.png?width=10&fx=0.3", "a.png?width=10"},
        // enlarge=0 only with a size to enlarge to.
        SKeyCase{"/a.png?enlarge=0", "a.png"},
        SKeyCase{"/a.png?width=10&enlarge=1", "a.png?width=10"},
        SKeyCase{"/a.png?height=10&enlarge=0", "a.png?height=10&enlarge=0"},
        // A pad's canvas shows the background whatever the format, and
        // white differs from none wherever the answer can be transparent.
        SKeyCase{"/a.png?format=png&width=10&height=10&fit=pad&background=FFFFFF",
                 "a.png?format=png&width=10&height=10&background=ffffff&fit=pad"},
        SKeyCase{"/a.png?format=webp&width=10&height=10&fit=pad&background=ff0000",
                 "a.png?format=webp&width=10&height=10&background=ff0000&fit=pad"},
        SKeyCase{"/a.png?width=10&height=10&fit=pad&background=ffffff",
                 "a.png?width=10&height=10&background=ffffff&fit=pad"},
        SKeyCase{"/a.png?format=gif&width=10&height=10&fit=pad&background=ffffff",
                 "a.png?format=gif&width=10&height=10&background=ffffff&fit=pad"},
        SKeyCase{"/a.png?format=jpeg&width=10&height=10&fit=pad&background=ffffff",
                 "a.png?format=jpeg&width=10&height=10&fit=pad"},
        SKeyCase{"/a.png?format=png&width=10&height=10&fit=contain&background=ff0000",
                 "a.png?format=png&width=10&height=10&fit=contain"},
        SKeyCase{"/a.png?format=png&width=10&fit=pad&background=ff0000",
                 "a.png?format=png&width=10"},
        // Crops: pixels as whole numbers, fractions always with a point, an
        // origin at 0 as pixels, the whole picture as no crop.
        SKeyCase{"/a.png?crop=10,0.25,0.50,100", "a.png?crop=10,0.25,0.5,100"},
        SKeyCase{"/a.png?crop=0.0,0.0000,1,1", "a.png?crop=0,0,1,1"},
        SKeyCase{"/a.png?crop=0.5,0.5,0.5,0.5", "a.png?crop=0.5,0.5,0.5,0.5"},
        SKeyCase{"/a.png?crop=0,0,1.0,1.0", "a.png"},
        SKeyCase{"/a.png?crop=0.0,0,1.00,1.0", "a.png"},
        SKeyCase{"/a.png?crop=0,0,1.0,0.9999", "a.png?crop=0,0,1.0,0.9999"},
        SKeyCase{"/a.png?crop=007,0,1000000,1", "a.png?crop=7,0,1000000,1"},
        // Defaults not printed; decimals without trailing zeros.
        SKeyCase{"/a.png?rotate=0", "a.png"}, SKeyCase{"/a.png?rotate=090", "a.png?rotate=90"},
        SKeyCase{"/a.png?flip=hv&rotate=270", "a.png?rotate=270&flip=hv"},
        SKeyCase{"/a.png?blur=2.50&sharpen=1.0000", "a.png?blur=2.5&sharpen=1"},
        SKeyCase{"/a.png?blur=0100&sharpen=0.3", "a.png?blur=100&sharpen=0.3"},
        SKeyCase{"/a.png?trim=0", "a.png?trim=0"}, SKeyCase{"/a.png?trim=0255", "a.png?trim=255"},
        // Every parameter, in the reverse of the key's order.
        SKeyCase{"/a.png?sharpen=1&blur=0.5&flip=v&rotate=180&trim=5&crop=1,2,3,4&enlarge=0"
                 "&dpr=2&fy=0.1&fx=0.2&gravity=focus&fit=cover&background=123456&quality=50"
                 "&height=20&width=10&format=jpeg",
                 "a.png?format=jpeg&width=20&height=40&quality=50&background=123456"
                 "&gravity=focus&fx=0.2&fy=0.1&enlarge=0&crop=1,2,3,4&trim=5&rotate=180&flip=v"
                 "&blur=0.5&sharpen=1"}));

// A file whose name holds '?' or a percent escape must not share a key with
// another request: the key, as a target, is the same request again.
TEST(CacheKeyTest, ParsesBackToTheSameRequest) {
  // The second target names a file literally called "a.png?width=3", so its key must differ from
  // the first, which asks for a.png at width 3. The third and fourth decode to names holding '%',
  // '.' and '?', such as "..?" and "a%.png", which the key must escape to survive a second parse.
  const char* targets[] = {"/a.png?width=3", "/a.png%3Fwidth%3D3", "/%252e%252e/a.png",
                           "/%2e%2e%3F/a%25.png?format=gif"};
  std::vector<std::u16string> keys;
  for (const char* target : targets) {
    const SParsedRequest parsed = ParseImageRequest(target);
    ASSERT_TRUE(parsed.key) << target << ": " << parsed.error;
    // Each normalised request, given back as a target, must parse to the same decoded path and the
    // same key text; this is what keeps a key from standing for two requests.
    const SParsedRequest again = ParseImageRequest("/" + NormalisedRequest(parsed.key->image));
    ASSERT_TRUE(again.key) << target << ": " << again.error;
    EXPECT_EQ(again.key->image.path, parsed.key->image.path) << target;
    EXPECT_EQ(again.key->text, parsed.key->text) << target;
    keys.push_back(parsed.key->text);
  }
  // Only the first two keys are compared; the other targets are checked by the round trip alone.
  EXPECT_NE(keys[0], keys[1]);
}

// Every parameter, in every form normalising leaves: the key, as a target,
// is the same request again, field for field, and normalising it again
// changes nothing.
TEST(CacheKeyTest, EveryParameterParsesBackToTheSameRequest) {
  // Together these reach every parameter in each form normalising keeps. They cover auto format,
  // the size bounds 1 and 16384, pads with white and with other backgrounds, focus points near the
  // edges of fx and fy, pixel and fractional crops, and each rotate and flip. dpr=3.3333 turns
  // width 30 and height 20 into 100 and 67 before the round trip.
  const char* targets[] = {
      "/a.png?format=auto&width=1&height=16384&quality=1",
      "/a.png?format=bmp&width=300&height=200&fit=pad&background=102030&enlarge=0",
      "/a.png?format=png&width=300&height=200&fit=pad&background=ffffff&gravity=east",
      "/a.png?format=tiff&width=30&height=20&fit=fill",
      "/a.png?width=30&height=20&fit=contain&enlarge=0&dpr=3.3333",
      "/a.png?width=300&height=200&gravity=focus&fx=0.0001&fy=0.9999",
      "/a.png?width=300&height=200&fx=1&fy=0",
      "/a.png?width=300&height=200&gravity=northwest&crop=10,0.1,0.5,400&trim=12",
      "/a.png?rotate=270&flip=hv&blur=2.5&sharpen=0.3&crop=0.0,0,1.0,0.5",
      "/a.png?crop=0.9999,0,0.0001,1.0&rotate=90&flip=h&blur=100&sharpen=10&trim=0",
      "/a.png?format=gif&background=000000&flip=v&rotate=180&trim=255",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const SParsedRequest parsed = ParseImageRequest(target);
    ASSERT_TRUE(parsed.key) << parsed.error;
    const SImageRequest& request = parsed.key->image;
    // The round trip must give a request equal by operator==, field by field and not only as text,
    // so that printing loses or re-spells no field.
    const SParsedRequest again = ParseImageRequest("/" + NormalisedRequest(request));
    ASSERT_TRUE(again.key) << again.error;
    EXPECT_TRUE(again.key->image == request) << NormalisedRequest(again.key->image);
    EXPECT_EQ(again.key->text, parsed.key->text);
    // Normalising an already normalised request must change nothing; otherwise a second pass could
    // give a second key for one image.
    SImageRequest renormalised = request;
    NormaliseRequest(&renormalised);
    EXPECT_TRUE(renormalised == request) << NormalisedRequest(renormalised);
  }
}

TEST(CacheKeyTest, IsTheNormalisedRequestAsUtf16) {
  // é takes two UTF-8 bytes but one UTF-16 unit. The expected character after it lies above
  // U+FFFF, so the u"" literal holds it as a surrogate pair of two units. This key is not pure
  // ASCII, so it goes through Utf8ToUtf16 rather than byte widening.
  const SParsedRequest parsed = ParseImageRequest("/%C3%A9%F0%9F%98%80.png?width=3");
  ASSERT_TRUE(parsed.key);
  EXPECT_EQ(parsed.key->text, u"\u00e9\U0001F600.png?width=3");
}

// The module is given the target's path and query as the client sent them,
// whatever the key made of them.
TEST(CacheKeyTest, KeepsTheTargetAsSent) {
  // path keeps the leading '/' and query leaves out the '?', both still percent-escaped and with
  // empty pairs in place; a bare trailing '?' gives an empty query.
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

// errorPart only has to appear somewhere in the error, so a message may say more than the case
// checks.
struct SErrorCase {
  const char* target;
  const char* errorPart;
};

void PrintTo(const SErrorCase& tested, std::ostream* out) {
  *out << tested.target;
}

// Shared by the path cases and by the operation cases, which check that each parameter's refusal
// names it and what it accepts. For example, fx refuses ".5", "0." and "0.12345", so it takes at
// most four decimals with a digit on each side of the point. "width=8193&dpr=2" is refused because
// 8193 times 2 is 16386, over 16384.
class BadRequestTest : public ::testing::TestWithParam<SErrorCase> {};

// A refused target must leave key empty; the error is printed when the expected piece is missing
// from it.
TEST_P(BadRequestTest, IsRefusedWithAClearMessage) {
  const SParsedRequest parsed = ParseImageRequest(GetParam().target);
  EXPECT_FALSE(parsed.key);
  EXPECT_NE(parsed.error.find(GetParam().errorPart), std::string::npos) << parsed.error;
}

// Targets not starting with '/' are refused, the absolute form among them, and "/" alone has no
// path. Escaped dots in either case decode to ".." and are refused like plain ones. "%2F" decodes
// to a leading '/', giving an empty segment, as a trailing '/' does. "%5C" and "%00" decode to a
// backslash and a NUL. "%2." is a bad escape, and the last two escaped paths fail the UTF-8 check.
// Unknown names, repeats even with the same value, "jpg" and a '#' in background are refused.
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

// Each parameter's refusals name it and what it accepts.
INSTANTIATE_TEST_SUITE_P(
    Operations, BadRequestTest,
    ::testing::Values(
        SErrorCase{"/a.png?size=3",
                   "; known are format, width, height, quality, background, fit, gravity, fx, fy, "
                   "dpr, enlarge, crop, trim, rotate, flip, blur, sharpen"},
        SErrorCase{"/a.png?fit=stretch", "fit must be one of cover, contain, fill, pad"},
        SErrorCase{"/a.png?fit=Cover", "fit must be one of"},
        SErrorCase{"/a.png?fit=pad&fit=pad", "parameter 'fit' is given twice"},
        SErrorCase{"/a.png?gravity=middle", "gravity must be one of center, north, northeast"},
        SErrorCase{"/a.png?gravity=centre", "gravity must be one of"},
        SErrorCase{"/a.png?gravity=north&gravity=south", "parameter 'gravity' is given twice"},
        SErrorCase{"/a.png?fx=1.5", "fx must be a decimal from 0 to 1"},
        SErrorCase{"/a.png?fx=-0.5", "fx must be"}, SErrorCase{"/a.png?fx=.5", "fx must be"},
        SErrorCase{"/a.png?fx=0.", "fx must be"}, SErrorCase{"/a.png?fx=0.12345", "fx must be"},
        SErrorCase{"/a.png?fx=5e-1", "fx must be"}, SErrorCase{"/a.png?fx=0,5", "fx must be"},
        SErrorCase{"/a.png?fx=", "fx must be"}, SErrorCase{"/a.png?fy=1.0001", "fy must be"},
        SErrorCase{"/a.png?fy=%2B0.5", "fy must be"},
        SErrorCase{"/a.png?fx=0.2&fx=0.2", "parameter 'fx' is given twice"},
        SErrorCase{"/a.png?width=9&height=9&fx=0.2&gravity=north", "fx and fy"},
        SErrorCase{"/a.png?gravity=center&fy=0.2", "fx and fy"},
        SErrorCase{"/a.png?fy=0.2&gravity=smart", "gravity=focus"},
        SErrorCase{"/a.png?crop=1,2,3", "crop must be x,y,w,h"},
        SErrorCase{"/a.png?crop=1,2,3,4,5", "crop must be"},
        SErrorCase{"/a.png?crop=1,2,3,4,", "crop must be"},
        SErrorCase{"/a.png?crop=,,,", "crop must be"},
        SErrorCase{"/a.png?crop=0,0,0,10", "crop must be"},
        SErrorCase{"/a.png?crop=0,0,10,0.0", "crop must be"},
        SErrorCase{"/a.png?crop=0.5,0,0.6,1.0", "crop must be"},
        SErrorCase{"/a.png?crop=0,0.0001,1.0,1.0", "crop must be"},
        SErrorCase{"/a.png?crop=0,0,1.5,1.0", "crop must be"},
        SErrorCase{"/a.png?crop=0,0,1000001,1", "crop must be"},
        SErrorCase{"/a.png?crop=-1,0,1,1", "crop must be"},
        SErrorCase{"/a.png?crop=0,0,1.,1", "crop must be"},
        SErrorCase{"/a.png?crop=0,0,1,1e3", "crop must be"},
        SErrorCase{"/a.png?crop=0%200,0,1,1", "crop must be"},
        SErrorCase{"/a.png?crop=1,1,1,1&crop=1,1,1,1", "parameter 'crop' is given twice"},
        SErrorCase{"/a.png?dpr=0.5", "dpr must be a decimal from 1 to 4"},
        SErrorCase{"/a.png?dpr=4.0001", "dpr must be"}, SErrorCase{"/a.png?dpr=2x", "dpr must be"},
        SErrorCase{"/a.png?dpr=0", "dpr must be"},
        SErrorCase{"/a.png?dpr=2&dpr=2", "parameter 'dpr' is given twice"},
        SErrorCase{"/a.png?width=8193&dpr=2", "dpr must keep width and height at most 16384"},
        SErrorCase{"/a.png?dpr=4&height=4097&width=1", "dpr must keep"},
        SErrorCase{"/a.png?enlarge=2", "enlarge must be 0 or 1"},
        SErrorCase{"/a.png?enlarge=yes", "enlarge must be 0 or 1"},
        SErrorCase{"/a.png?enlarge=1&enlarge=1", "parameter 'enlarge' is given twice"},
        SErrorCase{"/a.png?rotate=45", "rotate must be one of 0, 90, 180, 270"},
        SErrorCase{"/a.png?rotate=360", "rotate must be"},
        SErrorCase{"/a.png?rotate=-90", "rotate must be"},
        SErrorCase{"/a.png?rotate=0&rotate=0", "parameter 'rotate' is given twice"},
        SErrorCase{"/a.png?flip=x", "flip must be one of h, v, hv"},
        SErrorCase{"/a.png?flip=vh", "flip must be"}, SErrorCase{"/a.png?flip=", "flip must be"},
        SErrorCase{"/a.png?flip=h&flip=v", "parameter 'flip' is given twice"},
        SErrorCase{"/a.png?blur=0.2999",
                   "blur must be a sigma in pixels, a decimal from 0.3 to 100"},
        SErrorCase{"/a.png?blur=100.0001", "blur must be"},
        SErrorCase{"/a.png?blur=1e2", "blur must be"}, SErrorCase{"/a.png?blur=0", "blur must be"},
        SErrorCase{"/a.png?blur=12345", "blur must be"},
        SErrorCase{"/a.png?blur=1&blur=1", "parameter 'blur' is given twice"},
        SErrorCase{"/a.png?sharpen=10.5",
                   "sharpen must be a sigma in pixels, a decimal from 0.3 to 10"},
        SErrorCase{"/a.png?sharpen=0.1", "sharpen must be"},
        SErrorCase{"/a.png?sharpen=1&sharpen=2", "parameter 'sharpen' is given twice"},
        SErrorCase{"/a.png?trim=256", "trim must be a whole number from 0 to 255"},
        SErrorCase{"/a.png?trim=-1", "trim must be"}, SErrorCase{"/a.png?trim=1.5", "trim must be"},
        SErrorCase{"/a.png?trim=1&trim=1", "parameter 'trim' is given twice"},
        SErrorCase{"/a.png?width=-0", "width must be"},
        SErrorCase{"/a.png?quality=%2B5", "quality must be"}));

}  // namespace
}  // namespace NImageHost
