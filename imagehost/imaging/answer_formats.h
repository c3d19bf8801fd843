// The formats an answer can be in, each declared once: its name in a
// request, its MIME type, how its bytes begin, what it can carry and who
// writes it. The request parser, the conversion, the check of a worker's
// result and the MIME type of a cached answer all read this one table, so
// that adding a format touches this table and its encoder.
//
// Thread-safe: the table is constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imagehost/imaging/conversion_request.h"

namespace NImageHost {

enum class EAnswerWriter {
  kFreeImage,  // FreeImage's encoder for freeImageFormat
  kAvif,       // libavif (avif_encoder.h)
  kInfo,       // the info answer (info_answer.h): no picture at all
  kChosen,     // format=auto: one of the others, chosen per request
};

struct SAnswerFormat {
  EImageFormat format;
  std::string_view name;      // the request's value: "png", "jpeg", ...
  std::string_view mimeType;  // empty for kChosen
  // True if an answer's bytes begin as this format's do.
  bool (*startsAs)(const std::uint8_t* data, std::size_t size);
  // Keeps an alpha channel or a transparent entry, so that nothing is laid
  // onto a background.
  bool keepsTransparency;
  EAnswerWriter writer;
  int freeImageFormat;  // FREE_IMAGE_FORMAT for kFreeImage; -1 otherwise
};

const SAnswerFormat& AnswerFormat(EImageFormat format);

// The format of a request's value; null for a name not known.
const SAnswerFormat* AnswerFormatNamed(std::string_view name);

// The format whose writer is not FreeImage's that data begins as (AVIF, the
// info answer); null for any other. FreeImage's own probe tells the rest.
const SAnswerFormat* NonFreeImageAnswerOf(const std::uint8_t* data, std::size_t size);

}  // namespace NImageHost
