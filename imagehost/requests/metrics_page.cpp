/*
 * Builds the /metrics page as one string in Prometheus text form. MetricsText creates a
 * CExposition and passes it through the sections in a fixed order: request counts, conversions,
 * connections and the start-up facts. Only when the module gave its figures does it add the
 * module's cache section and its snapshot section. Each section announces a family through Family
 * and then adds that family's samples, so a family's samples always follow its HELP and TYPE
 * lines. The finished text is moved out once, with Take.
 */
#include "imagehost/requests/metrics_page.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "imagehost/module_host/module_library.h"
#include "imagehost/requests/access_log.h"

namespace NImageHost {
namespace {

// The module reports times as a count of these units, and dividing by this turns them into
// seconds: 25000000 becomes 2.5 and 1234 becomes 0.0001234.
constexpr double kFileTimeUnitsPerSecond = 1e7;

// A sample value: integers as they are, others in their shortest exact
// form, with the format's spellings of the infinities and NaN.
std::string Number(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  // std::to_chars with no format or precision writes the shortest text that reads back as the same
  // double, so 30.0 prints as 30 and 0.005 stays 0.005.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  return std::string(text, result.ptr);
}

// Collects the page in one buffer that is only ever appended to, so the output order is the call
// order. A caller must call Family before that family's samples, and must announce each family
// only once.
class CExposition {
 public:
  // Starts a metric family: its HELP and TYPE lines.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    // Name, type and help are appended as given, with no escaping, so none of them may hold a
    // newline. The imagehost_ prefix is added here and in Sample, so callers pass bare names.
    m_text += "# HELP imagehost_";
    m_text += name;
    m_text += ' ';
    m_text += help;
    m_text += "\n# TYPE imagehost_";
    m_text += name;
    m_text += ' ';
    m_text += type;
    m_text += '\n';
  }

  // One sample; labels is empty or the inside of the braces, already quoted.
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    // An empty labels value writes no braces at all, which is how the unlabelled samples from
    // Single come out as a plain name and value.
    m_text += "imagehost_";
    m_text += name;
    if (!labels.empty()) {
      m_text += '{';
      m_text += labels;
      m_text += '}';
    }
    m_text += ' ';
    m_text += value;
    m_text += '\n';
  }
  // The integer overloads let counters be passed as they are. A plain int would be ambiguous
  // between the two integer overloads, which is why callers below wrap values in std::int64_t.
  void Sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    Sample(name, labels, std::to_string(value));
  }
  void Sample(std::string_view name, std::string_view labels, std::int64_t value) {
    Sample(name, labels, std::to_string(value));
  }

  // A family of one unlabelled sample.
  template <typename T>
  void Single(std::string_view name, std::string_view type, std::string_view help, T value) {
    // T picks the Sample overload: a std::string from Number goes to the string_view one, and
    // integer types go to their own.
    Family(name, type, help);
    Sample(name, {}, value);
  }

  // Moves the buffer out, so call it once, at the end; a moved-from std::string is left with
  // unspecified contents.
  std::string Take() { return std::move(m_text); }

 private:
  std::string m_text;
};

void Requests(const SCounterSnapshot& counters, CExposition& out) {
  out.Family("http_requests_total", "counter", "Requests answered, by HTTP status code.");
  // The index is the status code itself, so requestsByStatus[404] counts 404 answers. Zero counts
  // are skipped, so a code such as 500 has no line until it is first answered.
  for (unsigned status = 0; status < kStatusSlots; ++status) {
    const std::uint64_t count = counters.requestsByStatus[status];
    if (count == 0) {
      continue;
    }
    // Slot 0 holds statuses outside 100..599, which the server never sends.
    const std::string code = status == 0 ? "other" : std::to_string(status);
    out.Sample("http_requests_total", "code=\"" + code + "\"", count);
  }

  out.Family("cache_requests_total", "counter",
             "Requests by how the module took part: hit (answered from its cache), stored "
             "(converted and cached), miss (converted, not cached), off (no module), none (no "
             "conversion asked for).");
  // Every outcome is written even at zero, so these series exist before the first request. The
  // label comes from CacheOutcomeName for each enumerator's index.
  for (std::size_t outcome = 0; outcome < kCacheOutcomes; ++outcome) {
    const std::string_view name = CacheOutcomeName(static_cast<ECacheOutcome>(outcome));
    out.Sample("cache_requests_total", "outcome=\"" + std::string(name) + "\"",
               counters.requestsByCache[outcome]);
  }

  out.Single("response_body_bytes_total", "counter", "Response body bytes sent.",
             counters.bodyBytesSent);
  out.Family("requests_refused_total", "counter",
             "Image requests refused with 403 before any lookup: a signature missing, "
             "malformed, misplaced or wrong, or no preset named where only presets are served.");
  // requestsRefused is indexed by position in kCountedAccessRefusals, not by the enum's value, and
  // samples follow that list's order.
  for (std::size_t reason = 0; reason < kCountedAccessRefusals.size(); ++reason) {
    out.Sample("requests_refused_total",
               "reason=\"" + std::string(AccessRefusalName(kCountedAccessRefusals[reason])) + "\"",
               counters.requestsRefused[reason]);
  }
}

