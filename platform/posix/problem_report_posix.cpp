// ReportProblem on POSIX systems: a line on the standard error stream,
// which a service's manager (systemd's journal, for imagehost) keeps.
#include <errno.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/utf8_encoder.h"

namespace NQuarvo::NPlatform {

namespace {

// line with each unpaired surrogate (a path can hold one) as U+FFFD, so that
// it always has a UTF-8 form.
std::u16string Encodable(const std::basic_string<WCHAR>& line) {
  std::u16string units(line.begin(), line.end());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (high || low) {
      units[i] = 0xFFFD;
    }
  }
  return units;
}

}  // namespace

void ReportProblem(const std::basic_string<WCHAR>& line) {
  std::string text = "Quarvo: ";
  EncodeUtf8(Encodable(line), [&text](char byte) { text.push_back(byte); });
  text.push_back('\n');
  // A single write where the stream takes it whole, so that lines written
  // by threads at once don't interleave.
  const char* at = text.data();
  std::size_t left = text.size();
  while (left != 0) {
    const ssize_t written = write(STDERR_FILENO, at, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    at += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace NQuarvo::NPlatform
