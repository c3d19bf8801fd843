/*
 * Builds the HTML for the index page in two stages. RenderGallery turns a listing into the parts
 * before and after the counters: the cut note, one grid item per image, and every link optionally
 * signed and then escaped. IndexPage later places a freshly built counters section between those
 * stored parts. Html escapes each piece of text put on the page, and Fixed and Bytes format the
 * counter values.
 */
#include "imagehost/requests/index_page.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "imagehost/requests/url_signer.h"

namespace NImageHost {
namespace {

struct SConversionLink {
  std::string_view query;
  std::string_view label;
};
// Each query is appended after '?' to an image's link path, giving one more link per image beside
// the thumbnail and the full image.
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
        // Bytes 0x80 and above pass through unchanged, so UTF-8 names stay readable. Among the C0
        // controls only tab and newline survive, so a carriage return becomes U+FFFD.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
          escaped += "\xEF\xBF\xBD";
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

std::string Fixed(double value, int decimals) {
  char text[32];
  // The precision comes from the argument through %.*f, so Fixed(75, 1) gives "75.0".
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string Bytes(std::uint64_t bytes) {
  // Values up to four digits are shown in bytes. From 10,000 the value is divided by 1e3, and from
  // 10,000,000 by 1e6, each with one decimal, so 123456 becomes "123.5 kB".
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
  // Each status slot is added in, so requests is the total of all answers counted by status.
  std::uint64_t requests = 0;
  for (const std::uint64_t count : counters.requestsByStatus) {
    requests += count;
  }
  const std::uint64_t hits = Cache(counters, ECacheOutcome::kHit);
  // Stored, miss and off together make the converted count that hits are weighed against.
  const std::uint64_t converted = Cache(counters, ECacheOutcome::kStored) +
                                  Cache(counters, ECacheOutcome::kMiss) +
                                  Cache(counters, ECacheOutcome::kOff);
  std::uint64_t timed = 0;
  for (const std::uint64_t count : counters.conversionBuckets) {
    timed += count;
  }
  // Both derived rows show "-" rather than dividing by zero. With 3 hits and 1 stored, the ratio
  // is 100*3/4 = "75.0 %".
  const std::string hitRatio =
      hits + converted == 0
          ? "-"
          : Fixed(100.0 * static_cast<double>(hits) / static_cast<double>(hits + converted), 1) +
                " %";
  // timed is the sum of the histogram buckets, so 0.04 s over one timed conversion gives
  // 1000*0.04/1 = "40.0 ms".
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
.cut{font-size:.9rem;color:#8a4b00}
</style>
)";

// What the page says when the walk stopped before the end.
std::string CutNote(const SGalleryListing& listing) {
  const SGalleryLimits& limits = listing.limits;
  // The note names the bound that stopped the walk, taken from the limits stored with the listing.
  switch (listing.cut) {
    case EListingCut::kNone:
      return {};
    case EListingCut::kImages:
      return "Only the first " + std::to_string(limits.maxImages) + " images found are shown.";
    case EListingCut::kFolders:
      return "The listing stopped at " + std::to_string(limits.maxFolders) +
             " folders: images in the others are not shown.";
    case EListingCut::kEntries:
      return "The listing stopped after " + std::to_string(limits.maxEntries) +
             " entries: images past them are not shown.";
  }
  return {};
}

}  // namespace

SRenderedGallery RenderGallery(const SGalleryListing& listing, const CUrlSigner* signer) {
  // The raw target is signed first and the result is escaped after, so the signature ends up
  // inside the escaped attribute value. With no signer the target is only escaped.
  const auto href = [signer](const std::string& target) {
    return Html(signer != nullptr ? signer->Sign(target) : target);
  };
  const std::vector<std::string>& images = listing.images;
  SRenderedGallery rendered;
  // The heading with the image count goes before the counters. The cut note, the grid and the
  // closing tags go after them.
  std::string& page = rendered.beforeCounters;
  page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      // No icon: a browser would otherwise ask for /favicon.ico and get a 404.
      "<link rel=\"icon\" href=\"data:,\">"
      "<title>imagehost</title>\n";
  page += kStyle;
  page += "</head>\n<body>\n<h1>Images (" + std::to_string(images.size()) + ")</h1>\n";
  std::string& rest = rendered.afterCounters;
  const std::string note = CutNote(listing);
  if (!note.empty()) {
    rest += "<p class=\"cut\">" + Html(note) + "</p>\n";
  }
  // An empty listing still gets an empty grid list after this notice.
  if (images.empty()) {
    rest += "<p>No images found.</p>\n";
  }
  rest += "<ul class=\"grid\">\n";
  for (const std::string& image : images) {
    const std::string link = GalleryLinkPath(image);
    const std::string name = Html(image);
    // The thumbnail and the name both link to the bare path; only the img src carries
    // kThumbnailQuery.
    rest += "<li><figure><a href=\"" + href(link) + "\"><img loading=\"lazy\" src=\"" +
            href(link + "?" + kThumbnailQuery) + "\" alt=\"" + name + "\"></a>";
    rest += "<figcaption><a class=\"name\" href=\"" + href(link) + "\">" + name +
            "</a><span class=\"conversions\">";
    for (const SConversionLink& conversion : kConversions) {
      rest += "<a href=\"" + href(link + "?" + std::string(conversion.query)) + "\">" +
              Html(conversion.label) + "</a>";
    }
    rest += "</span></figcaption></figure></li>\n";
  }
  rest += "</ul>\n</body></html>\n";
  return rendered;
}

std::string IndexPage(const SRenderedGallery& gallery, const SCounterSnapshot& counters) {
  const std::string counterSection = CountersSection(counters);
  std::string page;
  // Reserving the summed size lets the three appends run without reallocating.
  page.reserve(gallery.beforeCounters.size() + counterSection.size() +
               gallery.afterCounters.size());
  page += gallery.beforeCounters;
  page += counterSection;
  page += gallery.afterCounters;
  return page;
}

}  // namespace NImageHost