void Conversions(const SCounterSnapshot& counters, CExposition& out) {
  out.Single("conversions_total", "counter", "Sources decoded and encoded.", counters.conversions);

  out.Family("conversion_duration_seconds", "histogram", "Time one conversion took.");
  // The snapshot holds per-bucket counts, and this running sum makes each le bucket count
  // everything at or below its bound. With buckets of 1, 0 and 2 and then 4 in the last slot, the
  // lines read 1, 1, 3, …, 3 and then 7 for +Inf.
  std::uint64_t cumulative = 0;
  for (std::size_t bucket = 0; bucket < counters.conversionBuckets.size(); ++bucket) {
    cumulative += counters.conversionBuckets[bucket];
    // The final slot has no bound in kConversionSecondsBuckets, so it is written as +Inf.
    const std::string bound = bucket < kConversionSecondsBuckets.size()
                                  ? Number(kConversionSecondsBuckets[bucket])
                                  : std::string("+Inf");
    out.Sample("conversion_duration_seconds_bucket", "le=\"" + bound + "\"", cumulative);
  }
  out.Sample("conversion_duration_seconds_sum", {}, Number(counters.conversionSecondsSum));
  // The count is the +Inf bucket's, so that the two always agree.
  out.Sample("conversion_duration_seconds_count", {}, cumulative);

  out.Single("conversions_shared_total", "counter",
             "Requests answered from a conversion another request had started.",
             counters.conversionsShared);
  out.Single("conversions_refused_total", "counter",
             "Requests refused with 503 because the conversion queue was full.",
             counters.conversionsRefused);
  out.Family("worker_failures_total", "counter",
             "Conversion workers that crashed, passed the time bound, reached the memory bound "
             "or made a forbidden system call; each was replaced.");
  // As with refusals, workerFailures is indexed by position in kCountedWorkerFailures.
  for (std::size_t cause = 0; cause < kCountedWorkerFailures.size(); ++cause) {
    out.Sample("worker_failures_total",
               "cause=\"" + std::string(WorkerFailureName(kCountedWorkerFailures[cause])) + "\"",
               counters.workerFailures[cause]);
  }
  out.Single("sources_opened_total", "counter", "Source files opened under the root.",
             counters.sourcesOpened);
  out.Single("conversions_running", "gauge", "Conversions running now.",
             counters.conversionsRunning);
  out.Single("requests_waiting_for_conversion", "gauge",
             "Requests queued for a conversion or waiting on a running one.",
             counters.requestsWaitingForConversion);
}

void Connections(const SCounterSnapshot& counters, CExposition& out) {
  out.Single("connections_accepted_total", "counter", "Connections accepted.",
             counters.connectionsAccepted);
  out.Family("connections_dropped_total", "counter",
             "Connections the server closed on a client: slow (below the minimum rate or past "
             "the total time).");
  // Slow is the only reason counted, but it is written with a reason label like the other labelled
  // families.
  out.Sample("connections_dropped_total", "reason=\"slow\"", counters.connectionsDroppedSlow);
  out.Single("output_refusals_total", "counter",
             "Responses not started because they would pass a bound on queued response bytes "
             "(answered 503 instead).",
             counters.responsesRefusedForOutput);
  out.Single("connections_open", "gauge", "Connections open now.", counters.connectionsOpen);
  out.Single("output_queued_bytes", "gauge", "Response bytes queued and not yet written.",
             counters.outputBytesQueued);
}

void Static(const SMetricsInfo& info, CExposition& out) {
  out.Single("module_loaded", "gauge",
             "1 if a module runs the conversions, 0 if the server runs without one.",
             std::int64_t{info.moduleLoaded ? 1 : 0});
  // The result is 1 only when a module is loaded and it also accepted its settings, so a true
  // loadedAnswer with no module still gives 0.
  out.Single("module_loaded_result", "gauge",
             "What the module's Loaded returned: 1 its settings are in force, 0 they were "
             "refused (or no module).",
             std::int64_t{info.moduleLoaded && info.loadedAnswer ? 1 : 0});
  // threads is unsigned, and the cast selects the int64 overload.
  out.Single("threads", "gauge", "Threads serving connections.",
             std::int64_t{static_cast<std::int64_t>(info.threads)});
  out.Single("start_time_seconds", "gauge", "When the server started, in seconds since the epoch.",
             Number(info.startTimeSeconds));
}

