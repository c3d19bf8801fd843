// Why a request was refused before anything was looked up for it: the
// reasons /metrics counts refusals by.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace NImageHost {

enum class EAccessRefusal {
  kNone,
  kSignatureMissing,    // a key is set and the target carries no signature
  kSignatureMalformed,  // "s" is not the size of a signature (cut short, say)
  kSignatureMisplaced,  // "s" is not the last parameter, or comes twice
  kSignatureWrong,      // no key gives this signature for this target
  kNotAPreset,          // --presets-only, and the request names no preset
};

// The refusals /metrics counts, by their label.
inline constexpr std::array<EAccessRefusal, 5> kCountedAccessRefusals = {
    EAccessRefusal::kSignatureMissing, EAccessRefusal::kSignatureMalformed,
    EAccessRefusal::kSignatureMisplaced, EAccessRefusal::kSignatureWrong,
    EAccessRefusal::kNotAPreset};

// A counted refusal's place in kCountedAccessRefusals.
constexpr std::size_t AccessRefusalSlot(EAccessRefusal refusal) {
  return static_cast<std::size_t>(refusal) - 1;
}
static_assert(AccessRefusalSlot(kCountedAccessRefusals.back()) + 1 ==
              kCountedAccessRefusals.size());

inline std::string_view AccessRefusalName(EAccessRefusal refusal) {
  switch (refusal) {
    case EAccessRefusal::kNone:
      return "none";
    case EAccessRefusal::kSignatureMissing:
      return "signature_missing";
    case EAccessRefusal::kSignatureMalformed:
      return "signature_malformed";
    case EAccessRefusal::kSignatureMisplaced:
      return "signature_misplaced";
    case EAccessRefusal::kSignatureWrong:
      return "signature_wrong";
    case EAccessRefusal::kNotAPreset:
      return "not_a_preset";
  }
  return "none";
}

}  // namespace NImageHost
