/*
 * Turns the server's argument list into an SServerOptions and builds the help text. ParseOptions
 * walks the arguments once, left to right, matching each flag by exact string; flags that take a
 * value consume the next argument through a helper that advances the loop index, and numbers pass
 * through ParseUnsigned with bounds chosen per flag. The first error returns at once with error
 * set and no options. After the loop, checks that involve several flags run (root required,
 * presets needed, key file needed, gallery contradiction). Only then are the options moved into
 * the result. UsageText splices in the default module path and the wrapped list of known source
 * formats.
 */
#include "imagehost/options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "imagehost/preset_name.h"

namespace NImageHost {
namespace {

// Accepts only a text made wholly of decimal digits whose value lies in [low, high], and leaves
// value untouched on failure. from_chars takes no sign, so "-1" fails; "8o" stops early, so end
// falls short of the text's end; a number past 64 bits gives result_out_of_range; "65536" with
// high 65535 fails the range test.
bool ParseUnsigned(const std::string& text, std::uint64_t low, std::uint64_t high,
                   std::uint64_t* value) {
  std::uint64_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || parsed < low ||
      parsed > high) {
    return false;
  }
  *value = parsed;
  return true;
}

// The known source formats, a few to a line, indented under the flag's text.
std::string WrappedFormatNames() {
  // names is comma-separated; each piece keeps its comma except the last one. A line is flushed
  // before a piece that would take it past 60 characters, so only a single long name can make a
  // line longer. The 22 spaces line the names up with the flag descriptions in UsageText.
  const std::string names = KnownSourceFormatNames();
  std::string lines;
  std::string line;
  std::size_t start = 0;
  while (start < names.size()) {
    // find gives npos after the last comma; min clamps that to the end, so the last name runs to
    // the end of the text.
    const std::size_t end = std::min(names.find(',', start), names.size());
    const std::string name = names.substr(start, end - start) + (end < names.size() ? "," : "");
    if (line.size() + name.size() > 60) {
      lines += "                      " + line + "\n";
      line.clear();
    }
    line += name;
    // After the last name, end is names.size(), so start passes the end and the loop stops.
    start = end + 1;
  }
  // The last line is always emitted; with no names at all the result is one indented empty line.
  return lines + "                      " + line + "\n";
}

}  // namespace

