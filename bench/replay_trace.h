// The replay benchmark's traffic: what each kind of answer costs to make and
// how large it is, measured by converting real images with the image
// server's own conversion, and a request sequence drawn from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NQuarvo::NBench {

// One conversion, as measured: its answer's size and the time it took.
struct SMeasuredConversion {
  std::string kind;    // "thumbnail", "webp", "png", "bmp"
  std::string source;  // the file's name
  std::uint64_t bytes;
  double milliseconds;
};

// Converts every image in sources (file paths) into the four kinds of
// answer (a 320-pixel JPEG thumbnail, a WebP 1280 pixels wide, the full
// image as PNG and as BMP) through imagehost's ConvertImage, timing each.
// Sources it can't read or convert are left out, with a line on stderr.
// Native only: the Windows build has no image library and measures nothing.
std::vector<SMeasuredConversion> MeasureConversions(const std::vector<std::string>& sources);

// The measured conversions as lines of kind, source, bytes and milliseconds
// separated by tabs, so that another build replays the very same figures.
// Write: false if the file can't be written. Read: the lines it could read.
bool WriteCatalogue(const std::vector<SMeasuredConversion>& measured, const std::string& path);
std::vector<SMeasuredConversion> ReadCatalogue(const std::string& path);

// One distinct answer a request can ask for.
struct SReplayItem {
  std::uint64_t bytes;
  std::uint64_t cost;  // FILETIME units (100 ns)
};

struct SReplayTrace {
  std::vector<SReplayItem> items;
  std::vector<std::uint32_t> requests;  // indexes into items
  std::uint64_t footprint = 0;          // bytes of every distinct item asked for
};

struct STraceShape {
  std::size_t popularItems = 1000;
  std::size_t requests = 20000;
  double zipfExponent = 0.9;
  // The chance that a request starts a scan: a run of scanLength items
  // asked for once each (a crawler, an export).
  double scanChance = 0.002;
  std::size_t scanLength = 60;
  // How often each kind is asked for, as a share of requests.
  double thumbnailShare = 0.55;
  double webpShare = 0.25;
  double pngShare = 0.1;  // the rest: BMP
  std::uint32_t seed = 1;
};

// Items drawn from the measured conversions, kind by kind in the shares
// given (each a measured conversion of that kind with its size and time
// varied by up to a fifth, as another picture of the same kind would), then
// Zipf popularity over them in random order, with scans mixed in.
SReplayTrace MakeTrace(const std::vector<SMeasuredConversion>& measured, const STraceShape& shape);

}  // namespace NQuarvo::NBench
