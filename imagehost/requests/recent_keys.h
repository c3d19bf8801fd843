// CRecentKeys: the keys of the image targets one thread parsed lately, so
// that a popular image's target is parsed once per thread rather than once
// per request.
//
// Parsing a target is a pure function of its text, so a key kept here is
// the key ParseImageRequest would make again. The table is direct-mapped by
// the target's hash with a fixed number of slots: a target that lands on a
// taken slot replaces what was there, and only targets up to kMaxKeptTarget
// bytes are kept (a longer one's key is held in a spare slot until the next
// Parse), so its memory is bounded whatever clients send. Only targets that
// parse are kept; a refused one is parsed again each time. Keys are handed
// out where they lie, so that a hit copies no key.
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

  // The key ParseImageRequest(target) makes, valid until the next Parse on
  // this table; null for a target it refuses, with *error set to why.
  const SRequestKey* Parse(std::string_view target, std::string* error);

 private:
  struct SSlot {
    std::string target;  // empty: unused
    SRequestKey key;
  };

  std::array<SSlot, kSlots> m_slots;
  SRequestKey m_spare;  // the last key too long to keep
};

}  // namespace NImageHost
