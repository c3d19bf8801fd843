/*
 * Decides the format=auto answer by splitting the Accept header at commas into media ranges and
 * judging each one with Verdict against a single exact type name. Accepts returns false at the
 * first range that refuses the type, with a zero or malformed q. Otherwise it returns true if any
 * range named the type. ChooseAutoFormat tries image/avif and then hands over to
 * ChooseAutoFormatWithoutAvif, which tries image/webp. All the work is done on string_view slices
 * of the caller's header, so nothing is copied.
 */
#include "imagehost/requests/accept_header.h"

#include <cstddef>

namespace NImageHost {
namespace {

constexpr std::string_view kWhitespace = " \t";

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhitespace);
  // An empty or all-blank text returns an empty view here: find_last_not_of would also give npos,
  // and the length arithmetic below would not hold.
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Lowers ASCII letters only, by adding 32. Every other byte is compared exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Whether a q-value ("0", "0.5", "1.000"; at most three decimals) is above
// zero; false for a malformed one.
bool PositiveQuality(std::string_view value) {
  if (value.empty() || (value[0] != '0' && value[0] != '1')) {
    return false;
  }
  bool positive = value[0] == '1';
  if (value.size() == 1) {
    return positive;
  }
  if (value[1] != '.' || value.size() > 5) {
    return false;
  }
  for (const char digit : value.substr(2)) {
    // After a leading '1' only zeros may follow, so "1.000" passes and "1.5" is malformed and
    // refuses. A value such as "0.0000" fails the size check above.
    if (digit < '0' || digit > '9' || (value[0] == '1' && digit != '0')) {
      return false;
    }
    positive = positive || digit != '0';
  }
  return positive;
}

// What one media range ("image/webp;q=0.8") says of type: -1 nothing (another
// type), 0 refused, 1 accepted.
int Verdict(std::string_view range, std::string_view type) {
  const std::size_t semicolon = range.find(';');
  if (!EqualsIgnoringCase(Trimmed(range.substr(0, semicolon)), type)) {
    return -1;
  }
  std::string_view parameters =
      semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon + 1);
  while (!parameters.empty()) {
    const std::size_t next = parameters.find(';');
    const std::string_view parameter = Trimmed(parameters.substr(0, next));
    parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        EqualsIgnoringCase(Trimmed(parameter.substr(0, equals)), "q")) {
      // The first q parameter decides, and later ones in the same range are never read. Once the
      // type name has matched, the result is 0 or 1, never -1.
      return PositiveQuality(Trimmed(parameter.substr(equals + 1))) ? 1 : 0;
    }
  }
  return 1;
}

bool Accepts(std::string_view accept, std::string_view type) {
  bool accepted = false;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    const int verdict = Verdict(accept.substr(0, comma), type);
    // A refusal anywhere wins over any listing before or after it, so "image/avif, image/avif;q=0"
    // gives false.
    if (verdict == 0) {
      return false;
    }
    accepted = accepted || verdict == 1;
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
  }
  return accepted;
}

}  // namespace

EImageFormat ChooseAutoFormat(std::string_view accept) {
  if (Accepts(accept, "image/avif")) {
    return EImageFormat::kAvif;
  }
  return ChooseAutoFormatWithoutAvif(accept);
}

EImageFormat ChooseAutoFormatWithoutAvif(std::string_view accept) {
  if (Accepts(accept, "image/webp")) {
    return EImageFormat::kWebp;
  }
  return EImageFormat::kAuto;
}

}  // namespace NImageHost
