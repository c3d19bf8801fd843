/*
 * Collects Google Benchmark runs into per-benchmark figures and renders configured comparisons as
 * a Markdown table. CTableReporter hands each run to CResultsTable::Record before the usual
 * console output. Record keeps every repetition's time and throughput samples and re-takes their
 * median, while counters keep the latest value. RecordValue adds counters under any name, even one
 * with no run. Markdown walks m_comparisons, formats each side through Cell and divides subject by
 * baseline, showing failed or missing benchmarks as n/a.
 */
#include "bench/results_table.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace NQuarvo::NBench {
namespace {

// The middle sample; the mean of the two middle ones for an even count.
double Median(std::vector<double> samples) {
  // Record always pushes a sample before calling, so samples is never empty here.
  std::sort(samples.begin(), samples.end());
  const std::size_t middle = samples.size() / 2;
  // Example: {3, 1, 2, 4} sorts to 1, 2, 3, 4, middle is 2, and the result is (2 + 3) / 2 = 2.5.
  return samples.size() % 2 != 0 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

double ToNanoseconds(double value, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return value;
    case benchmark::kMicrosecond:
      return value * 1e3;
    case benchmark::kMillisecond:
      return value * 1e6;
    case benchmark::kSecond:
      return value * 1e9;
  }
  // Only reached for a unit outside the four cases, whose value is then returned unchanged.
  return value;
}

// Prefixes join the suffix directly: 2.5e9 with "ops/s" prints "2.50 Gops/s", and 12,345 prints
// "12.3 kops/s", while values below 10,000 keep plain units.
std::string Format(double value, const char* suffix) {
  char text[64];
  if (value >= 1e9) {
    std::snprintf(text, sizeof(text), "%.2f G%s", value / 1e9, suffix);
  } else if (value >= 1e6) {
    std::snprintf(text, sizeof(text), "%.2f M%s", value / 1e6, suffix);
  } else if (value >= 1e4) {
    std::snprintf(text, sizeof(text), "%.1f k%s", value / 1e3, suffix);
  } else {
    std::snprintf(text, sizeof(text), "%.1f %s", value, suffix);
  }
  return text;
}

// 25,000 ns prints "25.0 us", and 999,999 ns prints "1000.0 us" because milliseconds start only at
// 1e6.
std::string FormatTime(double nanoseconds) {
  char text[64];
  if (nanoseconds >= 1e6) {
    std::snprintf(text, sizeof(text), "%.2f ms", nanoseconds / 1e6);
  } else if (nanoseconds >= 1e4) {
    std::snprintf(text, sizeof(text), "%.1f us", nanoseconds / 1e3);
  } else {
    std::snprintf(text, sizeof(text), "%.0f ns", nanoseconds);
  }
  return text;
}

}  // namespace

double CResultsTable::PerEntry(const SFigures& figures) {
  const auto entries = figures.counters.find("entries");
  // A missing or non-positive entries counter gives 0, which Cell shows as n/a and Markdown treats
  // as no ratio.
  if (entries == figures.counters.end() || entries->second <= 0) {
    return 0;
  }
  return figures.nanosecondsPerOp / entries->second;
}

void CResultsTable::Record(const benchmark::BenchmarkReporter::Run& run) {
  // Aggregate rows such as mean or median are skipped so that they do not enter the samples.
  if (run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration) {
    return;
  }
  // Keyed by run_name.function_name alone, so runs sharing that name pool their samples.
  SFigures& figures = m_figures[run.run_name.function_name];
  // Once any repetition errors, the entry stays failed and Find hides it.
  figures.failed = figures.failed || run.error_occurred;
  figures.nanosecondsSamples.push_back(ToNanoseconds(run.GetAdjustedRealTime(), run.time_unit));
  figures.nanosecondsPerOp = Median(figures.nanosecondsSamples);
  for (const auto& [name, counter] : run.counters) {
    // A later run overwrites counters of the same name.
    figures.counters[name] = counter.value;
  }
  const auto items = run.counters.find("items_per_second");
  // Without items_per_second, opsPerSecond keeps whatever value it already had.
  if (items != run.counters.end()) {
    figures.opsSamples.push_back(items->second.value);
    figures.opsPerSecond = Median(figures.opsSamples);
  }
}

