/*
 * Parses the sign command's arguments, reads the URL key file and signs the target with a
 * CUrlSigner made from its keys. Each check returns at its first failure with error set and
 * signedTarget empty.
 */
#include "imagehost/sign_command.h"

#include "imagehost/requests/url_key_file.h"
#include "imagehost/requests/url_signer.h"

namespace NImageHost {

SSignResult RunSignCommand(const std::vector<std::string>& arguments) {
  SSignResult result;
  std::string keyFile;
  std::string target;
  // A key-file flag with nothing after it falls through to the usage error, as does a second
  // target; a repeated flag keeps the last file named.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--url-key-file" && i + 1 < arguments.size()) {
      keyFile = arguments[++i];
    } else if (target.empty() && !arguments[i].empty() && arguments[i].front() == '/') {
      target = arguments[i];
    } else {
      result.error =
          "usage: imagehost sign --url-key-file FILE TARGET (TARGET as it will be "
          "sent, starting with '/')";
      return result;
    }
  }
  if (keyFile.empty() || target.empty()) {
    result.error =
        "usage: imagehost sign --url-key-file FILE TARGET (TARGET as it will be "
        "sent, starting with '/')";
    return result;
  }
  // Only a target for which SplitSignature reports kSignatureMissing goes on, so a link that
  // already carries s is not signed again.
  if (SplitSignature(target).refusal != EAccessRefusal::kSignatureMissing) {
    result.error = "the target already has a parameter s; sign it without one";
    return result;
  }
  auto keys = ReadUrlKeyFile(keyFile, &result.error);
  if (!keys) {
    return result;
  }
  const auto signer = CUrlSigner::Make(std::move(*keys), &result.error);
  if (!signer) {
    return result;
  }
  result.signedTarget = signer->Sign(target);
  if (result.signedTarget.empty()) {
    result.error = "the crypto library could not compute the signature";
  }
  return result;
}

}  // namespace NImageHost
