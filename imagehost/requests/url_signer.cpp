#include "imagehost/requests/url_signer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace NImageHost {
namespace {

constexpr std::size_t kMacBytes = 32;
// base64url of kMacBytes without padding.
constexpr std::size_t kSignatureChars = (kMacBytes * 8 + 5) / 6;

struct SMacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct SMacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacPtr = std::unique_ptr<EVP_MAC, SMacFree>;
using MacContextPtr = std::unique_ptr<EVP_MAC_CTX, SMacContextFree>;

// The query parameter's name: up to its '='.
std::string_view ParameterName(std::string_view parameter) {
  return parameter.substr(0, parameter.find('='));
}

// Each signer made in this process gets a number of its own, never
// reused, so that a thread's copies of one signer's keyed contexts are never
// taken for another's (as an address could be, once the first is gone).
std::atomic<std::uint64_t> g_signerCount{0};

// The calling thread's copies of one signer's keyed contexts. Copying a
// context takes locks inside the library that every thread contends for,
// so each thread copies once per signer and re-initialises its copy, with
// the key already in it, for each signature.
struct SThreadContexts {
  std::uint64_t signer = 0;
  std::vector<MacContextPtr> keyed;
};

}  // namespace

// One MAC context per key, keyed once and then only read: threads sign
// with copies of their own.
struct CUrlSigner::SState {
  MacPtr mac;
  std::vector<MacContextPtr> keyed;
  std::uint64_t number = 0;
};

std::string Base64Url(const unsigned char* bytes, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  text.reserve((size * 8 + 5) / 6);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | bytes[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      text += kAlphabet[(bits >> held) & 0x3F];
    }
  }
  if (held > 0) {
    text += kAlphabet[(bits << (6 - held)) & 0x3F];
  }
  return text;
}

SSignatureSplit SplitSignature(std::string_view target) {
  SSignatureSplit split;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    split.refusal = EAccessRefusal::kSignatureMissing;
    return split;
  }
  const std::size_t lastStart = target.rfind('&');
  const std::size_t start =
      (lastStart == std::string_view::npos || lastStart < question ? question : lastStart);
  const std::string_view last = target.substr(start + 1);
  const bool lastIsSignature = ParameterName(last) == "s";
  // Any other parameter named "s" makes the signed part ambiguous.
  std::string_view rest = target.substr(question + 1, start - question - 1);
  bool otherSignature = false;
  while (start > question && !otherSignature) {
    const std::size_t amp = rest.find('&');
    otherSignature = ParameterName(rest.substr(0, amp)) == "s";
    if (amp == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(amp + 1);
  }
  if (otherSignature) {
    split.refusal = EAccessRefusal::kSignatureMisplaced;
    return split;
  }
  if (!lastIsSignature) {
    split.refusal = EAccessRefusal::kSignatureMissing;
    return split;
  }
  split.signedPart = target.substr(0, start);
  split.signature = last.size() > 2 ? last.substr(2) : std::string_view();
  return split;
}

std::unique_ptr<CUrlSigner> CUrlSigner::Make(std::vector<CSecretBytes> keys, std::string* error) {
  auto state = std::make_unique<SState>();
  state->mac.reset(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!state->mac) {
    *error = "the crypto library offers no HMAC";
    return nullptr;
  }
  char digest[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  for (const CSecretBytes& key : keys) {
    MacContextPtr context(EVP_MAC_CTX_new(state->mac.get()));
    if (!context || EVP_MAC_init(context.get(), key.Data(), key.Size(), parameters) != 1) {
      *error = "the crypto library can't key HMAC-SHA256";
      return nullptr;
    }
    state->keyed.push_back(std::move(context));
  }
  if (state->keyed.empty()) {
    *error = "no URL key given";
    return nullptr;
  }
  state->number = g_signerCount.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::unique_ptr<CUrlSigner>(new CUrlSigner(std::move(state)));
}

CUrlSigner::CUrlSigner(std::unique_ptr<SState> state) : m_state(std::move(state)) {}

CUrlSigner::~CUrlSigner() = default;

std::string CUrlSigner::SignatureOf(std::string_view target, std::size_t key) const {
  thread_local SThreadContexts contexts;
  if (contexts.signer != m_state->number) {
    contexts.keyed.clear();
    contexts.signer = m_state->number;
  }
  if (contexts.keyed.size() <= key) {
    contexts.keyed.resize(m_state->keyed.size());
  }
  MacContextPtr& copy = contexts.keyed[key];
  if (!copy) {
    copy.reset(EVP_MAC_CTX_dup(m_state->keyed[key].get()));
  }
  std::array<unsigned char, kMacBytes> mac{};
  std::size_t length = 0;
  EVP_MAC_CTX* context = copy.get();
  // A null key keeps the key the copy holds and starts a new MAC with it.
  if (context == nullptr || EVP_MAC_init(context, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(target.data()),
                     target.size()) != 1 ||
      EVP_MAC_final(context, mac.data(), &length, mac.size()) != 1 || length != kMacBytes) {
    // No signature matches an empty text, and none is made from it.
    return {};
  }
  return Base64Url(mac.data(), mac.size());
}

std::string CUrlSigner::Sign(std::string_view target) const {
  std::string signedTarget(target);
  signedTarget += target.find('?') == std::string_view::npos ? "?s=" : "&s=";
  const std::string signature = SignatureOf(target, 0);
  return signature.empty() ? std::string() : signedTarget + signature;
}

EAccessRefusal CUrlSigner::Verify(const SSignatureSplit& split) const {
  if (split.refusal != EAccessRefusal::kNone) {
    return split.refusal;
  }
  // The length and alphabet of a signature are no secret.
  if (split.signature.size() != kSignatureChars) {
    return EAccessRefusal::kSignatureMalformed;
  }
  bool matched = false;
  for (std::size_t key = 0; key < m_state->keyed.size(); ++key) {
    const std::string expected = SignatureOf(split.signedPart, key);
    // Every key is tried, so that the time taken doesn't say which matched.
    matched |= expected.size() == kSignatureChars &&
               CRYPTO_memcmp(expected.data(), split.signature.data(), kSignatureChars) == 0;
  }
  return matched ? EAccessRefusal::kNone : EAccessRefusal::kSignatureWrong;
}

}  // namespace NImageHost