void CResultsTable::RecordValue(const std::string& name, const std::string& counter, double value) {
  // Creates the entry if absent and leaves its failed flag as it was.
  m_figures[name].counters[counter] = value;
}

const CResultsTable::SFigures* CResultsTable::Find(const std::string& name) const {
  const auto found = m_figures.find(name);
  // Failed entries count as absent, so every figure and ratio for them shows n/a.
  if (found == m_figures.end() || found->second.failed) {
    return nullptr;
  }
  return &found->second;
}

std::string CResultsTable::Cell(const SComparison& comparison, const std::string& name) const {
  const SFigures* figures = Find(name);
  if (figures == nullptr) {
    return "n/a";
  }
  switch (comparison.figure) {
    case EFigure::kTimePerOp:
      return FormatTime(figures->nanosecondsPerOp);
    case EFigure::kThroughput:
      return Format(figures->opsPerSecond, "ops/s");
    case EFigure::kTimePerEntry: {
      const double perEntry = PerEntry(*figures);
      if (perEntry <= 0) {
        return "n/a";
      }
      char text[32];
      std::snprintf(text, sizeof(text), "%.1f ns", perEntry);
      return text;
    }
    case EFigure::kCounter: {
      const auto found = figures->counters.find(comparison.counter);
      if (found == figures->counters.end()) {
        return "n/a";
      }
      char text[64];
      // The comparison's own unit label follows the value.
      std::snprintf(text, sizeof(text), "%.1f %s", found->second, comparison.unit.c_str());
      return text;
    }
  }
  // Every enumerator returns inside the switch, so this only catches an out-of-range value.
  return "n/a";
}

std::string CResultsTable::Markdown(const std::string& heading) const {
  std::ostringstream out;
  out << heading << "\n\n";
  out << "| measurement | case | Quarvo | baseline | baseline figure | ratio |\n";
  out << "|---|---|---|---|---|---|\n";
  for (const SComparison& comparison : m_comparisons) {
    std::string ratio = "n/a";
    const SFigures* subject = Find(comparison.subject);
    const SFigures* baseline = Find(comparison.baseline);
    if (subject != nullptr && baseline != nullptr) {
      double top = 0;
      double bottom = 0;
      switch (comparison.figure) {
        case EFigure::kTimePerOp:
          top = subject->nanosecondsPerOp;
          bottom = baseline->nanosecondsPerOp;
          break;
        case EFigure::kThroughput:
          top = subject->opsPerSecond;
          bottom = baseline->opsPerSecond;
          break;
        case EFigure::kTimePerEntry:
          top = PerEntry(*subject);
          bottom = PerEntry(*baseline);
          break;
        case EFigure::kCounter: {
          const auto s = subject->counters.find(comparison.counter);
          const auto b = baseline->counters.find(comparison.counter);
          if (s != subject->counters.end() && b != baseline->counters.end()) {
            top = s->second;
            bottom = b->second;
          }
          break;
        }
      }
      // Guards the division: a counter missing on either side leaves bottom at 0, so the ratio
      // stays n/a; 120 over 80 prints "1.50x".
      if (bottom > 0) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.2fx", top / bottom);
        ratio = text;
      }
    }
    // Each cell repeats the Find lookup, so a side that is missing shows n/a even when the other
    // side has a figure.
    out << "| " << comparison.measurement << " | " << comparison.caseName << " | "
        << Cell(comparison, comparison.subject) << " | " << comparison.baselineLabel << " | "
        << Cell(comparison, comparison.baseline) << " | " << ratio << " |\n";
  }
  return out.str();
}

void CTableReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    m_table.Record(run);
  }
  // Recording first, then forwarding, leaves the console output unchanged.
  ConsoleReporter::ReportRuns(runs);
}

}  // namespace NQuarvo::NBench
