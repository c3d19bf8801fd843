// Whether an image request may be served at all, decided from its target's
// bytes alone, before anything is decoded, looked up or opened: a refused
// request costs what a 404 costs and learns nothing about the files.
//
// With a signer every target needs a valid signature (url_signer.h),
// except a bare preset ("?preset=NAME") when unsigned presets are allowed.
// A preset is then written out into its parameters, so that it and the
// same parameters written by hand are one request and one cache entry.
// With presets only, a request that names no preset is refused.
#pragma once

#include <boost/beast/http/status.hpp>
#include <functional>
#include <map>
#include <ostream>  // before Beast, whose string_view prints to it
#include <string>
#include <string_view>

#include "imagehost/access_refusal.h"

namespace NImageHost {

class CUrlSigner;

// Preset names and the query each stands for ("format=webp&width=320").
using PresetMap = std::map<std::string, std::string, std::less<>>;

struct SAccessRules {
  const CUrlSigner* signer = nullptr;  // null: no signature asked for
  const PresetMap* presets = nullptr;  // null: none
  bool unsignedPresets = false;
  bool presetsOnly = false;
};

struct SAccessDecision {
  bool allowed = false;
  // Refused: the answer, and the reason counted (kNone for a plain error
  // in the request, such as an unknown preset).
  boost::beast::http::status status = boost::beast::http::status::forbidden;
  std::string message;
  EAccessRefusal refusal = EAccessRefusal::kNone;
  // Allowed: the target to parse, without its signature and with a preset
  // written out.
  std::string target;
};

// target: origin-form, as received.
SAccessDecision CheckAccess(const SAccessRules& rules, std::string_view target);

}  // namespace NImageHost
