// The "2e hit cost by word" rows, which the store's own figures
// (quarvo-store-rows) and the module file's (quarvo-dll-replay) print
// alike: each word measured in rounds taken in turns, so that the machine's
// load falls on all of them alike, and each pair of words compared by the
// median of its rounds.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace NQuarvo::NBench {

// The median per word of rounds rounds of measure(word); none if a
// measurement failed (gave a negative figure).
std::optional<std::vector<double>> MedianPerWord(std::size_t words, int rounds,
                                                 const std::function<double(std::size_t)>& measure);

// The table, for the words Refuse, EvictLeastRecent and EvictLeastValuable
// in that order: each later word against each earlier one. A row reads
// "| measurement | casePrefix MemoryFull word | ... |".
void PrintHitCostByWord(const std::string& measurement, const std::string& casePrefix,
                        const std::vector<std::string>& words, const std::vector<double>& medians);

}  // namespace NQuarvo::NBench
