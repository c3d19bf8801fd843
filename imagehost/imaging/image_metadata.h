// The metadata a converted image leaves with. By default only the colour
// profile, so that colours stay right: EXIF (with GPS), XMP, IPTC and
// comments say where and with what a photograph was taken, and are most of a
// small thumbnail's bytes. Kept on request, with the EXIF orientation reset
// where the decoder has already turned the pixels upright.
#pragma once

#include <FreeImage.h>

#include <vector>

#include "imagehost/imaging/freeimage_bitmap.h"

namespace NImageHost {

class CImageMetadata {
 public:
  // Copies what decoded carries (all of it only if keep), so that decoded
  // can be released before the result is made; headerProfile stands in for
  // a profile decoded has lost. orientationApplied: the pixels were turned
  // by their EXIF orientation.
  CImageMetadata(FIBITMAP* decoded, const std::vector<BYTE>& headerProfile, bool keep,
                 bool orientationApplied);

  // Leaves on bitmap the colour profile, if it describes bitmap's colours
  // (an RGB profile on colour pixels, a grey one on grey), and with keep
  // everything else that was copied; removes anything else.
  void ApplyTo(FIBITMAP* bitmap) const;

 private:
  bool m_keep;
  CBitmap m_carrier;  // a 1x1 bitmap holding the copy when m_keep
  std::vector<BYTE> m_profile;
};

}  // namespace NImageHost
