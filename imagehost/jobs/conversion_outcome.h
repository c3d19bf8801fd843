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
#include "imagehost/workers/result_mapping.h"

namespace NImageHost {

struct SConversionOutcome {
  bool refused = false;  // never run: the conversion queue was full
  // Not finished (past the time bound, a source that kept changing, the
  // server stopping): a 503 with Retry-After and message.
  bool retryLater = false;
  EConversionError error = EConversionError::kNone;
  std::string message;  // for the client when error is set or retryLater
  // The encoded bytes' owner: a conversion worker's result mapping, or the
  // stream of a conversion in this process.
  CResultMapping mapping;
  std::chrono::steady_clock::duration took{};  // the conversion's own time, for the log
  CMemoryStream stream;
  const std::uint8_t* data = nullptr;  // into mapping or stream
  std::size_t size = 0;

  // A read-only stream of its own over the encoded bytes; it never frees
  // them.
  CMemoryStream OpenReader() const;
};

}  // namespace NImageHost
