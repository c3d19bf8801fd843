// CResultsTable: the comparisons one run makes, and the Markdown table of
// their figures.
//
// Each benchmark registers its subject and its baseline under names of its
// own; the table pairs them up by those names once the run is over. Used from
// the main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace NQuarvo::NBench {

enum class EFigure {
  // Nanoseconds of wall time per iteration; the ratio is subject over
  // baseline, so above 1 means slower than the baseline.
  kTimePerOp,
  // Operations per second over all threads; the ratio is subject over
  // baseline, so below 1 means less throughput than the baseline.
  kThroughput,
  // kTimePerOp divided by the run's counter "entries": the cost of one
  // entry of a pass over many.
  kTimePerEntry,
  // A value the benchmark computed itself (the counter named by the row);
  // the ratio is subject over baseline.
  kCounter,
};

struct SComparison {
  std::string measurement;  // "1 hit path", ...
  std::string caseName;     // "10 keys", ...
  std::string subject;      // benchmark names
  std::string baseline;
  std::string baselineLabel;  // "floor", "LevelDB", ...
  EFigure figure;
  std::string counter;  // for kCounter
  std::string unit;     // for kCounter
};

class CResultsTable {
 public:
  void Add(SComparison comparison) { m_comparisons.push_back(std::move(comparison)); }
  void Record(const benchmark::BenchmarkReporter::Run& run);
  // A finding that is not a benchmark run (the memory figures).
  void RecordValue(const std::string& name, const std::string& counter, double value);

  std::string Markdown(const std::string& heading) const;

 private:
  // With repetitions, the medians of the repeated runs: on a shared machine
  // one run of a pair can land in a slow moment that the other missed.
  struct SFigures {
    std::vector<double> nanosecondsSamples;
    std::vector<double> opsSamples;
    double nanosecondsPerOp = 0;
    double opsPerSecond = 0;
    std::map<std::string, double> counters;
    bool failed = false;
  };
  static double PerEntry(const SFigures& figures);
  std::string Cell(const SComparison& comparison, const std::string& name) const;
  const SFigures* Find(const std::string& name) const;

  std::vector<SComparison> m_comparisons;
  std::map<std::string, SFigures> m_figures;
};

// A console reporter that also hands every run to the table.
class CTableReporter : public benchmark::ConsoleReporter {
 public:
  explicit CTableReporter(CResultsTable& table) : m_table(table) {}
  void ReportRuns(const std::vector<Run>& runs) override;

 private:
  CResultsTable& m_table;
};

}  // namespace NQuarvo::NBench
