// "imagehost sign --url-key-file FILE TARGET": prints TARGET signed by the
// file's first key, for templates and scripts that write image links.
#pragma once

#include <string>
#include <vector>

namespace NImageHost {

inline constexpr const char* kSignCommand = "sign";

// arguments: what follows "sign". The signed target, or an error for the
// user (then signedTarget is left empty).
struct SSignResult {
  std::string signedTarget;
  std::string error;
};

SSignResult RunSignCommand(const std::vector<std::string>& arguments);

}  // namespace NImageHost
