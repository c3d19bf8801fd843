/*
 * Turns an origin-form request target into a request key. The path is percent-decoded and checked
 * segment by segment, each query pair is decoded and handed to CParameterReader, and the finished
 * request gives the key's text through NormalisedRequest. The raw path and query are kept beside
 * the parsed image so that the module sees them as sent. PercentDecode and PercentEncode hold the
 * escape rules used here and for links.
 */
#include "imagehost/requests/image_request.h"

#include <algorithm>

#include "imagehost/imaging/request_normalisation.h"
#include "imagehost/imaging/request_parameters.h"
#include "imagehost/requests/hex_digit.h"
#include "platform/utf8_decoder.h"

namespace NImageHost {
using NQuarvo::NPlatform::Utf8ToUtf16;

namespace {

// Decoding comes before the segment checks, so an escaped '/', '.' or backslash is judged as the
// character it stands for.
std::optional<std::string> CheckedPath(std::string_view encoded, std::string* error) {
  const std::optional<std::string> path = PercentDecode(encoded);
  if (!path) {
    *error = "the path has a bad percent escape";
    return std::nullopt;
  }
  // Malformed UTF-8 is refused, so that two different paths never become
  // one cache key.
  if (!NQuarvo::NPlatform::DecodeUtf8(*path, [](char16_t) {})) {
    *error = "the path is not valid UTF-8";
    return std::nullopt;
  }
  if (path->empty()) {
    *error = "no image path given";
    return std::nullopt;
  }
  std::size_t start = 0;
  // Walks the segments between slashes, and the loop runs once more after the last '/'. A trailing
  // slash therefore yields an empty final segment and is refused: "a/b/" gives "a", "b" and "". A
  // leading '/' in the decoded path, from "%2F", gives an empty first segment.
  while (start <= path->size()) {
    const std::size_t end = std::min(path->find('/', start), path->size());
    const std::string_view segment(path->data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      *error = "the path must name a file under the root, without empty, '.' or '..' parts";
      return std::nullopt;
    }
    if (segment.find('\0') != std::string_view::npos ||
        segment.find('\\') != std::string_view::npos) {
      *error = "the path holds a NUL or a backslash";
      return std::nullopt;
    }
    start = end + 1;
  }
  return path;
}

// The module's key text for request. The path was checked to be UTF-8; a
// key all in ASCII, as most are, is widened byte by byte.
std::u16string KeyText(const SImageRequest& request) {
  const std::string text = NormalisedRequest(request);
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::u16string(text.begin(), text.end());
  }
  return Utf8ToUtf16(text).value_or(std::u16string());
}

}  // namespace

SParsedRequest ParseImageRequest(std::string_view target) {
  SParsedRequest parsed;
  if (target.empty() || target.front() != '/') {
    parsed.error = "the request target must be a path starting with '/'";
    return parsed;
  }
  // Only the first '?' splits path from query, and it is found before decoding, so an escaped
  // "%3F" stays part of the path.
  const std::size_t question = target.find('?');
  const std::string_view rawPath = target.substr(0, question);
  const std::string_view rawQuery =
      question == target.npos ? std::string_view() : target.substr(question + 1);
  const std::string_view encodedPath = rawPath.substr(1);
  std::string_view query = rawQuery;

  std::optional<std::string> path = CheckedPath(encodedPath, &parsed.error);
  if (!path) {
    return parsed;
  }

  CParameterReader reader;
  // Pairs split on '&', and empty pairs, as in "?&width=5&&", are skipped. Only the value is
  // percent-decoded: the name goes to the reader as sent, and a pair with no '=' gets an empty
  // value.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::optional<std::string> value =
        PercentDecode(equals == pair.npos ? std::string_view() : pair.substr(equals + 1));
    if (!value) {
      parsed.error = "parameter '" + std::string(name) + "' has a bad percent escape";
      return parsed;
    }
    // The first parameter the reader refuses ends parsing, with the reader's message in
    // parsed.error and no key.
    if (!reader.Read(name, *value, &parsed.error)) {
      return parsed;
    }
  }
  std::optional<SImageRequest> request = reader.Finish(&parsed.error);
  if (!request) {
    return parsed;
  }
  // The image carries the decoded path, while the key keeps rawPath with its leading '/' and
  // rawQuery undecoded.
  request->path = std::move(*path);
  SRequestKey& key = parsed.key.emplace();
  key.path = std::string(rawPath);
  key.query = std::string(rawQuery);
  key.text = KeyText(*request);
  key.image = std::move(*request);
  return parsed;
}

SRequestKey WithFormat(SRequestKey key, EImageFormat format) {
  key.image.format = format;
  // The background's relevance follows the format; for the formats kAuto
  // resolves to, all keeping transparency as kAuto does, nothing changes.
  NormaliseRequest(&key.image);
  key.text = KeyText(key.image);
  return key;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      // The run up to the next escape, in one append.
      const std::size_t escape = std::min(text.find('%', i), text.size());
      decoded.append(text.data() + i, escape - i);
      i = escape - 1;
      continue;
    }
    // An escape needs two more characters: "%4" at the end gives none, as does "%2." because '.'
    // is no hex digit.
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = HexDigitValue(text[i + 1]);
    const int low = HexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // Any byte may come out, NUL and '/' included, and CheckedPath judges those after decoding;
    // '+' is left as it is.
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only letters, digits and "-._~" pass. Every other byte, '/' included, becomes %XX in upper
    // case: a space becomes "%20", and the bytes C3 A9 become "%C3%A9".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

}  // namespace NImageHost
