/*
 * Checks AppendAccessLine's output in four ways. A plain hit is compared byte for byte. Stored,
 * unparsable, hostile and oversized records are matched against a regex of the Combined Log Format
 * with imagehost's tail. A long target is checked to be cut exactly before an escape that would
 * not fit. Millisecond times are compared with what snprintf's "%.1f" writes for the same double.
 */
#include "imagehost/requests/access_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>

namespace NImageHost {
namespace {

using namespace std::chrono_literals;

// The Combined Log Format as log analysers read it, then what imagehost
// appends.
const std::regex kCombined(
    R"re(^(\S+) (\S+) (\S+) \[(\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4})\] )re"
    R"re("([^"]*)" (\d{3}) (\d+|-) "([^"]*)" "([^"]*)")re"
    R"re( cache=(hit|stored|miss|off|-) wait=(own|shared|-) conv_ms=(\d+\.\d|-) total_ms=\d+\.\d$)re");

// 2001-09-09 01:46:40 UTC.
const auto kWhen = std::chrono::system_clock::from_time_t(1000000000);

// Formats one record into a fresh string, its newline included.
std::string Line(const SAccessRecord& record) {
  std::string line;
  AppendAccessLine(record, &line);
  return line;
}

// A baseline record that the other tests copy and change; with no referer set, its referer field
// shows as "-".
SAccessRecord Hit() {
  SAccessRecord record;
  record.client = "127.0.0.1";
  record.method = "GET";
  record.target = "/a.png?width=64";
  record.httpVersion = 11;
  record.userAgent = "curl/8.0";
  record.received = kWhen;
  record.status = 200;
  record.bytes = 1543;
  record.cache = ECacheOutcome::kHit;
  // 300 microseconds is 300000 ns, which divided by 100000 ns gives 3 tenths with no remainder,
  // written as total_ms=0.3.
  record.total = 300us;
  return record;
}

TEST(AccessLogTest, AHitIsACombinedLineWithTheCacheFieldsAfterIt) {
  EXPECT_EQ(Line(Hit()),
            "127.0.0.1 - - [09/Sep/2001:01:46:40 +0000] \"GET /a.png?width=64 HTTP/1.1\" 200 1543 "
            "\"-\" \"curl/8.0\" cache=hit wait=- conv_ms=- total_ms=0.3\n");
}

struct SLineCase {
  const char* name;
  SAccessRecord record;
  const char* request;  // the quoted request field
  const char* userAgent;
  const char* tail;  // from " cache=" on
};

TEST(AccessLogTest, EveryKindOfLineParsesAsCombined) {
  SAccessRecord stored = Hit();
  stored.cache = ECacheOutcome::kStored;
  stored.waited = EConversionWait::kShared;
  stored.conversion = 12400us;
  // 12400 and 15200 microseconds are whole tenths, 124 and 152, so they print as 12.4 and 15.2
  // with no rounding.
  stored.total = 15200us;
  stored.referer = "http://127.0.0.1:8080/";
  // Version 10 selects the " HTTP/1.0" text in the request field.
  stored.httpVersion = 10;

  // httpVersion is left at 0, so the request field is written as "-" whatever method and target
  // hold, and a zero total prints as 0.0.
  SAccessRecord malformed;
  malformed.client = "::1";
  malformed.method = "-";
  malformed.target = "-";
  malformed.received = kWhen;
  malformed.status = 400;
  malformed.bytes = 18;

  // Holds a quote, a backslash, a newline, a control byte and a byte outside ASCII. Each must come
  // out as a four-byte escape so the line stays one line with intact quoted fields.
  const std::string hostileTarget = std::string("/a\"b\\c\nd\x01") + "\xff.png";
  SAccessRecord hostile = Hit();
  hostile.target = hostileTarget;
  hostile.userAgent = "x\" \"y";
  hostile.cache = ECacheOutcome::kNone;
  hostile.status = 404;

  // Each of the quotes escapes to four bytes, so kMaxTarget caps this field, and kMaxReferer and
  // kMaxUserAgent cap the other two.
  const std::string hugeTarget = "/" + std::string(100000, '"');
  const std::string hugeAgent(100000, 'u');
  SAccessRecord huge = Hit();
  huge.target = hugeTarget;
  huge.userAgent = hugeAgent;
  huge.referer = hugeAgent;

  const SLineCase cases[] = {
      {"stored_shared", stored, "GET /a.png?width=64 HTTP/1.0", "curl/8.0",
       " cache=stored wait=shared conv_ms=12.4 total_ms=15.2"},
      {"malformed", malformed, "-", "-", " cache=- wait=- conv_ms=- total_ms=0.0"},
      {"hostile", hostile, "GET /a\\x22b\\x5cc\\x0ad\\x01\\xff.png HTTP/1.1", "x\\x22 \\x22y",
       " cache=- wait=- conv_ms=- total_ms=0.3"},
  };
  for (const SLineCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    const std::string line = Line(tested.record);
    ASSERT_EQ(line.back(), '\n');
    const std::string text = line.substr(0, line.size() - 1);
    std::smatch parts;
    // The regex forbids a raw quote inside a quoted field and demands the fixed tail, so an
    // unescaped byte or a missing field fails here.
    ASSERT_TRUE(std::regex_match(text, parts, kCombined)) << text;
    EXPECT_EQ(parts[5], tested.request);
    EXPECT_EQ(parts[9], tested.userAgent);
    EXPECT_NE(text.find(tested.tail), std::string::npos) << text;
  }

  // What a client sends can't make a line longer than one whole write.
  const std::string line = Line(huge);
  EXPECT_LE(line.size(), kMaxAccessLine);
  // The only newline is the last byte: nothing the client sent could start a second line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - 1), kCombined)) << line.substr(0, 200);
}

// A target too long for its field is cut at a whole byte or escape: the
// field's room (2048 bytes) is filled with plain bytes, and an escape that
// would not fit whole is left out with all after it.
TEST(AccessLogTest, ALongTargetIsCutBeforeAnEscapeThatWouldNotFit) {
  struct SCutCase {
    std::string target;
    std::string logged;
  };
  const std::string a2046(2046, 'a');
  // The target's room is 2048 bytes. In the first case "/" plus 2046 a's leaves one byte, too
  // little for the four-byte quote escape, so it stops there. In the third case one plain "b"
  // fills that last byte. In the fourth case 2044 plain bytes leave exactly four for one \x22. In
  // the last case the second quote finds no room.
  const SCutCase cases[] = {
      {"/" + a2046 + "\"" + "b", "/" + a2046},
      {"/" + a2046 + "b\"", "/" + a2046 + "b"},
      {"/" + a2046 + "bcd", "/" + a2046 + "b"},
      {"/" + std::string(2043, 'a') + "\"b", "/" + std::string(2043, 'a') + "\\x22"},
      {"/" + std::string(2042, 'a') + "\"\"", "/" + std::string(2042, 'a') + "\\x22"},
  };
  for (const SCutCase& tested : cases) {
    SCOPED_TRACE(tested.target.size());
    SAccessRecord record = Hit();
    record.target = tested.target;
    const std::string line = Line(record);
    // On failure, the part of the line around the cut is shown.
    EXPECT_NE(line.find("\"GET " + tested.logged + " HTTP/1.1\""), std::string::npos)
        << line.substr(2040, 100);
  }
}

// The times are written as "%.1f" of the milliseconds would write them, ties
// and the largest durations included.
TEST(AccessLogTest, TimesReadAsPrintfWritesThem) {
  using std::chrono::nanoseconds;
  // The cases straddle the tenth boundaries, such as 49999, 50000 and 50001 ns around 0.05 ms,
  // where 50000 is a tie sent to snprintf. They also sit on both sides of the 10^15 ns limit of
  // the exact integer path, and INT64_MAX takes the snprintf path too.
  const nanoseconds cases[] = {
      0ns,
      49'999ns,
      50'000ns,  // a tie: the double's own rounding decides
      50'001ns,
      150'000ns,
      250'000ns,
      949'999ns,
      950'000ns,
      999'999ns,
      12'345'678ns,
      99'950'000ns,
      1'234'567'890'123ns,
      999'999'999'949'999ns,
      999'999'999'999'999ns,
      1'000'000'000'050'000ns,
      nanoseconds(INT64_MAX),
  };
  for (const nanoseconds total : cases) {
    SCOPED_TRACE(total.count());
    SAccessRecord record = Hit();
    record.total = total;
    record.conversion = total;
    char expected[64];
    // The expected text is built from the same double and format. The integer path is therefore
    // held to printf's own rounding rather than to fixed strings.
    const double milliseconds = std::chrono::duration<double, std::milli>(total).count();
    std::snprintf(expected, sizeof expected, " conv_ms=%.1f total_ms=%.1f\n", milliseconds,
                  milliseconds);
    const std::string line = Line(record);
    EXPECT_EQ(line.substr(line.find(" conv_ms=")), expected);
  }
}

}  // namespace
}  // namespace NImageHost
