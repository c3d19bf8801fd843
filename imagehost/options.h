// The server's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace NImageHost {

struct SServerOptions {
  std::string root;  // required
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: any free port
  unsigned threads = 0;       // 0: the core count
  std::string modulePath;     // defaults to the module of this build
  bool useModule = true;
  std::uint64_t maxFileBytes = 64u * 1000u * 1000u;
  std::uint64_t maxPixels = 50u * 1000u * 1000u;
  bool accessLog = true;
  // Reading a request (or waiting for the next one on a kept connection)
  // must end within requestTimeout, and each write of a response must make
  // progress within writeTimeout; a client that stalls is dropped.
  std::chrono::milliseconds requestTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
};

struct SParsedOptions {
  std::optional<SServerOptions> options;  // none: see error, or help
  bool help = false;
  std::string error;
};

SParsedOptions ParseOptions(const std::vector<std::string>& arguments);

std::string UsageText();

// The module --module defaults to: the build tree's module for the program
// in the build tree, the installed module for the installed program
// (default_module.cpp, compiled into each program).
std::string DefaultModulePath();

}  // namespace NImageHost
