// The images the page at "/" lists: a walk of the root bounded in what it
// shows and in what it costs (folders opened, entries read), so that a huge
// root costs a bounded walk and the page says when it was cut short.
//
// Only paths relative to the root are kept, each one a request could name
// and none leading out of the root. Thread-safe (it shares nothing).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "imagehost/workers/source_file.h"

namespace NImageHost {

struct SGalleryLimits {
  std::size_t maxImages = 500;
  // Folders opened, the root included; further ones are not read.
  std::size_t maxFolders = 1000;
  // Directory entries read, of any kind.
  std::size_t maxEntries = 20000;
  // Folders deeper than this below the root are not read (not a cut: the
  // gallery's reach).
  int maxDepth = 8;
};

// Why a walk stopped before it had seen the whole root (within maxDepth).
enum class EListingCut {
  kNone,
  kImages,   // more images than maxImages
  kFolders,  // more folders than maxFolders
  kEntries,  // more entries than maxEntries
};

struct SGalleryListing {
  std::vector<std::string> images;  // relative to the root, sorted
  EListingCut cut = EListingCut::kNone;
  SGalleryLimits limits;  // the walk's, for saying what cut it
};

// "/" and the relative path with each segment percent-encoded: the link
// that names the image.
std::string GalleryLinkPath(const std::string& relative);

SGalleryListing ListGalleryImages(const CSourceRoot& root, const SGalleryLimits& limits = {});

}  // namespace NImageHost