// The first + joins a literal with the std::string that DefaultModulePath returns, and the rest
// chain on that string. The tests look for "  --gallery " and "  --no-gallery " in this text.
std::string UsageText() {
  return "usage: imagehost --root DIR [options]\n"
         "       imagehost sign --url-key-file FILE TARGET\n"
         "\n"
         "Serves the images under DIR over HTTP/1.1, converting them with FreeImage and running\n"
         "each conversion through a cache module's hooks.\n"
         "\n"
         "  GET /<path>?format=png|jpeg|gif|bmp|tiff|webp|avif|auto&width=N&height=N&quality=N\n"
         "           &background=RRGGBB\n"
         "  (every parameter optional; one side alone keeps the aspect ratio; transparency\n"
         "  goes onto the background, white by default, where the format can't keep it)\n"
         "  GET /  a page listing the images with links to a few conversions (not with\n"
         "         --url-key-file unless --gallery is given)\n"
         "\n"
         "options:\n"
         "  --root DIR          folder whose images are served (required)\n"
         "  --listen ADDRESS    address to listen on (default 127.0.0.1)\n"
         "  --port N            port to listen on, 0 for any free one (default 8080)\n"
         "  --threads N         event-loop threads: read requests, answer hits, write\n"
         "                      (default: the CPUs this process may use)\n"
         "  --conversion-threads N  conversions run at once, each in a worker process of its\n"
         "                      own (default: the CPUs this process may use)\n"
         "  --conversion-queue N    conversions waiting beyond those; past it a request\n"
         "                      gets 503 with Retry-After at once (default 64)\n"
         "  --conversion-wait S longest wait for a conversion, in seconds (default 60)\n"
         "  --conversion-timeout S  longest time one conversion may take; its worker is\n"
         "                      then killed and the request gets 503 (default 30)\n"
         "  --max-conversion-mb N   memory one conversion may use, in 1,000,000 bytes; past it\n"
         "                      the request gets 422 (default: half the machine's memory over\n"
         "                      the conversion threads, from 128 to 1000)\n"
         "  --worker-user NAME  user the conversion workers run as when the server runs as\n"
         "                      root (default nobody)\n"
         "  --worker-filter-debug  name the system call a worker's filter refused in the\n"
         "                      failure's log line\n"
         "  --conversions-in-process  convert in the server's own process, without worker\n"
         "                      processes or their bounds: a damaged image can then crash or\n"
         "                      hang the whole server (for measuring what workers cost)\n"
         "  --module PATH       module file to load (default: " +
         DefaultModulePath() +
         ")\n"
         "  --no-module         convert every request, without a module\n"
         "  --max-file-mb N     largest source file read, in 1,000,000 bytes (default 64)\n"
         "  --max-megapixels N  largest image decoded or produced (default 50)\n"
         "  --max-output-megapixels N  largest image one answer may be (default: the\n"
         "                      --max-megapixels bound); past it the request gets 422\n"
         "  --max-answer-mb N   largest answer, in 1,000,000 bytes, by what the format\n"
         "                      can take (default 64); past it the request gets 422\n"
         "  --url-key-file FILE keys that sign image URLs, one a line in hex, 32 bytes or\n"
         "                      more; the first signs, every one verifies. Every image\n"
         "                      request then needs a last parameter s (see\n"
         "                      docs/signed-urls.md) or gets 403; the file must be\n"
         "                      readable by its owner only\n"
         "  --preset NAME=QUERY a named set of parameters, asked for with ?preset=NAME\n"
         "                      (repeatable), e.g. thumb=format=webp&width=320\n"
         "  --unsigned-presets  a bare ?preset=NAME needs no signature\n"
         "  --presets-only      every request must name a preset; others get 403\n"
         "  --gallery           \"/\" lists the images also with --url-key-file, signing\n"
         "                      their links (without a key file it does by default)\n"
         "  --no-gallery        \"/\" answers 404 instead of listing the images\n"
         "  --max-age S         Cache-Control max-age of images, in seconds (default 3600)\n"
         "  --max-connection-output-mb N  response bytes held for one client (default 256)\n"
         "  --max-output-mb N   response bytes held for all clients together (default 1000);\n"
         "                      a response past either bound is not started: 503 instead\n"
         "  --min-rate N        bytes a second a client must take a response at, on\n"
         "                      average, or be dropped (default 240)\n"
         "  --response-timeout S  longest time to send one response (default 300)\n"
         "  --request-timeout S   longest time to read one request (default 30)\n"
         "  --source-check-interval S  how long a source's state is trusted where changes to\n"
         "                      it can't be watched (network mounts, the watch limit\n"
         "                      reached); 0 checks every request (default 1)\n"
         "  --shutdown-timeout S  on SIGINT/SIGTERM, time requests in progress get to\n"
         "                      finish (default 10)\n"
         "  --keep-metadata     keep the sources' EXIF, XMP, IPTC and comments in converted\n"
         "                      images (default: only the colour profile is kept)\n"
         "  --source-formats LIST  source formats decoded, comma-separated (default\n"
         "                      jpeg,png,gif,webp,tiff,bmp); a source in another gets 415.\n"
         "                      Each added format adds its decoder to what files under the\n"
         "                      root can reach (see docs/reliability.md). Known:\n" +
         WrappedFormatNames() +
         "  --access-log FILE|-|off  where the access log goes: a file, appended to and\n"
         "                      reopened on SIGHUP (for logrotate); - for standard output;\n"
         "                      off for none (default -)\n"
         "  --quiet             no access log: the same as --access-log off\n"
         "  --help              this text\n";
}

