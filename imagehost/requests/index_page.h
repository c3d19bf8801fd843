// The page served at "/": a gallery of the images under the root, each a
// lazily loaded thumbnail made by this server's own conversions, linked to
// the full image and to a few conversions, with the server's counters.
//
// Only paths relative to the root appear on the page. Every path is
// percent-encoded per segment in links and HTML-escaped everywhere, and
// every link parses back to the file it names (once its signature, if it
// has one, is taken off).
//
// What depends on the listing alone (the grid, its signed links) is made
// once per listing (RenderGallery); each answer adds only the counters
// (IndexPage). Thread-safe (it shares nothing).
#pragma once

#include <string>

#include "imagehost/requests/gallery_listing.h"
#include "imagehost/server_counters.h"

namespace NImageHost {

// The thumbnails' conversion, as a query: each browser gets the smallest
// format its Accept header names.
inline constexpr char kThumbnailQuery[] = "format=auto&width=320&quality=80";

class CUrlSigner;

// The page around the counters.
struct SRenderedGallery {
  std::string beforeCounters;
  std::string afterCounters;
};

// signer: signs every image link, for a server that serves signed URLs
// only; null: links go unsigned.
SRenderedGallery RenderGallery(const SGalleryListing& listing, const CUrlSigner* signer = nullptr);

std::string IndexPage(const SRenderedGallery& gallery, const SCounterSnapshot& counters);

}  // namespace NImageHost
