/*
 * Tests the /metrics text by building pages from hand-set counters and module figures and checking
 * them line by line. Lines splits a page into lines, and HasLine looks for an exact whole line, so
 * each expectation pins a sample's name, labels and value together. The cases cover the cumulative
 * histogram, which series appear at zero, the two module-load gauges, the module's optional fields
 * and the order of HELP, TYPE and samples.
 */
#include "imagehost/requests/metrics_page.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "imagehost/module_host/module_library.h"

namespace NImageHost {
namespace {

// getline drops each newline and yields no empty entry after the page's final one, so a page
// ending in a newline splits into just its lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The match is exact, so an expected line ending in 1 does not match a line ending in 10.
bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& each : Lines(text)) {
    if (each == line) {
      return true;
    }
  }
  return false;
}

// The buckets hold 1, 0 and 2, then nothing until 4 in the last slot. The running sums give 1 at
// 0.005, 1 at 0.01, and 3 at 0.025 and at every bound up to 30, then 7 at +Inf, which the count
// repeats.
TEST(MetricsPageTest, HistogramBucketsAreCumulativeAndCountMatchesInf) {
  SCounterSnapshot counters;
  counters.conversionBuckets[0] = 1;   // <= 0.005
  counters.conversionBuckets[2] = 2;   // <= 0.025
  counters.conversionBuckets[12] = 4;  // above the last bound
  counters.conversionSecondsSum = 0.5;
  const std::string text = MetricsText(counters, {});
  for (const char* line : {
           "# TYPE imagehost_conversion_duration_seconds histogram",
           "imagehost_conversion_duration_seconds_bucket{le=\"0.005\"} 1",
           "imagehost_conversion_duration_seconds_bucket{le=\"0.01\"} 1",
           "imagehost_conversion_duration_seconds_bucket{le=\"0.025\"} 3",
           "imagehost_conversion_duration_seconds_bucket{le=\"30\"} 3",
           "imagehost_conversion_duration_seconds_bucket{le=\"+Inf\"} 7",
           "imagehost_conversion_duration_seconds_sum 0.5",
           "imagehost_conversion_duration_seconds_count 7",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }
}

// Three codes are set, including slot 0, which prints as other. Miss and none are zero yet must
// appear, while code 500, also zero, must be absent.
TEST(MetricsPageTest, StatusCodesAppearOnceSeenAndFixedLabelsAlways) {
  SCounterSnapshot counters;
  counters.requestsByStatus[200] = 5;
  counters.requestsByStatus[404] = 1;
  counters.requestsByStatus[0] = 2;
  counters.requestsByCache[static_cast<std::size_t>(ECacheOutcome::kHit)] = 4;
  counters.connectionsDroppedSlow = 3;
  const std::string text = MetricsText(counters, {});
  for (const char* line : {
           "imagehost_http_requests_total{code=\"200\"} 5",
           "imagehost_http_requests_total{code=\"404\"} 1",
           "imagehost_http_requests_total{code=\"other\"} 2",
           "imagehost_cache_requests_total{outcome=\"hit\"} 4",
           "imagehost_cache_requests_total{outcome=\"miss\"} 0",
           "imagehost_cache_requests_total{outcome=\"none\"} 0",
           "imagehost_connections_dropped_total{reason=\"slow\"} 3",
           "imagehost_output_refusals_total 0",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("code=\"500\""), std::string::npos);
}

TEST(MetricsPageTest, ModuleLoadResult) {
  struct SCase {
    bool loaded;
    bool answer;
    const char* loadedLine;
    const char* resultLine;
  };
  // All four combinations are run: the result gauge is 1 only in the last, and the second case
  // shows that loadedAnswer alone is not enough.
  for (const SCase& c : {
           SCase{false, false, "imagehost_module_loaded 0", "imagehost_module_loaded_result 0"},
           SCase{false, true, "imagehost_module_loaded 0", "imagehost_module_loaded_result 0"},
           SCase{true, false, "imagehost_module_loaded 1", "imagehost_module_loaded_result 0"},
           SCase{true, true, "imagehost_module_loaded 1", "imagehost_module_loaded_result 1"},
       }) {
    SMetricsInfo info;
    info.moduleLoaded = c.loaded;
    info.loadedAnswer = c.answer;
    const std::string text = MetricsText({}, info);
    EXPECT_TRUE(HasLine(text, c.loadedLine)) << c.loaded << c.answer;
    EXPECT_TRUE(HasLine(text, c.resultLine)) << c.loaded << c.answer;
  }
}

// The conversion time the module measured, in seconds; left out for a
// module of the first version, which leaves the host's markers in place.
TEST(MetricsPageTest, ModuleConversionTimes) {
  QuarvoCacheStatistics module{};
  module.timeSaved = 25000000;  // 2.5 s in 100-ns units
  module.storedCost = 1234;
  // storedCost of 1234 units divides to 0.0001234 seconds, which the shortest-form writer prints
  // exactly as expected.
  std::string text = MetricsText({}, {}, &module);
  EXPECT_TRUE(HasLine(text, "imagehost_module_cache_time_saved_seconds_total 2.5")) << text;
  EXPECT_TRUE(HasLine(text, "imagehost_module_cache_stored_cost_seconds 0.0001234")) << text;
  EXPECT_NE(text.find("# TYPE imagehost_module_cache_time_saved_seconds_total counter"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE imagehost_module_cache_stored_cost_seconds gauge"),
            std::string::npos);

  module.timeSaved = kQuarvoFieldUnknown;
  module.storedCost = kQuarvoFieldUnknown;
  text = MetricsText({}, {}, &module);
  EXPECT_EQ(text.find("time_saved"), std::string::npos);
  EXPECT_EQ(text.find("stored_cost"), std::string::npos);
  // entries still appears, which shows that only the marked fields drop out, not the whole module
  // section.
  EXPECT_TRUE(HasLine(text, "imagehost_module_cache_entries 0"));
}

// The third version's snapshot figures and the age the server dates: each
// present when known, left out when the module (or the watch) can't say.
TEST(MetricsPageTest, SnapshotFigures) {
  QuarvoCacheStatistics module{};
  module.restoredEntries = 120;
  module.restoredBytes = 3400000;
  module.snapshotsWritten = 7;
  module.snapshotsFailed = 1;
  // 12.5 is the age argument, not a module field, and it is printed as given.
  std::string text = MetricsText({}, {}, &module, 12.5);
  for (const char* line : {
           "imagehost_module_cache_restored_entries 120",
           "imagehost_module_cache_restored_bytes 3400000",
           "imagehost_module_cache_snapshots_written_total 7",
           "imagehost_module_cache_snapshots_failed_total 1",
           "imagehost_module_cache_snapshot_age_seconds 12.5",
           "# TYPE imagehost_module_cache_snapshots_written_total counter",
           "# TYPE imagehost_module_cache_snapshots_failed_total counter",
           "# TYPE imagehost_module_cache_snapshot_age_seconds gauge",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }

  // Before the first snapshot there is no age; a module of an earlier
  // version leaves every field as the host marked it.
  text = MetricsText({}, {}, &module);
  EXPECT_EQ(text.find("snapshot_age"), std::string::npos);
  EXPECT_TRUE(HasLine(text, "imagehost_module_cache_snapshots_written_total 7"));
  // Once every snapshot field is marked, no text containing snapshot may remain anywhere, HELP and
  // TYPE lines included.
  module.restoredEntries = module.restoredBytes = kQuarvoFieldUnknown;
  module.snapshotsWritten = module.snapshotsFailed = kQuarvoFieldUnknown;
  text = MetricsText({}, {}, &module);
  EXPECT_EQ(text.find("restored"), std::string::npos);
  EXPECT_EQ(text.find("snapshot"), std::string::npos);
  EXPECT_TRUE(HasLine(text, "imagehost_module_cache_entries 0"));
}

// Each family is announced once, HELP then TYPE, before its samples, and
// every sample belongs to the family announced last.
TEST(MetricsPageTest, FamiliesAreAnnouncedBeforeTheirSamples) {
  // One status is set so that http_requests_total has at least one sample to check against its
  // family.
  SCounterSnapshot counters;
  counters.requestsByStatus[200] = 1;
  const std::string text = MetricsText(counters, {});
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::string family;
  std::string type;
  std::vector<std::string> seen;
  for (const std::string& line : Lines(text)) {
    ASSERT_FALSE(line.empty());
    std::istringstream words(line);
    std::string first;
    std::string second;
    std::string third;
    words >> first >> second >> third;
    // The third word of a HELP line is the full family name. It must begin with imagehost_ and
    // must not have been announced before.
    if (first == "#" && second == "HELP") {
      family = third;
      type.clear();
      EXPECT_EQ(family.rfind("imagehost_", 0), 0u) << line;
      for (const std::string& earlier : seen) {
        EXPECT_NE(earlier, family) << "announced twice";
      }
      seen.push_back(family);
      continue;
    }
    if (first == "#") {
      ASSERT_EQ(second, "TYPE") << line;
      ASSERT_EQ(third, family) << line;
      words >> type;
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
      continue;
    }
    // A sample is checked against the last TYPE seen, with its name cut at the label brace.
    // Histogram samples must be the family name plus _bucket, _sum or _count, and any other sample
    // must match the family exactly.
    ASSERT_FALSE(type.empty()) << "sample before its TYPE: " << line;
    const std::string name = first.substr(0, first.find('{'));
    if (type == "histogram") {
      EXPECT_TRUE(name == family + "_bucket" || name == family + "_sum" ||
                  name == family + "_count")
          << line;
    } else {
      EXPECT_EQ(name, family) << line;
    }
    // Counter sample names must end in _total.
    if (type == "counter") {
      EXPECT_GT(name.size(), 6u);
      EXPECT_EQ(name.substr(name.size() - 6), "_total") << line;
    }
  }
}

}  // namespace
}  // namespace NImageHost
