// Fuzzes the check made on a target before anything is looked up: its
// signature and its preset. The first byte picks the rules (a key, unsigned
// presets, presets only); the rest is the target. The check must never let
// through an unsigned or badly signed target where a key is set (a bare
// preset aside, where allowed), must accept what the signer itself signed,
// and must refuse that signature once a byte of the target changes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imagehost/requests/request_access.h"
#include "imagehost/requests/url_key_file.h"
#include "imagehost/requests/url_signer.h"

namespace {

using namespace NImageHost;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

const CUrlSigner& Signer() {
  static const std::unique_ptr<CUrlSigner> signer = [] {
    std::string error;
    auto keys =
        ParseUrlKeys(std::string(64, 'a') + "\n" + std::string(64, 'b') + "\n", "fuzz", &error);
    return CUrlSigner::Make(std::move(*keys), &error);
  }();
  return *signer;
}

const PresetMap kPresets = {{"thumb", "format=webp&width=320"}, {"plain", ""}};

bool IsBarePreset(std::string_view target) {
  const std::size_t question = target.find('?');
  return question != std::string_view::npos && target.substr(question + 1, 7) == "preset=" &&
         target.find('&', question) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  SAccessRules rules;
  rules.signer = (data[0] & 1) != 0 ? &Signer() : nullptr;
  rules.presets = &kPresets;
  rules.unsignedPresets = (data[0] & 2) != 0;
  rules.presetsOnly = (data[0] & 4) != 0;
  const std::string target(reinterpret_cast<const char*>(data + 1), size - 1);

  const SAccessDecision decision = CheckAccess(rules, target);
  if (!decision.allowed) {
    Check(!decision.message.empty() && decision.message.find('\n') == std::string::npos);
  } else {
    Check(decision.refusal == EAccessRefusal::kNone);
    // Only the query is ever rewritten.
    Check(decision.target.substr(0, decision.target.find('?')) ==
          target.substr(0, target.find('?')));
    if (rules.signer != nullptr && !(rules.unsignedPresets && IsBarePreset(target))) {
      Check(rules.signer->Verify(SplitSignature(target)) == EAccessRefusal::kNone);
    }
  }

  // What the signer signs passes the signature check; a changed byte fails it.
  if (rules.signer != nullptr &&
      SplitSignature(target).refusal == EAccessRefusal::kSignatureMissing) {
    const std::string signedTarget = rules.signer->Sign(target);
    const SAccessDecision signedDecision = CheckAccess(rules, signedTarget);
    Check(signedDecision.allowed || signedDecision.refusal == EAccessRefusal::kNotAPreset ||
          (signedDecision.refusal == EAccessRefusal::kNone &&
           signedDecision.status == boost::beast::http::status::bad_request));
    if (!target.empty()) {
      std::string changed = signedTarget;
      changed[target.size() / 2] ^= 0x20;
      const SSignatureSplit split = SplitSignature(changed);
      Check(split.refusal != EAccessRefusal::kNone ||
            rules.signer->Verify(split) != EAccessRefusal::kNone);
    }
  }
  return 0;
}
