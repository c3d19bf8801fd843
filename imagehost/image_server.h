// CImageServer: the HTTP/1.1 image server.
//
// One event loop per thread reads requests, answers cached images and
// writes responses, never waiting on a client or a conversion; conversions
// run on a bounded pool beside them, one per key and source time however
// many requests want it. The module's contract holds throughout: each pass
// through its hook chain runs whole on one loop thread, and its WriteClient
// returns once the connection has the bytes.
//
// Start, RunThreads, RunUntilSignal and Stop are called from one controlling
// thread; Counters may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagehost/connections/event_loop.h"
#include "imagehost/connections/port_lock.h"
#include "imagehost/connections/server_context.h"
#include "imagehost/requests/gallery.h"
#include "imagehost/requests/url_signer.h"

namespace NImageHost {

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
  // One line saying that the module found no settings file, where it
  // looked and what it runs on instead; empty when it read one (or there
  // is no module).
  std::string SettingsNote() const;
  // One line saying what bounds a conversion worker's memory (its own
  // cgroup, or an address-space limit and why); empty when converting in
  // process.
  const std::string& WorkerBoundNote() const { return m_workerBoundNote; }
  std::uint16_t Port() const { return m_port; }

  // Starts the event-loop threads; they run until Stop.
  void RunThreads();
  // Runs until SIGINT or SIGTERM, then stops (the module's Unloaded
  // included, so that it writes its snapshot); SIGHUP reopens the access
  // log file. Reads the module's figures once a second meanwhile, which
  // dates its snapshots. The caller blocks the three signals in every
  // thread before Start (see BlockStopSignals).
  void RunUntilSignal();
  // Stops accepting, gives requests in progress the shutdown time to
  // finish, kills the conversion workers still busy, closes what is left,
  // joins every thread, then calls the module's Unloaded. Idempotent.
  void Stop();

  SCounterSnapshot Counters() const;

 private:
  SServerOptions m_options;
  CSourceRoot m_root;
  std::unique_ptr<CUrlSigner> m_signer;      // null without --url-key-file; outlives the loops
  std::unique_ptr<CSourceStates> m_sources;  // outlives the loops
  std::unique_ptr<CModuleLibrary> m_module;
  bool m_loadedAnswer = false;
  std::string m_loadedText;  // what Loaded said, for Description
  // Which thread counts were left to the CPUs this process may use, for
  // Description.
  bool m_loopsFromCpus = false;
  bool m_conversionsFromCpus = false;
  std::unique_ptr<CConversionFlights> m_flights;
  std::unique_ptr<CWorkerSet> m_workers;  // null when converting in process
  std::string m_workerBoundNote;
  std::unique_ptr<CConversionPool> m_pool;
  std::unique_ptr<COutputBudget> m_outputBudget;
  std::unique_ptr<CServerCounters> m_counters;
  std::unique_ptr<CAccessLogFile> m_accessLog;  // null with --access-log off; outlives the loops
  std::unique_ptr<SServerContext> m_context;
  std::unique_ptr<CGallery> m_gallery;  // null with the gallery off; stopped before the loops
  // Held while the loops listen, so that no second server joins their port.
  std::optional<CPortLock> m_portLock;
  std::vector<std::unique_ptr<CEventLoop>> m_loops;
  std::uint16_t m_port = 0;
  bool m_running = false;
  bool m_stopped = false;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and the threads it
// starts afterwards, so that RunUntilSignal alone takes them.
void BlockStopSignals();

}  // namespace NImageHost
