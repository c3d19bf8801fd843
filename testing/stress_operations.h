// How many conversions the stress tests run by default on each build: a few
// million natively, fewer where the build runs them slower (the sanitizers,
// Wine). QUARVO_STRESS_OPERATIONS in the environment overrides it.
#pragma once

#include <cstdint>

namespace NQuarvo::NTesting {

#if defined(QUARVO_SANITIZE_thread)
constexpr std::uint64_t kDefaultStressOperations = 1000000;
#elif defined(QUARVO_SANITIZE_address)
constexpr std::uint64_t kDefaultStressOperations = 500000;
#elif defined(_WIN32)
constexpr std::uint64_t kDefaultStressOperations = 500000;
#else
constexpr std::uint64_t kDefaultStressOperations = 2000000;
#endif

}  // namespace NQuarvo::NTesting
