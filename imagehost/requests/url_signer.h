// CUrlSigner: signs request targets and checks their signatures.
//
// A signed target ends in a last query parameter "s": the base64url text,
// without padding, of HMAC-SHA256(key, the target exactly as sent up to
// the "?s=" or "&s=" that starts the parameter). Nothing is decoded or
// normalised before the check: the bytes signed are the bytes received, so
// no two spellings of a target share a signature. Signatures are compared
// in constant time against each key's, so that a guess learns nothing from
// how long its refusal took.
//
// Immutable once made: any thread may use it at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagehost/access_refusal.h"
#include "imagehost/requests/url_key_file.h"

namespace NImageHost {

// Where a target's signature lies.
struct SSignatureSplit {
  EAccessRefusal refusal = EAccessRefusal::kNone;  // missing or misplaced, else none
  std::string_view signedPart;                     // the bytes the signature covers
  std::string_view signature;                      // the value of "s"
};

// Finds the signature of a target: "s" must be the last query parameter
// and the only one of its name. No key is needed for this.
SSignatureSplit SplitSignature(std::string_view target);

class CUrlSigner {
 public:
  // keys: signing key first; none may be empty. Null, with error set, if
  // the library can't make the MAC.
  static std::unique_ptr<CUrlSigner> Make(std::vector<CSecretBytes> keys, std::string* error);
  ~CUrlSigner();
  CUrlSigner(const CUrlSigner&) = delete;
  CUrlSigner& operator=(const CUrlSigner&) = delete;

  // The target with its signature by the first key appended.
  std::string Sign(std::string_view target) const;

  // kNone if some key signed split.signedPart with split.signature.
  EAccessRefusal Verify(const SSignatureSplit& split) const;

  // The signature text for target under key index (base64url, 43 chars).
  std::string SignatureOf(std::string_view target, std::size_t key) const;

 private:
  struct SState;
  explicit CUrlSigner(std::unique_ptr<SState> state);

  std::unique_ptr<SState> m_state;
};

// base64url of bytes, without padding.
std::string Base64Url(const unsigned char* bytes, std::size_t size);

}  // namespace NImageHost
