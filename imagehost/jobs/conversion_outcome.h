// SConversionOutcome: what one conversion made, shared by every request
// that waited for it.
//
// Immutable once made, so that loop threads read it together; each reader
// opens its own stream over the bytes, since a stream has a position.
#pragma once

#include <chrono>
#include <string>

#include "imagehost/imaging/image_conversion.h"
#include "imagehost/jobs/encoded_image.h"

namespace NImageHost {

enum class EOutcomeState {
  kImage,    // converted: image holds the encoded bytes
  kFailed,   // the source can't be converted: error and message say why
  kRefused,  // never run: the conversion queue was full
  // Not finished (past the time bound, a source that kept changing, the
  // server stopping): a 503 with Retry-After and message.
  kRetryLater,
};

struct SConversionOutcome {
  // Every maker of an outcome sets it.
  EOutcomeState state = EOutcomeState::kFailed;
  EConversionError error = EConversionError::kNone;  // kFailed: why
  std::string message;                               // for the client when kFailed or kRetryLater
  std::chrono::steady_clock::duration took{};        // the conversion's own time, for the log
  CEncodedImage image;                               // kImage: the encoded bytes

  // A read-only stream of its own over the encoded bytes; it never frees
  // them.
  CMemoryStream OpenReader() const;
};

}  // namespace NImageHost
