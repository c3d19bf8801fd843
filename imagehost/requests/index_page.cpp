#include "imagehost/requests/index_page.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "imagehost/requests/image_request.h"

namespace NImageHost {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxImages = 500;
constexpr int kMaxDepth = 8;
constexpr std::array<std::string_view, 9> kImageExtensions{".png", ".jpg",  ".jpeg", ".gif", ".bmp",
                                                           ".tif", ".tiff", ".webp", ".jpe"};
constexpr std::array<std::string_view, 4> kConversions{
    "format=png&width=200", "format=jpeg&width=320&quality=80", "format=webp&height=150",
    "format=gif&width=120"};

std::string Html(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

bool LooksLikeImage(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) !=
         kImageExtensions.end();
}

std::string LinkPath(const std::string& relative) {
  std::string link = "/";
  std::size_t start = 0;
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

// Relative paths of the images under the root, sorted; links leading out of
// the root are left out.
std::vector<std::string> ListImages(const CSourceRoot& root, bool* truncated) {
  std::vector<std::string> images;
  std::error_code error;
  fs::recursive_directory_iterator it(root.Path(), fs::directory_options::skip_permission_denied,
                                      error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it.depth() >= kMaxDepth) {
      it.disable_recursion_pending();
    }
    if (!LooksLikeImage(it->path()) || !it->is_regular_file(error)) {
      continue;
    }
    const fs::path resolved = fs::canonical(it->path(), error);
    if (error || !root.Contains(resolved.string())) {
      error.clear();
      continue;
    }
    const std::string relative = fs::relative(it->path(), root.Path(), error).generic_string();
    if (error || !Utf8ToUtf16(relative) || !ParseImageRequest(LinkPath(relative)).request) {
      error.clear();
      continue;
    }
    if (images.size() == kMaxImages) {
      *truncated = true;
      break;
    }
    images.push_back(relative);
  }
  std::sort(images.begin(), images.end());
  return images;
}

}  // namespace

std::string IndexPage(const CSourceRoot& root) {
  bool truncated = false;
  const std::vector<std::string> images = ListImages(root, &truncated);
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>imagehost</title></head>\n"
      "<body>\n<h1>Images under " +
      Html(root.Path()) + "</h1>\n";
  if (images.empty()) {
    page += "<p>No images found.</p>\n";
  }
  page += "<ul>\n";
  for (const std::string& image : images) {
    const std::string link = Html(LinkPath(image));
    page += "<li><a href=\"" + link + "\">" + Html(image) + "</a>";
    for (const std::string_view conversion : kConversions) {
      page += " | <a href=\"" + link + "?" + Html(conversion) + "\">" + Html(conversion) + "</a>";
    }
    page += "</li>\n";
  }
  page += "</ul>\n";
  if (truncated) {
    page += "<p>Only the first " + std::to_string(kMaxImages) + " images are listed.</p>\n";
  }
  page += "</body></html>\n";
  return page;
}

}  // namespace NImageHost
