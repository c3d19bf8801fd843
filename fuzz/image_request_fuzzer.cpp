// Fuzzes the image server's request parser: the input is a request target.
// Whatever it accepts must keep the parser's own promises: a path relative
// to the root with no empty, "." or ".." segment, no NUL or backslash, valid
// UTF-8; numbers and colours in range; and a normalised form that parses back to the
// same request, so that one cache key never stands for two images.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imagehost/requests/image_request.h"
#include "platform/utf8_decoder.h"

namespace {

using NImageHost::SImageRequest;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool SidesInRange(const std::optional<int>& side, int high) {
  return !side || (*side >= 1 && *side <= high);
}

bool Same(const SImageRequest& a, const SImageRequest& b) {
  return a.path == b.path && a.format == b.format && a.width == b.width && a.height == b.height &&
         a.quality == b.quality && a.background == b.background;
}

void CheckPath(const std::string& path) {
  Check(!path.empty() && path.front() != '/');
  Check(path.find('\0') == std::string::npos && path.find('\\') == std::string::npos);
  Check(NQuarvo::NPlatform::Utf8ToUtf16(path).has_value());
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment(path.data() + start, end - start);
    Check(!segment.empty() && segment != "." && segment != "..");
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const NImageHost::SParsedRequest parsed = NImageHost::ParseImageRequest(target);
  if (!parsed.key) {
    Check(!parsed.error.empty());
    return 0;
  }
  const SImageRequest& request = parsed.key->image;
  CheckPath(request.path);
  Check(SidesInRange(request.width, NImageHost::kMaxRequestedSide));
  Check(SidesInRange(request.height, NImageHost::kMaxRequestedSide));
  Check(SidesInRange(request.quality, 100));
  Check(!request.format || !NImageHost::FormatName(*request.format).empty());
  // A background is held only where it can change the result.
  Check(!request.background ||
        (*request.background <= 0xFFFFFF && *request.background != NImageHost::kDefaultBackground));

  const std::string normalised = NImageHost::NormalisedRequest(request);
  const NImageHost::SParsedRequest again = NImageHost::ParseImageRequest("/" + normalised);
  Check(again.key.has_value() && Same(again.key->image, request));
  Check(NImageHost::NormalisedRequest(again.key->image) == normalised);

  const std::u16string& key = parsed.key->text;
  Check(!key.empty() && NQuarvo::NPlatform::Utf8ToUtf16(normalised) == key);
  return 0;
}
