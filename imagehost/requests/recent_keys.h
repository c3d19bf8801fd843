// CRecentKeys: the keys of the image targets one thread parsed lately, so
// that a popular image's target is parsed once per thread rather than once
// per request.
//
// Parsing a target is a pure function of its text, so a key kept here is
// the key ParseImageRequest would make again. The table is direct-mapped by
// the target's hash with a fixed number of slots: a target that lands on a
// taken slot replaces what was there, and only targets up to kMaxKeptTarget
// bytes are kept, so its memory is bounded whatever clients send. Only
// targets that parse are kept; a refused one is parsed again each time.
//
// Not thread-safe: each thread has its own (ForThisThread).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "imagehost/requests/image_request.h"

namespace NImageHost {

class CRecentKeys {
 public:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kMaxKeptTarget = 512;

  CRecentKeys() = default;
  CRecentKeys(const CRecentKeys&) = delete;
  CRecentKeys& operator=(const CRecentKeys&) = delete;

  static CRecentKeys& ForThisThread();

  // What ParseImageRequest(target) gives.
  SParsedRequest Parse(std::string_view target);

 private:
  struct SSlot {
    std::string target;  // empty: unused
    SRequestKey key;
  };

  std::array<SSlot, kSlots> m_slots;
};

}  // namespace NImageHost
