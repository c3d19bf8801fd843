/*
 * Takes each word's figures in rounds that visit every word once before the next round starts,
 * keeps the median per word, and prints a markdown table comparing the words' medians pair by
 * pair.
 */
#include "bench/word_rows.h"

#include <algorithm>
#include <cstdio>

namespace NQuarvo::NBench {

std::optional<std::vector<double>> MedianPerWord(
    std::size_t words, int rounds, const std::function<double(std::size_t)>& measure) {
  std::vector<std::vector<double>> figures(words);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t word = 0; word < words; ++word) {
      const double figure = measure(word);
      // One failed measurement ends the whole run, discarding the rounds already taken.
      if (figure < 0) {
        return std::nullopt;
      }
      figures[word].push_back(figure);
    }
  }
  std::vector<double> medians;
  for (std::vector<double>& samples : figures) {
    std::sort(samples.begin(), samples.end());
    // The upper middle sample: index 3 of 7 rounds; with 2 rounds, the larger one.
    medians.push_back(samples[samples.size() / 2]);
  }
  return medians;
}

void PrintHitCostByWord(const std::string& measurement, const std::string& casePrefix,
                        const std::vector<std::string>& words, const std::vector<double>& medians) {
  std::printf(
      "| measurement | case | Quarvo | baseline | baseline figure | ratio |\n"
      "|---|---|---|---|---|---|\n");
  // Indices into words and medians, so both need three: word 1 against 0, 2 against 0, 2 against
  // 1; 30 ns over 20 ns prints 1.50x.
  const std::size_t pairs[][2] = {{1, 0}, {2, 0}, {2, 1}};
  for (const auto& pair : pairs) {
    std::printf("| %s | %sMemoryFull %s | %.1f ns | MemoryFull %s | %.1f ns | %.2fx |\n",
                measurement.c_str(), casePrefix.c_str(), words[pair[0]].c_str(), medians[pair[0]],
                words[pair[1]].c_str(), medians[pair[1]], medians[pair[0]] / medians[pair[1]]);
  }
}

}  // namespace NQuarvo::NBench
