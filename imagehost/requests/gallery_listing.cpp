/*
 * Lists the image files under a source root by walking it recursively, with three caps: entries
 * read, folders opened and images kept. The first cap hit is recorded as the listing's cut.
 * Folders are not entered through symlinks, and a symlinked file counts only if it resolves to a
 * regular file inside the root. A path is kept only if it is valid UTF-8 and its percent-encoded
 * link parses back as an image request. The paths are sorted at the end.
 */
#include "imagehost/requests/gallery_listing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "imagehost/requests/image_request.h"
#include "platform/utf8_decoder.h"

namespace NImageHost {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 9> kImageExtensions{".png", ".jpg",  ".jpeg", ".gif", ".bmp",
                                                           ".tif", ".tiff", ".webp", ".jpe"};

bool LooksLikeImage(const fs::path& path) {
  // The extension is lowercased first, so "PHOTO.JPG" matches ".jpg".
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) !=
         kImageExtensions.end();
}

// The entry's path relative to the root if it is an image file inside the
// root; empty otherwise. The walk follows no folder's symlink, so only a
// symlink entry itself can lead out, and only it is resolved.
std::string InsideRoot(const CSourceRoot& root, const fs::directory_entry& entry) {
  std::error_code error;
  const fs::file_type type = entry.symlink_status(error).type();
  if (error) {
    return {};
  }
  if (type == fs::file_type::symlink) {
    // The symlink is resolved fully and must land on a regular file inside the root. Any error
    // along the way drops the entry.
    const fs::path resolved = fs::canonical(entry.path(), error);
    if (error || !root.Contains(resolved.string()) || !fs::is_regular_file(resolved, error) ||
        error) {
      return {};
    }
  } else if (type != fs::file_type::regular) {
    return {};
  }
  // The generic form uses '/' separators, which GalleryLinkPath splits on.
  return entry.path().lexically_relative(root.Path()).generic_string();
}

}  // namespace

std::string GalleryLinkPath(const std::string& relative) {
  std::string link = "/";
  std::size_t start = 0;
  // For "a/b", the first pass encodes "a" (end 1) and the second encodes "b" (end 3), giving
  // "/a/b". The <= lets an empty last segment be emitted.
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (start != 0) {
      link += '/';
    }
    link += PercentEncode(std::string_view(relative).substr(start, end - start));
    start = end + 1;
  }
  return link;
}

SGalleryListing ListGalleryImages(const CSourceRoot& root, const SGalleryLimits& limits) {
  SGalleryListing listing;
  listing.limits = limits;
  // Only the first reason is kept, even if later checks would also cut.
  const auto cut = [&listing](EListingCut why) {
    if (listing.cut == EListingCut::kNone) {
      listing.cut = why;
    }
  };
  // The count starts at 1 because the root counts as a folder opened.
  std::size_t folders = 1;
  std::size_t entries = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(root.Path(), fs::directory_options::skip_permission_denied,
                                      error);
  // An error from opening or advancing ends the walk, and the images found so far are still
  // returned.
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Every entry counts here, folders and non-images included.
    if (++entries > limits.maxEntries) {
      cut(EListingCut::kEntries);
      break;
    }
    const fs::directory_entry& entry = *it;
    std::error_code typeError;
    // symlink_status sees a symlink to a folder as a symlink, so such links are never descended.
    if (entry.symlink_status(typeError).type() == fs::file_type::directory) {
      // A folder at depth maxDepth or below is listed but not entered, and this records no cut.
      if (it.depth() >= limits.maxDepth) {
        it.disable_recursion_pending();
      } else if (folders >= limits.maxFolders) {
        it.disable_recursion_pending();
        cut(EListingCut::kFolders);
      } else {
        ++folders;
      }
      continue;
    }
    if (!LooksLikeImage(entry.path())) {
      continue;
    }
    const std::string relative = InsideRoot(root, entry);
    // Each kept path must be one a request could name, checked by parsing its own link.
    if (relative.empty() || !NQuarvo::NPlatform::Utf8ToUtf16(relative) ||
        !ParseImageRequest(GalleryLinkPath(relative)).key) {
      continue;
    }
    // The cut is recorded only when a further image qualifies after maxImages are kept. Exactly
    // maxImages images is not a cut.
    if (listing.images.size() == limits.maxImages) {
      cut(EListingCut::kImages);
      break;
    }
    listing.images.push_back(relative);
  }
  // Directory order is unspecified, so sorting makes the page stable.
  std::sort(listing.images.begin(), listing.images.end());
  return listing;
}

}  // namespace NImageHost
