/*
 * Decides, from the target's bytes alone, whether an image request may go on to be parsed, and
 * with what target. CheckAccess first checks the signature when a signer is set, unless the
 * request is a bare unsigned preset that the rules allow, and then drops the signature. It then
 * looks for a preset: with none, the request passes unchanged, or is refused under presetsOnly. A
 * named preset must stand alone and exist in the map, and it is replaced by the path plus its
 * expansion. Refuse gives a 403 that carries a counted refusal, and BadRequest gives a 400 with
 * refusal kNone.
 */
#include "imagehost/requests/request_access.h"

#include "imagehost/preset_name.h"

#include "imagehost/requests/url_signer.h"

namespace NImageHost {
namespace http = boost::beast::http;

namespace {

// Compared against the start of the query only, so a preset counts as bare or standing alone only
// when it is the first parameter.
constexpr std::string_view kPresetPrefix = "preset=";

// A 403 that records why, so that the router can count it per reason; allowed stays false from the
// default.
SAccessDecision Refuse(EAccessRefusal refusal, std::string message) {
  SAccessDecision decision;
  decision.status = http::status::forbidden;
  decision.refusal = refusal;
  decision.message = std::move(message);
  return decision;
}

// A 400 for a fault in the request itself; refusal stays kNone, so it is answered but not counted
// as an access refusal.
SAccessDecision BadRequest(std::string message) {
  SAccessDecision decision;
  decision.status = http::status::bad_request;
  decision.message = std::move(message);
  return decision;
}

// Called only with what Verify returned; the three values that fall through all get the mismatch
// text.
std::string SignatureMessage(EAccessRefusal refusal) {
  switch (refusal) {
    case EAccessRefusal::kSignatureMissing:
      return "this server serves signed URLs only, and this one carries no signature";
    case EAccessRefusal::kSignatureMalformed:
      return "the signature is not the length of one";
    case EAccessRefusal::kSignatureMisplaced:
      return "the signature must be the last parameter, s, and come once";
    case EAccessRefusal::kSignatureWrong:
    case EAccessRefusal::kNotAPreset:
    case EAccessRefusal::kNone:
      break;
  }
  return "the signature does not match this URL";
}

// Whether a query names a preset: any parameter called "preset".
bool NamesPreset(std::string_view query) {
  // Checks each '&'-separated parameter's name up to its '='. "width=5&preset=thumb" is true at
  // the second parameter, and a bare "preset" with no '=' also counts. An empty query is one empty
  // parameter, so the result is false.
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    if (parameter.substr(0, parameter.find('=')) == "preset") {
      return true;
    }
    if (amp == std::string_view::npos) {
      return false;
    }
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

SAccessDecision CheckAccess(const SAccessRules& rules, std::string_view target) {
  std::string_view unsignedTarget = target;
  if (rules.signer != nullptr) {
    // SplitSignature needs no key. Its refusal is read below to tell a target with no "s" at all
    // from one with a bad one.
    const SSignatureSplit split = SplitSignature(target);
    const std::size_t question = target.find('?');
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    // A bare preset costs no more than one of the conversions the site
    // publishes, so it may go unsigned where the site allows it.
    const bool barePreset = split.refusal == EAccessRefusal::kSignatureMissing &&
                            rules.unsignedPresets &&
                            query.substr(0, kPresetPrefix.size()) == kPresetPrefix &&
                            query.find('&') == std::string_view::npos;
    // Bare means no "s" anywhere, a query that begins "preset=", and no '&'. "/a.png?preset=thumb"
    // skips Verify and keeps its whole target. "/a.png?preset=thumb&width=5" is verified and
    // refused as missing.
    if (!barePreset) {
      const EAccessRefusal refusal = rules.signer->Verify(split);
      if (refusal != EAccessRefusal::kNone) {
        return Refuse(refusal, SignatureMessage(refusal));
      }
      // From here on the "&s=..." is gone, so neither the preset checks nor the parser see it.
      unsignedTarget = split.signedPart;
    }
  }

  // Split again, on the target without its signature.
  const std::size_t question = unsignedTarget.find('?');
  const std::string_view path = unsignedTarget.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : unsignedTarget.substr(question + 1);
  SAccessDecision decision;
  if (!NamesPreset(query)) {
    // Under presetsOnly this holds even for a correctly signed target, as it is checked after
    // verification.
    if (rules.presetsOnly) {
      return Refuse(EAccessRefusal::kNotAPreset,
                    "this server serves its presets only: ask with ?preset=NAME");
    }
    decision.allowed = true;
    decision.target = std::string(unsignedTarget);
    return decision;
  }
  // "width=5&preset=thumb" and "preset=thumb&width=5" both end here with 400, as does "preset"
  // without '='.
  if (query.substr(0, kPresetPrefix.size()) != kPresetPrefix ||
      query.find('&') != std::string_view::npos) {
    return BadRequest("a preset stands alone: it can't be combined with other parameters");
  }
  // Everything after "preset=", taken as received with no decoding. It may be empty, and the map's
  // std::less<> lets find take the string_view as it is.
  const std::string_view name = query.substr(kPresetPrefix.size());
  const std::string* expansion = nullptr;
  if (rules.presets != nullptr) {
    const auto found = rules.presets->find(name);
    expansion = found == rules.presets->end() ? nullptr : &found->second;
  }
  if (expansion == nullptr) {
    // The name is echoed only when IsPresetName accepts it. "%3Cb%3E" is shown as "(not a preset
    // name)".
    const std::string shown = IsPresetName(name) ? std::string(name) : "(not a preset name)";
    return BadRequest("no preset named '" + shown + "' on this server");
  }
  decision.allowed = true;
  // Rebuilt from the path, so "/a.png?preset=thumb" becomes "/a.png?format=webp&width=320". An
  // empty expansion gives the bare "/a.png".
  decision.target = std::string(path);
  if (!expansion->empty()) {
    decision.target += '?';
    decision.target += *expansion;
  }
  return decision;
}

}  // namespace NImageHost
