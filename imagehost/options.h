// The server's command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "imagehost/source_formats.h"
#include "imagehost/test_hooks.h"

namespace NImageHost {

struct SServerOptions {
  std::string root;  // required
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: any free port
  unsigned threads = 0;       // 0: the CPUs this process may use
  std::string modulePath;     // defaults to the module of this build
  bool useModule = true;
  std::uint64_t maxFileBytes = 64u * 1000u * 1000u;
  std::uint64_t maxPixels = 50u * 1000u * 1000u;
  // Where the access log goes: "-" standard output, else a file appended
  // to (reopened on SIGHUP); empty: no access log (--access-log off).
  std::string accessLog = "-";
  // Converted images keep the source's EXIF, XMP, IPTC and comments; by
  // default only the colour profile survives.
  bool keepMetadata = false;
  // Source formats decoded; a source in another is answered 415.
  CSourceFormats sourceFormats = CSourceFormats::Default();
  // Reading a request (or waiting for the next one on a kept connection)
  // must end within requestTimeout; a client that stalls is dropped.
  std::chrono::milliseconds requestTimeout{30000};
  // A source's state (times, size) is kept after it is opened, so that a
  // hit opens no file, until a change in its folders is notified; where
  // changes can't be notified, for sourceCheckInterval. Zero: every request
  // opens its source.
  std::chrono::milliseconds sourceCheckInterval{1000};

  // Conversions: at most conversionThreads at once (0: the CPUs this
  // process may use), at most conversionQueue more waiting (beyond: 503 at
  // once), and a request waits at most conversionWait for its conversion
  // (beyond: 503).
  unsigned conversionThreads = 0;
  std::size_t conversionQueue = 64;
  std::chrono::milliseconds conversionWait{60000};

  // Conversions run in worker processes (see workers/): each may add at
  // most maxConversionBytes to its worker's memory (0: a default from the
  // machine's memory and the number of workers) and take at most
  // conversionTimeout, after which its worker is killed (503). In process:
  // unconfined and unbounded, for measuring what the workers cost.
  std::uint64_t maxConversionBytes = 0;
  std::chrono::milliseconds conversionTimeout{30000};
  bool conversionsInProcess = false;
  // The program started as a worker; empty: the server's own executable.
  std::string workerProgram;
  // The user a server started as root runs its workers as.
  std::string workerUser = "nobody";
  // A worker's forbidden system call is named in the failure's log line
  // (the filter traps instead of killing at once).
  bool workerFilterDebug = false;

  // Response bytes held for clients that haven't taken them yet: per
  // connection and in all. A response that would pass either is not
  // started: the client gets a 503 instead.
  std::uint64_t maxConnectionOutputBytes = 256u * 1000u * 1000u;
  std::uint64_t maxOutputBytes = 1000u * 1000u * 1000u;
  // A response still being written must reach the client at minRate bytes
  // a second on average and finish within responseTimeout; otherwise its
  // connection ends.
  std::uint64_t minRate = 240;
  std::chrono::milliseconds responseTimeout{300000};

  // Signed URLs: with a key file, every image request needs a signature by
  // one of its keys (requests/url_signer.h); empty: none is asked for.
  std::string urlKeyFile;
  // Named sets of parameters, asked for with ?preset=NAME: name to query.
  std::map<std::string, std::string, std::less<>> presets;
  // A bare preset needs no signature even with a key file.
  bool unsignedPresets = false;
  // Only presets are served.
  bool presetsOnly = false;
  // The gallery at "/": on by default without a key file; with one, off
  // unless asked for (gallery), since it hands out signed links to every
  // image under the root, which a site may not want to publish. noGallery
  // turns it off either way. See GalleryServed.
  bool gallery = false;
  bool noGallery = false;

  // What one answer may be, checked before decoding: at most
  // maxOutputPixels (0: maxPixels) and at most maxAnswerBytes. A worker's
  // result past maxAnswerBytes is also refused before it is mapped.
  std::uint64_t maxOutputPixels = 0;
  std::uint64_t maxAnswerBytes = 64u * 1000u * 1000u;

  // Cache-Control max-age of successful answers, in seconds.
  std::uint32_t maxAgeSeconds = 3600;

  // On SIGINT or SIGTERM, requests in progress get this long to finish.
  std::chrono::milliseconds shutdownTimeout{10000};

  // Set by tests only; never from the command line.
  STestHooks testHooks;
};

struct SParsedOptions {
  std::optional<SServerOptions> options;  // none: see error, or help
  bool help = false;
  std::string error;
};

// Whether "/" lists the images.
inline bool GalleryServed(const SServerOptions& options) {
  return !options.noGallery && (options.gallery || options.urlKeyFile.empty());
}

SParsedOptions ParseOptions(const std::vector<std::string>& arguments);

std::string UsageText();

// The module --module defaults to: the build tree's module for the program
// in the build tree, the installed module for the installed program
// (default_module.cpp, compiled into each program).
std::string DefaultModulePath();

}  // namespace NImageHost