SParsedOptions ParseOptions(const std::vector<std::string>& arguments) {
  SParsedOptions parsed;
  SServerOptions options;
  // Set before the loop so that a later --module replaces it and its absence keeps the default.
  options.modulePath = DefaultModulePath();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    // Advances i past the value so that the next pass does not read the value as a flag. With
    // {"--root"}, i+1 is 1, which is not below the size 1, so the error is "--root needs a value"
    // and null is returned.
    const auto value = [&]() -> const std::string* {
      if (i + 1 >= arguments.size()) {
        parsed.error = flag + " needs a value";
        return nullptr;
      }
      return &arguments[++i];
    };
    // Returns a copy of parsed whose options is still empty, because options are moved in only
    // after every check has passed.
    const auto bad = [&](const std::string& text, const std::string& expected) {
      parsed.error = flag + ": '" + text + "' is not " + expected;
      return parsed;
    };
    // The flag's value as a whole number from low to high; none, with the
    // error set, if it is missing or isn't one.
    const auto number = [&](std::uint64_t low, std::uint64_t high,
                            const std::string& expected) -> std::optional<std::uint64_t> {
      // A null here already carries the "needs a value" error that value set.
      const std::string* text = value();
      if (text == nullptr) {
        return std::nullopt;
      }
      std::uint64_t parsedNumber = 0;
      if (!ParseUnsigned(*text, low, high, &parsedNumber)) {
        // Only the error text that bad sets matters here; its returned copy is dropped.
        bad(*text, expected);
        return std::nullopt;
      }
      return parsedNumber;
    };
    // Returns before the root check and before later flags are read, so "--port 1 --help" gives
    // help with no --root. An error in a flag before --help still wins, because that flag returns
    // first.
    if (flag == "--help" || flag == "-h") {
      parsed.help = true;
      return parsed;
    }
    if (flag == "--no-module") {
      options.useModule = false;
    } else if (flag == "--quiet") {
      // --quiet and --access-log set the same field, so whichever comes last on the line decides.
      options.accessLog.clear();
    } else if (flag == "--keep-metadata") {
      options.keepMetadata = true;
    } else if (flag == "--access-log") {
      const std::string* text = value();
      if (text == nullptr) {
        return parsed;
      }
      // An empty value is refused. Exactly "off" is stored as empty, meaning no log; "./off" is
      // kept as a file name.
      if (text->empty()) {
        return bad(*text, "a file, - or off");
      }
      options.accessLog = *text == "off" ? std::string() : *text;
    } else if (flag == "--source-formats") {
      const std::string* text = value();
      if (text == nullptr) {
        return parsed;
      }
      std::string error;
      // The parser's own message names the bad format; the flag is put in front of it.
      const std::optional<CSourceFormats> formats = CSourceFormats::Parse(*text, &error);
      if (!formats) {
        parsed.error = flag + ": " + error;
        return parsed;
      }
      options.sourceFormats = *formats;
    } else if (flag == "--url-key-file") {
      const std::string* text = value();
      if (text == nullptr) {
        return parsed;
      }
      if (text->empty()) {
        return bad(*text, "a file");
      }
      options.urlKeyFile = *text;
    } else if (flag == "--preset") {
      const std::string* text = value();
      if (text == nullptr) {
        return parsed;
      }
      // The text is split at the first '='. "thumb=format=webp&width=320" gives the name "thumb"
      // and the query "format=webp&width=320". With no '=', substr takes the whole text and the
      // npos test refuses it.
      const std::size_t equals = text->find('=');
      const std::string name = text->substr(0, equals);
      if (equals == std::string::npos || !IsPresetName(name)) {
        return bad(*text, "NAME=QUERY with a NAME of letters, digits, - and _");
      }
      // Its parameters are checked when the server starts, by the request
      // parser, which this leaf of the command line does not reach.
      const std::string query = text->substr(equals + 1);
      // emplace does not overwrite an existing entry, so a repeated name is an error instead of
      // last-wins.
      if (!options.presets.emplace(name, query).second) {
        parsed.error = flag + " " + name + " is given twice";
        return parsed;
      }
    } else if (flag == "--unsigned-presets") {
      options.unsignedPresets = true;
    } else if (flag == "--presets-only") {
      options.presetsOnly = true;
    } else if (flag == "--gallery") {
      options.gallery = true;
    } else if (flag == "--no-gallery") {
      options.noGallery = true;
    } else if (flag == "--conversions-in-process") {
      options.conversionsInProcess = true;
    } else if (flag == "--worker-filter-debug") {
      options.workerFilterDebug = true;
    } else if (flag == "--worker-user") {
      const std::string* text = value();
      if (text == nullptr) {
        return parsed;
      }
      if (text->empty()) {
        return bad(*text, "a user name");
      }
      options.workerUser = *text;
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
      const auto port = number(0, 65535, "a port number (0 to 65535)");
      if (!port) {
        return parsed;
      }
      // The upper bound of 65535 keeps this cast from losing bits.
      options.port = static_cast<std::uint16_t>(*port);
    } else if (flag == "--threads") {
      const auto threads = number(1, 1024, "a thread count from 1 to 1024");
      if (!threads) {
        return parsed;
      }
      options.threads = static_cast<unsigned>(*threads);
    } else if (flag == "--conversion-threads" || flag == "--conversion-queue" ||
               flag == "--min-rate" || flag == "--max-age") {
      // Only --conversion-threads refuses 0. The upper bounds are 1024 threads, 1000000 queued
      // conversions, 31536000 seconds for --max-age (365 × 86400), and 1000000000 for --min-rate.
      const std::uint64_t low = flag == "--conversion-threads" ? 1 : 0;
      const std::uint64_t high = flag == "--conversion-threads" ? 1024
                                 : flag == "--conversion-queue" ? 1000000
                                 : flag == "--max-age"          ? 31536000
                                                                : 1000000000;
      // The message is built from the same bounds, e.g. "--conversion-queue: 'x' is not a whole
      // number from 0 to 1000000".
      const auto count = number(
          low, high, "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
      if (!count) {
        return parsed;
      }
      if (flag == "--conversion-threads") {
        options.conversionThreads = static_cast<unsigned>(*count);
      } else if (flag == "--conversion-queue") {
        options.conversionQueue = static_cast<std::size_t>(*count);
      } else if (flag == "--max-age") {
        options.maxAgeSeconds = static_cast<std::uint32_t>(*count);
      } else {
        options.minRate = *count;
      }
    } else if (flag == "--conversion-timeout") {
      const auto seconds = number(1, 86400, "a number of seconds from 1 to 86400");
      if (!seconds) {
        return parsed;
      }
      // At most 86400 × 1000 = 86,400,000 milliseconds, well within the range of milliseconds.
      options.conversionTimeout = std::chrono::milliseconds(*seconds * 1000);
    } else if (flag == "--max-conversion-mb") {
      // The lowest value is 16, so at least 16,000,000 bytes, and a value of 1 is refused. Leaving
      // the field at 0 is the only way to get the default worked out from the machine's memory.
      const auto millions = number(16, 1000000, "a whole number from 16 to 1000000");
      if (!millions) {
        return parsed;
      }
      // 1000000 × 1000000 = 10^12 fits easily in 64 bits.
      options.maxConversionBytes = *millions * 1000000u;
    } else if (flag == "--conversion-wait" || flag == "--response-timeout" ||
               flag == "--request-timeout" || flag == "--shutdown-timeout") {
      // Only --shutdown-timeout may be 0, which gives requests in progress no time; the other
      // three need at least 1 second.
      const auto seconds =
          number(flag == "--shutdown-timeout" ? 0 : 1, 86400, "a number of seconds up to 86400");
      if (!seconds) {
        return parsed;
      }
      (flag == "--conversion-wait"    ? options.conversionWait
       : flag == "--response-timeout" ? options.responseTimeout
       : flag == "--request-timeout"  ? options.requestTimeout
                                      : options.shutdownTimeout) =
          std::chrono::milliseconds(*seconds * 1000);
    } else if (flag == "--source-check-interval") {
      // 0 is allowed and means every request opens its source.
      const auto seconds = number(0, 86400, "a number of seconds up to 86400");
      if (!seconds) {
        return parsed;
      }
      options.sourceCheckInterval = std::chrono::milliseconds(*seconds * 1000);
    } else if (flag == "--max-connection-output-mb" || flag == "--max-output-mb") {
      // Both output bounds take 1 to 1000000 millions of bytes; the conditional chooses which one
      // is set.
      const auto millions = number(1, 1000000, "a whole number from 1 to 1000000");
      if (!millions) {
        return parsed;
      }
      (flag == "--max-output-mb" ? options.maxOutputBytes : options.maxConnectionOutputBytes) =
          *millions * 1000000u;
    } else if (flag == "--max-output-megapixels" || flag == "--max-answer-mb") {
      // One range serves two units: millions of pixels for --max-output-megapixels and millions of
      // bytes for --max-answer-mb. Either way the largest value, 2000, is 2,000,000,000.
      const auto millions = number(1, 2000, "a whole number from 1 to 2000");
      if (!millions) {
        return parsed;
      }
      (flag == "--max-answer-mb" ? options.maxAnswerBytes : options.maxOutputPixels) =
          *millions * 1000000u;
    } else if (flag == "--max-file-mb" || flag == "--max-megapixels") {
      const auto millions = number(1, 2000, "a whole number from 1 to 2000");
      if (!millions) {
        return parsed;
      }
      (flag == "--max-file-mb" ? options.maxFileBytes : options.maxPixels) = *millions * 1000000u;
    } else {
      // Anything not matched above ends up here, including a stray value and --conversion-worker.
      parsed.error = "unknown option '" + flag + "' (see --help)";
      return parsed;
    }
  }
  // Checked after the loop, so --root may appear anywhere; an empty argument list fails here.
  if (options.root.empty()) {
    parsed.error = "--root DIR is required (see --help)";
    return parsed;
  }
  // When both flags are given, --presets-only is the one named in the error.
  if ((options.unsignedPresets || options.presetsOnly) && options.presets.empty()) {
    parsed.error = std::string(options.presetsOnly ? "--presets-only" : "--unsigned-presets") +
                   " needs at least one --preset";
    return parsed;
  }
  // These checks run in a fixed order, so only the first one that fails is reported.
  if (options.unsignedPresets && options.urlKeyFile.empty()) {
    parsed.error = "--unsigned-presets needs --url-key-file: without one nothing is signed";
    return parsed;
  }
  if (options.gallery && options.noGallery) {
    parsed.error = "--gallery and --no-gallery contradict each other";
    return parsed;
  }
  // This is the one place options is filled; every earlier return leaves it empty.
  parsed.options = std::move(options);
  return parsed;
}

}  // namespace NImageHost
