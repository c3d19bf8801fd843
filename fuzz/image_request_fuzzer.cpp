// Fuzzes the image server's request parser: the input is a request target.
// Whatever it accepts must keep the parser's own promises: a path relative
// to the root with no empty, "." or ".." segment, no NUL or backslash, valid
// UTF-8; every value in range; a request normalising leaves as it is; and a
// normalised form that parses back to the same request, field for field,
// both as a target and as a conversion worker reads its query, so that one
// cache key never stands for two images.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imagehost/imaging/request_normalisation.h"
#include "imagehost/imaging/request_parameters.h"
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

bool DecimalInRange(std::int32_t value, std::int32_t low, std::int32_t high) {
  return value >= low && value <= high;
}

bool CropEdgeInRange(const NImageHost::SCropEdge& edge) {
  return edge.value >= 0 && edge.value <= (edge.fraction ? NImageHost::kDecimalOne : 1000000);
}

bool CropInRange(const NImageHost::SCropRegion& crop) {
  const auto spanFits = [](const NImageHost::SCropEdge& origin,
                           const NImageHost::SCropEdge& length) {
    return CropEdgeInRange(origin) && CropEdgeInRange(length) && length.value > 0 &&
           (!origin.fraction || !length.fraction ||
            origin.value + length.value <= NImageHost::kDecimalOne);
  };
  return spanFits(crop.x, crop.width) && spanFits(crop.y, crop.height);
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
  // A background is held only where it can change the result: a white one
  // only as a pad's canvas.
  Check(!request.background || (*request.background <= 0xFFFFFF &&
                                (*request.background != NImageHost::kDefaultBackground ||
                                 request.fit == NImageHost::EFit::kPad)));
  Check(!request.fit || (request.width && request.height));
  Check(DecimalInRange(request.focusX, 0, NImageHost::kDecimalOne) &&
        DecimalInRange(request.focusY, 0, NImageHost::kDecimalOne));
  Check(!request.crop || CropInRange(*request.crop));
  Check(!request.trim || (*request.trim >= 0 && *request.trim <= 255));
  Check(request.rotate == 0 || request.rotate == 90 || request.rotate == 180 ||
        request.rotate == 270);
  Check(request.blur == 0 || DecimalInRange(request.blur, 3000, 100 * NImageHost::kDecimalOne));
  Check(request.sharpen == 0 ||
        DecimalInRange(request.sharpen, 3000, 10 * NImageHost::kDecimalOne));
  SImageRequest renormalised = request;
  NImageHost::NormaliseRequest(&renormalised);
  Check(renormalised == request);

  const std::string normalised = NImageHost::NormalisedRequest(request);
  const NImageHost::SParsedRequest again = NImageHost::ParseImageRequest("/" + normalised);
  Check(again.key.has_value() && again.key->image == request);
  Check(NImageHost::NormalisedRequest(again.key->image) == normalised);
  // The query as a conversion worker reads it.
  std::string error;
  const std::string query = NImageHost::NormalisedQuery(request);
  std::optional<SImageRequest> worker = NImageHost::ParseNormalisedQuery(query, &error);
  Check(worker.has_value());
  worker->path = request.path;
  Check(*worker == request && NImageHost::NormalisedQuery(*worker) == query);

  const std::u16string& key = parsed.key->text;
  Check(!key.empty() && NQuarvo::NPlatform::Utf8ToUtf16(normalised) == key);
  return 0;
}
