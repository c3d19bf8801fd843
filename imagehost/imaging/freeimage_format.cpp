/*
 * Maps a format to FreeImage's number through its answer-format entry, and gives FIF_UNKNOWN where
 * another writer encodes it.
 */
#include "imagehost/imaging/freeimage_format.h"

#include "imagehost/imaging/answer_formats.h"

namespace NImageHost {

FREE_IMAGE_FORMAT ToFreeImage(EImageFormat format) {
  const SAnswerFormat& answer = AnswerFormat(format);
  return answer.writer == EAnswerWriter::kFreeImage
             ? static_cast<FREE_IMAGE_FORMAT>(answer.freeImageFormat)
             : FIF_UNKNOWN;
}

}  // namespace NImageHost
