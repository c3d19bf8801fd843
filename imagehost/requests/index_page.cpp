#include "imagehost/requests/index_page.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "imagehost/requests/access_log.h"
#include "imagehost/requests/image_request.h"
#include "imagehost/requests/url_signer.h"
#include "platform/utf8_decoder.h"

namespace NImageHost {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxImages = 500;
constexpr int kMaxDepth = 8;
constexpr std::array<std::string_view, 9> kImageExtensions{".png", ".jpg",  ".jpeg", ".gif", ".bmp",
                                                           ".tif", ".tiff", ".webp", ".jpe"};

struct SConversionLink {
  std::string_view query;
  std::string_view label;
};
constexpr std::array<SConversionLink, 4> kConversions{{
    {"format=png&width=200", "PNG 200 wide"},
    {"format=jpeg&width=320&quality=80", "JPEG 320 wide"},
    {"format=webp&height=150", "WebP 150 high"},
    {"format=gif&width=120", "GIF 120 wide"},
}};

// Text for HTML content and quoted attribute values. Control characters,
// which HTML does not allow even as references, become U+FFFD.
std::string Html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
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
      case '\'':
        escaped += "&#39;";
        break;
      default:
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
          escaped += "\xEF\xBF\xBD";
        } else {
          escaped += c;
        }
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

// "/" and the relative path with each segment percent-encoded.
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
// the root, and names no request could name, are left out.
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
    if (error || !NQuarvo::NPlatform::Utf8ToUtf16(relative) ||
        !ParseImageRequest(LinkPath(relative)).key) {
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

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string Bytes(std::uint64_t bytes) {
  if (bytes < 10'000) {
    return std::to_string(bytes) + " B";
  }
  if (bytes < 10'000'000) {
    return Fixed(static_cast<double>(bytes) / 1e3, 1) + " kB";
  }
  return Fixed(static_cast<double>(bytes) / 1e6, 1) + " MB";
}

std::uint64_t Cache(const SCounterSnapshot& counters, ECacheOutcome outcome) {
  return counters.requestsByCache[static_cast<std::size_t>(outcome)];
}

// The counters as a definition list: what an operator glances at.
std::string CountersSection(const SCounterSnapshot& counters) {
  std::uint64_t requests = 0;
  for (const std::uint64_t count : counters.requestsByStatus) {
    requests += count;
  }
  const std::uint64_t hits = Cache(counters, ECacheOutcome::kHit);
  const std::uint64_t converted = Cache(counters, ECacheOutcome::kStored) +
                                  Cache(counters, ECacheOutcome::kMiss) +
                                  Cache(counters, ECacheOutcome::kOff);
  std::uint64_t timed = 0;
  for (const std::uint64_t count : counters.conversionBuckets) {
    timed += count;
  }
  const std::string hitRatio =
      hits + converted == 0
          ? "-"
          : Fixed(100.0 * static_cast<double>(hits) / static_cast<double>(hits + converted), 1) +
                " %";
  const std::string meanConversion =
      timed == 0
          ? "-"
          : Fixed(1000.0 * counters.conversionSecondsSum / static_cast<double>(timed), 1) + " ms";
  const std::array<std::pair<std::string_view, std::string>, 9> rows{{
      {"requests", std::to_string(requests)},
      {"cache hits", std::to_string(hits)},
      {"converted", std::to_string(converted)},
      {"hit ratio", hitRatio},
      {"conversions", std::to_string(counters.conversions)},
      {"mean conversion", meanConversion},
      {"body bytes sent", Bytes(counters.bodyBytesSent)},
      {"waiting for a conversion", std::to_string(counters.requestsWaitingForConversion)},
      {"connections open", std::to_string(counters.connectionsOpen)},
  }};
  std::string section = "<section class=\"counters\" aria-label=\"server counters\"><dl>\n";
  for (const auto& [name, value] : rows) {
    section += "<div><dt>" + Html(name) + "</dt><dd>" + Html(value) + "</dd></div>\n";
  }
  section += "</dl><p><a href=\"/metrics\">all metrics</a></p></section>\n";
  return section;
}

constexpr std::string_view kStyle = R"(<style>
body{font-family:system-ui,sans-serif;margin:1.5rem;color:#222;background:#fafafa}
h1{font-size:1.4rem;margin:0 0 1rem}
.counters dl{display:flex;flex-wrap:wrap;gap:.5rem 1.5rem;margin:0}
.counters div{display:flex;flex-direction:column}
.counters dt{font-size:.75rem;color:#666}
.counters dd{margin:0;font-weight:600;font-variant-numeric:tabular-nums}
.counters p{margin:.5rem 0 1.5rem;font-size:.85rem}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(200px,1fr));gap:1rem;padding:0;margin:0;list-style:none}
.grid figure{margin:0;background:#fff;border:1px solid #ddd;border-radius:6px;overflow:hidden}
.grid img{display:block;width:100%;height:160px;object-fit:cover;background:#eee}
.grid figcaption{padding:.4rem .5rem;font-size:.8rem;overflow-wrap:anywhere}
.grid figcaption a.name{font-weight:600;color:#222;text-decoration:none}
.grid .conversions{display:flex;flex-wrap:wrap;gap:.2rem .6rem;margin-top:.3rem}
</style>
)";

}  // namespace

std::string IndexPage(const CSourceRoot& root, const SCounterSnapshot& counters,
                      const CUrlSigner* signer) {
  const auto href = [signer](const std::string& target) {
    return Html(signer != nullptr ? signer->Sign(target) : target);
  };
  bool truncated = false;
  const std::vector<std::string> images = ListImages(root, &truncated);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      // No icon: a browser would otherwise ask for /favicon.ico and get a 404.
      "<link rel=\"icon\" href=\"data:,\">"
      "<title>imagehost</title>\n";
  page += kStyle;
  page += "</head>\n<body>\n<h1>Images (" + std::to_string(images.size()) + ")</h1>\n";
  page += CountersSection(counters);
  if (images.empty()) {
    page += "<p>No images found.</p>\n";
  }
  page += "<ul class=\"grid\">\n";
  for (const std::string& image : images) {
    const std::string link = LinkPath(image);
    const std::string name = Html(image);
    page += "<li><figure><a href=\"" + href(link) + "\"><img loading=\"lazy\" src=\"" +
            href(link + "?" + kThumbnailQuery) + "\" alt=\"" + name + "\"></a>";
    page += "<figcaption><a class=\"name\" href=\"" + href(link) + "\">" + name +
            "</a><span class=\"conversions\">";
    for (const SConversionLink& conversion : kConversions) {
      page += "<a href=\"" + href(link + "?" + std::string(conversion.query)) + "\">" +
              Html(conversion.label) + "</a>";
    }
    page += "</span></figcaption></figure></li>\n";
  }
  page += "</ul>\n";
  if (truncated) {
    page += "<p>Only " + std::to_string(kMaxImages) + " images are shown.</p>\n";
  }
  page += "</body></html>\n";
  return page;
}

}  // namespace NImageHost
