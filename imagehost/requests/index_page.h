// The page served at "/": a gallery of the images under the root, each a
// lazily loaded thumbnail made by this server's own conversions, linked to
// the full image and to a few conversions, with the server's counters.
//
// Only paths relative to the root appear on the page. Every path is
// percent-encoded per segment in links and HTML-escaped everywhere, and
// every link parses back to the file it names (once its signature, if it
// has one, is taken off). Bounded in depth and count,
// so a huge root stays cheap.
#pragma once

#include <string>

#include "imagehost/server_counters.h"
#include "imagehost/workers/source_file.h"

namespace NImageHost {

// The thumbnails' conversion, as a query: each browser gets the smallest
// format its Accept header names.
inline constexpr char kThumbnailQuery[] = "format=auto&width=320&quality=80";

class CUrlSigner;

// signer: signs every image link, for a server that serves signed URLs
// only; null: links go unsigned.
std::string IndexPage(const CSourceRoot& root, const SCounterSnapshot& counters,
                      const CUrlSigner* signer = nullptr);

}  // namespace NImageHost