// Called only when the module gave figures. The fields up to expired are always written, while the
// two time fields are first checked against kQuarvoFieldUnknown and dropped when they still hold
// it.
void Module(const QuarvoCacheStatistics& module, CExposition& out) {
  out.Single("module_cache_entries", "gauge", "Images in the module's cache.", module.entries);
  out.Single("module_cache_bytes", "gauge", "Bytes of the images in the module's cache.",
             module.bytesInUse);
  out.Single("module_cache_budget_bytes", "gauge", "The module's memory budget.", module.memoryMax);
  out.Single("module_cache_hits_total", "counter",
             "Module lookups that found an image made from the source time asked for.",
             module.hits);
  out.Single("module_cache_misses_total", "counter", "Module lookups that found nothing usable.",
             module.misses);
  out.Family("module_cache_inserts_total", "counter",
             "Images offered to the module's cache, by result.");
  out.Sample("module_cache_inserts_total", "result=\"added\"", module.insertsAdded);
  out.Sample("module_cache_inserts_total", "result=\"replaced\"", module.insertsReplaced);
  out.Sample("module_cache_inserts_total", "result=\"full\"", module.insertsFull);
  out.Sample("module_cache_inserts_total", "result=\"replaced_full\"", module.insertsReplacedFull);
  out.Sample("module_cache_inserts_total", "result=\"busy\"", module.insertsBusy);
  out.Single("module_cache_evictions_total", "counter",
             "Idle images removed to make room for new ones.", module.evictions);
  out.Single("module_cache_expired_total", "counter",
             "Images removed by the module's release thread.", module.expired);
  // A module of the first version leaves these as the host set them.
  if (module.timeSaved != kQuarvoFieldUnknown) {
    // timeSaved is in the module's time units, and the division gives seconds as a double before
    // formatting.
    out.Single("module_cache_time_saved_seconds_total", "counter",
               "Conversion time the module's hits saved: the measured cost of each image "
               "answered.",
               Number(static_cast<double>(module.timeSaved) / kFileTimeUnitsPerSecond));
  }
  if (module.storedCost != kQuarvoFieldUnknown) {
    out.Single("module_cache_stored_cost_seconds", "gauge",
               "Conversion time the images in the module's cache cost to make.",
               Number(static_cast<double>(module.storedCost) / kFileTimeUnitsPerSecond));
  }
}

// The third version's figures, each left out when the module left it.
void Snapshots(const QuarvoCacheStatistics& module, std::optional<double> ageSeconds,
               CExposition& out) {
  // Each field is compared on its own, so a module may fill some of these and leave others marked,
  // and only the filled ones appear.
  if (module.restoredEntries != kQuarvoFieldUnknown) {
    out.Single("module_cache_restored_entries", "gauge",
               "Images the module brought back from its snapshot file when it started.",
               module.restoredEntries);
  }
  if (module.restoredBytes != kQuarvoFieldUnknown) {
    out.Single("module_cache_restored_bytes", "gauge",
               "Bytes of the images the module brought back from its snapshot file.",
               module.restoredBytes);
  }
  if (module.snapshotsWritten != kQuarvoFieldUnknown) {
    out.Single("module_cache_snapshots_written_total", "counter",
               "Snapshots of the cache the module wrote whole.", module.snapshotsWritten);
  }
  if (module.snapshotsFailed != kQuarvoFieldUnknown) {
    out.Single("module_cache_snapshots_failed_total", "counter",
               "Snapshots the module failed to write, leaving the earlier file as it was.",
               module.snapshotsFailed);
  }
  // The age arrives as a separate argument rather than a module field; an empty optional means no
  // age line at all.
  if (ageSeconds) {
    out.Single("module_cache_snapshot_age_seconds", "gauge",
               "Seconds since the module last wrote a snapshot (to within a second); absent "
               "until it has written one.",
               Number(*ageSeconds));
  }
}

}  // namespace

// With a null module, both module sections are skipped and snapshotAgeSeconds is ignored.
std::string MetricsText(const SCounterSnapshot& counters, const SMetricsInfo& info,
                        const QuarvoCacheStatistics* module,
                        std::optional<double> snapshotAgeSeconds) {
  CExposition out;
  Requests(counters, out);
  Conversions(counters, out);
  Connections(counters, out);
  Static(info, out);
  if (module != nullptr) {
    Module(*module, out);
    Snapshots(*module, snapshotAgeSeconds, out);
  }
  return out.Take();
}

}  // namespace NImageHost
