#include "imagehost/options.h"

#include <charconv>
#include <limits>
#include <thread>

namespace NImageHost {
namespace {

template <typename T>
bool ParseUnsigned(const std::string& text, T low, T high, T* value) {
  std::uint64_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || parsed < low ||
      parsed > high) {
    return false;
  }
  *value = static_cast<T>(parsed);
  return true;
}

}  // namespace

std::string UsageText() {
  return "usage: imagehost --root DIR [options]\n"
         "\n"
         "Serves the images under DIR over HTTP/1.1, converting them with FreeImage and running\n"
         "each conversion through a cache module's hooks.\n"
         "\n"
         "  GET /<path>?format=png|jpeg|gif|bmp|tiff|webp&width=N&height=N&quality=N\n"
         "  (every parameter optional; one side alone keeps the aspect ratio)\n"
         "  GET /  a page listing the images with links to a few conversions\n"
         "\n"
         "options:\n"
         "  --root DIR          folder whose images are served (required)\n"
         "  --listen ADDRESS    address to listen on (default 127.0.0.1)\n"
         "  --port N            port to listen on, 0 for any free one (default 8080)\n"
         "  --threads N         worker threads (default: the core count)\n"
         "  --module PATH       module file to load (default: " +
         DefaultModulePath() +
         ")\n"
         "  --no-module         convert every request, without a module\n"
         "  --max-file-mb N     largest source file read, in 1,000,000 bytes (default 64)\n"
         "  --max-megapixels N  largest image decoded or produced (default 50)\n"
         "  --quiet             no access log\n"
         "  --help              this text\n";
}

SParsedOptions ParseOptions(const std::vector<std::string>& arguments) {
  SParsedOptions parsed;
  SServerOptions options;
  options.modulePath = DefaultModulePath();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    const auto value = [&]() -> const std::string* {
      if (i + 1 >= arguments.size()) {
        parsed.error = flag + " needs a value";
        return nullptr;
      }
      return &arguments[++i];
    };
    const auto bad = [&](const std::string& text, const char* expected) {
      parsed.error = flag + ": '" + text + "' is not " + expected;
      return parsed;
    };
    if (flag == "--help" || flag == "-h") {
      parsed.help = true;
      return parsed;
    }
    if (flag == "--no-module") {
      options.useModule = false;
    } else if (flag == "--quiet") {
      options.accessLog = false;
    } else if (flag == "--root" || flag == "--listen" || flag == "--module") {
      const std::string* text = value();
      if (text == nullptr) {
        return parsed;
      }
      if (text->empty()) {
        return bad(*text, "a path or address");
      }
      (flag == "--root"     ? options.root
       : flag == "--listen" ? options.address
                            : options.modulePath) = *text;
    } else if (flag == "--port") {
      const std::string* text = value();
      if (text == nullptr) {
        return parsed;
      }
      if (!ParseUnsigned<std::uint16_t>(*text, 0, 65535, &options.port)) {
        return bad(*text, "a port number (0 to 65535)");
      }
    } else if (flag == "--threads") {
      const std::string* text = value();
      if (text == nullptr) {
        return parsed;
      }
      if (!ParseUnsigned<unsigned>(*text, 1, 1024, &options.threads)) {
        return bad(*text, "a thread count from 1 to 1024");
      }
    } else if (flag == "--max-file-mb" || flag == "--max-megapixels") {
      const std::string* text = value();
      if (text == nullptr) {
        return parsed;
      }
      std::uint64_t millions = 0;
      if (!ParseUnsigned<std::uint64_t>(*text, 1, 2000, &millions)) {
        return bad(*text, "a whole number from 1 to 2000");
      }
      (flag == "--max-file-mb" ? options.maxFileBytes : options.maxPixels) = millions * 1000000u;
    } else {
      parsed.error = "unknown option '" + flag + "' (see --help)";
      return parsed;
    }
  }
  if (options.root.empty()) {
    parsed.error = "--root DIR is required (see --help)";
    return parsed;
  }
  if (options.threads == 0) {
    options.threads = std::max(1u, std::thread::hardware_concurrency());
  }
  parsed.options = std::move(options);
  return parsed;
}

}  // namespace NImageHost
