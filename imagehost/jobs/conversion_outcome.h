// SConversionOutcome: what one conversion made, shared by every request
// that waited for it.
//
// Immutable once made, so that loop threads read it together; each reader
// opens its own stream over the bytes, since a stream has a position.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "imagehost/imaging/image_conversion.h"

namespace NImageHost {

struct SConversionOutcome {
  bool refused = false;  // never run: the conversion queue was full
  EConversionError error = EConversionError::kNone;
  std::string message;                         // for the client when error is set
  std::chrono::steady_clock::duration took{};  // the conversion's own time, for the log
  CMemoryStream stream;                        // owns the encoded bytes
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  // A read-only stream of its own over the encoded bytes; it never frees
  // them.
  CMemoryStream OpenReader() const;
};

}  // namespace NImageHost
