#include "imagehost/connections/header_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NImageHost {
namespace {

constexpr std::string_view kHitFields =
    "Content-Type: image/jpeg\r\nContent-Length: 15908\r\n"
    "Last-Modified: Tue, 15 Dec 2026 14:59:22 GMT\r\n";
constexpr std::string_view kDate = "Tue, 15 Dec 2026 15:00:00 GMT";

// A cached JPEG's parts, as the bench's hit sends them.
SHeaderParts HitParts() {
  SHeaderParts hit;
  hit.reason = "OK";
  hit.fields = kHitFields;
  hit.date = kDate;
  hit.maxAgeSeconds = 3600;
  return hit;
}

TEST(HeaderTextTest, AHitsHeaderHasTheServersLinesAfterTheModules) {
  const SHeaderParts hit = HitParts();
  CHeaderText text;
  EXPECT_EQ(text.Make(hit),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: image/jpeg\r\nContent-Length: 15908\r\n"
            "Last-Modified: Tue, 15 Dec 2026 14:59:22 GMT\r\n"
            "Date: Tue, 15 Dec 2026 15:00:00 GMT\r\n"
            "Server: imagehost\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Cache-Control: public, max-age=3600\r\n"
            "\r\n");
}

// Whatever was made before, each header is the one its own parts make: a
// kept header is never given for parts that differ in anything.
TEST(HeaderTextTest, EachHeaderIsItsOwnPartsWhateverCameBefore) {
  const SHeaderParts hit = HitParts();
  std::vector<SHeaderParts> runs(9, hit);
  runs[1].date = "Tue, 15 Dec 2026 15:00:01 GMT";
  runs[2].httpVersion = 10;
  runs[3].keepAlive = false;
  runs[4].varyAccept = true;
  runs[5].maxAgeSeconds = 0;
  runs[6].status = 404;
  runs[6].reason = "Not Found";
  runs[7].fields = "Content-Type: image/jpeg\r\nContent-Length: 15909\r\n";
  runs[8].reason = "Fine";
  CHeaderText kept;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(i);
      // A header's parts may lie in a buffer that is then reused for the
      // next header's: the kept text must not lean on them.
      std::string fields(runs[i].fields);
      SHeaderParts parts = runs[i];
      parts.fields = fields;
      CHeaderText fresh;
      const std::string expected(fresh.Make(parts));
      EXPECT_EQ(kept.Make(parts), expected);
      EXPECT_EQ(kept.Make(parts), expected);
      fields.assign(fields.size(), 'x');
    }
  }
}

}  // namespace
}  // namespace NImageHost
