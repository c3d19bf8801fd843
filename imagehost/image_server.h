// CImageServer: the HTTP/1.1 image server.
//
// A fixed pool of threads runs every connection. Reading a request waits
// without holding a thread; a request, once read, is served on the thread
// that read it: the conversion runs through the module's hook (or straight
// through the host's conversion with --no-module) and the response is
// written synchronously, as the module's request block requires.
//
// Start and Stop are called from one controlling thread; the counters may be
// read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/module_host/module_library.h"
#include "imagehost/options.h"
#include "imagehost/requests/metrics_page.h"
#include "imagehost/requests/source_file.h"
#include "imagehost/server_counters.h"

namespace NImageHost {

struct SServerCounters {
  std::atomic<std::uint64_t> conversions{0};    // sources decoded and encoded
  std::atomic<std::uint64_t> sourcesOpened{0};  // files opened under the root
  std::atomic<std::uint64_t> cacheHits{0};      // answered by the module, nothing converted
  std::array<std::atomic<std::uint64_t>, kStatusSlots> requestsByStatus{};
  std::array<std::atomic<std::uint64_t>, kCacheOutcomes> requestsByCache{};
  std::atomic<std::uint64_t> bodyBytesSent{0};
  std::array<std::atomic<std::uint64_t>, kConversionSecondsBuckets.size() + 1> conversionBuckets{};
  std::atomic<std::uint64_t> conversionNanoseconds{0};
};

class CImageServer {
 public:
  explicit CImageServer(SServerOptions options);
  ~CImageServer();
  CImageServer(const CImageServer&) = delete;
  CImageServer& operator=(const CImageServer&) = delete;

  // Checks the root, loads the module and calls its Loaded, and starts
  // listening. False, with *error saying why, if the server can't run.
  bool Start(std::string* error);
  // What the server does, for its start-up line.
  std::string Description() const;
  std::uint16_t Port() const { return m_port; }

  // Runs the worker threads until Stop.
  void RunThreads();
  // Runs the worker threads until SIGINT or SIGTERM, then stops.
  void RunUntilSignal();
  // Stops taking and serving requests, joins the threads, then calls the
  // module's Unloaded. Idempotent.
  void Stop();

  const SServerCounters& Counters() const { return m_counters; }
  // The counters now, for /metrics and the page at "/".
  SCounterSnapshot Snapshot() const;

  class CSession;

 private:
  void Accept();
  void JoinThreads();

  SServerOptions m_options;
  CSourceRoot m_root;
  std::unique_ptr<CModuleLibrary> m_module;
  std::string m_loadedText;  // what Loaded said, for Description
  SMetricsInfo m_metricsInfo;
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::uint16_t m_port = 0;
  std::vector<std::thread> m_threads;
  SServerCounters m_counters;
};

}  // namespace NImageHost
