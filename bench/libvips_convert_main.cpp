// libvips-convert: what a warm libvips takes for the conversions
// imagehost-convert times, in one process, so that the two are compared
// without either's start-up (the vips command's own start dominates a
// small conversion's time).
//
//   libvips-convert OUTPUT_DIR --width N --height N [--crop none|centre|attention]
//                   [--format jpeg|webp|png|avif] [--quality N] [--runs N]
//                   [--threads N] SOURCE...
//       converts each SOURCE with vips_thumbnail_buffer (shrink on load,
//       then the resize), saves it in FORMAT, writes the last run's answer
//       to OUTPUT_DIR/<source name>.<format>, and prints the median and the
//       fastest milliseconds per conversion over all runs of all sources,
//       then the answers' mean bytes
//
// The operation cache is off and libvips works on --threads threads
// (default 1), as one conversion worker would.
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct SOptions {
  std::string outputDir;
  int width = 0;
  int height = 0;
  std::string crop = "none";
  std::string format = "jpeg";
  int quality = 0;
  int runs = 5;
  int threads = 1;
  std::vector<std::string> sources;
};

int Usage() {
  std::fputs(
      "usage: libvips-convert OUTPUT_DIR --width N --height N [--crop none|centre|attention]\n"
      "                       [--format jpeg|webp|png|avif] [--quality N] [--runs N]\n"
      "                       [--threads N] SOURCE...\n",
      stderr);
  return 2;
}

bool ParseOptions(int argc, char** argv, SOptions* options) {
  if (argc < 2) {
    return false;
  }
  options->outputDir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--width" && hasValue) {
      options->width = std::atoi(argv[++i]);
    } else if (flag == "--height" && hasValue) {
      options->height = std::atoi(argv[++i]);
    } else if (flag == "--crop" && hasValue) {
      options->crop = argv[++i];
    } else if (flag == "--format" && hasValue) {
      options->format = argv[++i];
    } else if (flag == "--quality" && hasValue) {
      options->quality = std::atoi(argv[++i]);
    } else if (flag == "--runs" && hasValue) {
      options->runs = std::max(1, std::atoi(argv[++i]));
    } else if (flag == "--threads" && hasValue) {
      options->threads = std::max(1, std::atoi(argv[++i]));
    } else if (flag.rfind("--", 0) == 0) {
      return false;
    } else {
      options->sources.push_back(flag);
    }
  }
  return options->width > 0 && options->height > 0 && !options->sources.empty() &&
         (options->crop == "none" || options->crop == "centre" || options->crop == "attention");
}

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(file), {});
}

// The saver's suffix with its options, as vips_image_write_to_buffer takes it.
std::string Suffix(const SOptions& options) {
  const std::string extension = options.format == "jpeg"   ? ".jpg"
                                : options.format == "webp" ? ".webp"
                                : options.format == "avif" ? ".avif"
                                                           : ".png";
  if (options.quality > 0 && options.format != "png") {
    return extension + "[Q=" + std::to_string(options.quality) + ",strip]";
  }
  return extension + "[strip]";
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) {
    std::fputs("libvips-convert: libvips did not start\n", stderr);
    return 1;
  }
  SOptions options;
  if (!ParseOptions(argc, argv, &options)) {
    return Usage();
  }
  vips_cache_set_max(0);
  vips_concurrency_set(options.threads);
  const VipsInteresting crop = options.crop == "attention" ? VIPS_INTERESTING_ATTENTION
                               : options.crop == "centre"  ? VIPS_INTERESTING_CENTRE
                                                           : VIPS_INTERESTING_NONE;
  const std::string suffix = Suffix(options);
  std::vector<double> times;
  double bytes = 0;
  for (const std::string& source : options.sources) {
    const std::vector<char> input = ReadFile(source);
    if (input.empty()) {
      std::fprintf(stderr, "libvips-convert: cannot read %s\n", source.c_str());
      return 1;
    }
    for (int run = 0; run <= options.runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      VipsImage* image = nullptr;
      if (vips_thumbnail_buffer(const_cast<char*>(input.data()), input.size(), &image,
                                options.width, "height", options.height, "crop", crop,
                                nullptr) != 0) {
        std::fprintf(stderr, "libvips-convert: %s: %s\n", source.c_str(), vips_error_buffer());
        return 1;
      }
      void* output = nullptr;
      std::size_t size = 0;
      const int saved = vips_image_write_to_buffer(image, suffix.c_str(), &output, &size, nullptr);
      g_object_unref(image);
      if (saved != 0) {
        std::fprintf(stderr, "libvips-convert: %s: %s\n", source.c_str(), vips_error_buffer());
        return 1;
      }
      const double milliseconds =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      // The first run warms the caches and the libraries' tables.
      if (run > 0) {
        times.push_back(milliseconds);
      }
      if (run == options.runs) {
        bytes += static_cast<double>(size);
        const std::string name = source.substr(source.find_last_of('/') + 1);
        std::ofstream(options.outputDir + "/" + name + "." + options.format, std::ios::binary)
            .write(static_cast<const char*>(output), static_cast<std::streamsize>(size));
      }
      g_free(output);
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("%.2f %.2f %.0f\n", times[times.size() / 2], times.front(),
              bytes / static_cast<double>(options.sources.size()));
  vips_shutdown();
  return 0;
}
