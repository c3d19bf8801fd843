/*
 * Sets up FreeImage once per process, then can switch off for good each plugin that is neither an
 * allowed source nor used by one of the six formats the server writes.
 */
#include "imagehost/imaging/freeimage_setup.h"

#include <FreeImage.h>
#include <tiffio.h>

#include <mutex>

#include "imagehost/imaging/freeimage_format.h"
#include "imagehost/imaging/library_messages.h"

namespace NImageHost {

void InitialiseFreeImage() {
  static std::once_flag once;
  std::call_once(once, [] {
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(&RecordFreeImageMessage);
    // FreeImage leaves libtiff's own handlers, which print on stderr, in
    // place; these are process-wide, so they are set once, after it.
    TIFFSetWarningHandler(&RecordTiffWarning);
    TIFFSetErrorHandler(&RecordTiffError);
    // Clearing the Ext handlers leaves the two plain handlers set just above as libtiff's only
    // sink for its messages.
    TIFFSetWarningHandlerExt(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
  });
}

void DisableOtherSourceFormats(const CSourceFormats& allowed) {
  InitialiseFreeImage();
  constexpr EImageFormat kWritten[] = {EImageFormat::kPng,  EImageFormat::kJpeg,
                                       EImageFormat::kGif,  EImageFormat::kBmp,
                                       EImageFormat::kTiff, EImageFormat::kWebp};
  const int count = FreeImage_GetFIFCount();
  for (int index = 0; index < count; ++index) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(index);
    // A plugin is kept if the allowed set names its index or any written format maps to it;
    // FIF_UNKNOWN, which is -1, matches no index.
    bool keep = allowed.Allows(index);
    for (const EImageFormat written : kWritten) {
      keep = keep || ToFreeImage(written) == format;
    }
    if (!keep) {
      FreeImage_SetPluginEnabled(format, FALSE);
    }
  }
}

}  // namespace NImageHost
