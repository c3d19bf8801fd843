/*
 * Builds and runs the image server. Start checks the options, loads the optional module, fixes the
 * thread counts, and either starts conversion worker processes or leaves conversions in process.
 * It then builds the shared server context from the members, takes the port and makes one event
 * loop per thread. RunThreads or RunUntilSignal then starts the loops. Stop takes everything down
 * in an order that keeps each loop alive while work can still be posted to it. Description and
 * SettingsNote build start-up text from the state Start leaves.
 */
#include "imagehost/image_server.h"

#include <malloc.h>
#include <signal.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/module_host/settings_report.h"
#include "imagehost/requests/image_request.h"
#include "imagehost/requests/url_key_file.h"
#include "imagehost/usable_cpus.h"
#include "imagehost/workers/conversion_worker.h"
#include "imagehost/workers/worker_cgroup.h"
#include "imagehost/workers/worker_confinement.h"
#include "imagehost/workers/worker_privileges.h"

namespace NImageHost {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Shutdown looks this often whether the connections have finished.
constexpr auto kShutdownPoll = std::chrono::milliseconds(20);
// The wait for a signal reads the module's figures this often, so that the
// snapshot age in /metrics is at most this much short without a scrape.
constexpr timespec kFiguresPoll{1, 0};

}  // namespace

// Threads inherit the signal mask, so this must run before any thread starts. The signals then
// stay pending for sigtimedwait in RunUntilSignal and never reach a handler.
void BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

CImageServer::CImageServer(SServerOptions options)
    : m_options(std::move(options)), m_root(m_options.root) {}

CImageServer::~CImageServer() {
  Stop();
}

bool CImageServer::Start(std::string* error) {
  InitialiseFreeImage();
  // Image buffers (converted in process) are made on many threads: with
  // glibc's sliding threshold most would stay in some thread's arena.
  mallopt(M_MMAP_THRESHOLD, kImageMapThresholdBytes);
  if (!m_root.IsValid()) {
    *error = "--root " + m_options.root + " is not a readable folder";
    return false;
  }
  for (const auto& [name, query] : m_options.presets) {
    // Checks each preset by parsing its query as a request on a dummy path; the first bad one
    // stops start-up, naming the preset.
    const SParsedRequest check = ParseImageRequest("/preset-check?" + query);
    if (!check.key) {
      *error = "--preset " + name + ": " + check.error;
      return false;
    }
  }
  if (!m_options.urlKeyFile.empty()) {
    // Without a key file m_signer stays null; a failed read or signer leaves the callee's message
    // in *error.
    auto keys = ReadUrlKeyFile(m_options.urlKeyFile, error);
    if (!keys) {
      return false;
    }
    m_signer = CUrlSigner::Make(std::move(*keys), error);
    if (!m_signer) {
      return false;
    }
  }
  boost::system::error_code ec;
  const net::ip::address address = net::ip::make_address(m_options.address, ec);
  if (ec) {
    *error = "--listen " + m_options.address + " is not an IP address";
    return false;
  }
  if (m_options.useModule) {
    m_module = CModuleLibrary::Load(m_options.modulePath, error);
    if (!m_module) {
      return false;
    }
    // A false answer does not stop start-up; it only changes the text recorded for Description.
    m_loadedAnswer = m_module->CallLoaded();
    m_loadedText = m_loadedAnswer
                       ? "Loaded: true, settings in force"
                       : "Loaded: false, its Quarvo.setting was refused; running without expiry";
  }
  // Thread counts left at 0 mean the CPUs this process may use (its
  // affinity mask, a cgroup's CPU quota); from here on they are set.
  const unsigned cores = UsableCpus();
  // Recorded before the counts are overwritten, so Description can tell which ones came from the
  // CPU count.
  m_loopsFromCpus = m_options.threads == 0;
  m_conversionsFromCpus = m_options.conversionThreads == 0;
  m_options.threads = m_loopsFromCpus ? cores : m_options.threads;
  m_options.conversionThreads = m_conversionsFromCpus ? cores : m_options.conversionThreads;
  const unsigned loops = m_options.threads;
  m_flights = std::make_unique<CConversionFlights>();
  if (!m_options.conversionsInProcess) {
    SWorkerSettings settings;
    settings.maxPixels = m_options.maxPixels;
    settings.maxOutputPixels = m_options.maxOutputPixels;
    settings.maxAnswerBytes = m_options.maxAnswerBytes;
    settings.keepMetadata = m_options.keepMetadata;
    settings.sourceFormats = m_options.sourceFormats;
    settings.maxFileBytes = m_options.maxFileBytes;
    if (m_options.maxConversionBytes == 0) {
      // Filled only when left at 0, and stored back so Description reports the figure in force.
      m_options.maxConversionBytes = DefaultConversionMemory(m_options.conversionThreads);
    }
    settings.memoryBytes = SanitizerBuild() ? 0 : m_options.maxConversionBytes;
    settings.answerBytes = m_options.maxAnswerBytes;
    // The wall-clock bound stays the conversion timeout; the CPU bound ends
    // a worker that spins even where nobody waits for it, with room for the
    // decoders' second thread.
    const auto timeoutSeconds =
        std::chrono::ceil<std::chrono::seconds>(m_options.conversionTimeout).count();
    // A timeout of 2500 ms rounds up to 3 s, giving 2 * 3 + 1 = 7 CPU seconds.
    settings.cpuSeconds = 2 * static_cast<std::uint64_t>(timeoutSeconds) + 1;
    settings.filterMode = m_options.workerFilterDebug ? EFilterMode::kDebug : EFilterMode::kKill;
    // The worker user is looked up only when running as root; a failed lookup stops start-up.
    if (geteuid() == 0 &&
        !LookUpWorkerUser(m_options.workerUser, &settings.uid, &settings.gid, error)) {
      return false;
    }
    // Also writes m_workerBoundNote. A null result turns off cgroup memory in the settings.
    std::shared_ptr<const CWorkerCgroups> cgroups = ProcessWorkerCgroups(&m_workerBoundNote);
    settings.cgroupMemory = cgroups != nullptr;
    m_workers = std::make_unique<CWorkerSet>(m_options.conversionThreads, m_options.workerProgram,
                                             settings, std::move(cgroups));
    std::string why;
    if (!m_workers->Start(&why)) {
      *error = "cannot start the conversion workers: " + why;
      // Dropping the set leaves m_workers null, which the rest of the class reads as converting in
      // process.
      m_workers.reset();
      return false;
    }
  }
  // The pool and the budgets are made in both modes.
  m_pool =
      std::make_unique<CConversionPool>(m_options.conversionThreads, m_options.conversionQueue);
  m_outputBudget = std::make_unique<COutputBudget>(m_options.maxOutputBytes);
  m_counters = std::make_unique<CServerCounters>(loops);
  if (!m_options.accessLog.empty()) {
    m_accessLog = CAccessLogFile::Open(m_options.accessLog, error);
    if (!m_accessLog) {
      return false;
    }
  }
  SMetricsInfo metricsInfo;
  metricsInfo.moduleLoaded = m_module != nullptr;
  metricsInfo.loadedAnswer = m_loadedAnswer;
  metricsInfo.threads = loops;
  metricsInfo.startTimeSeconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  SAccessRules access;
  access.signer = m_signer.get();
  access.presets = &m_options.presets;
  access.unsignedPresets = m_options.unsignedPresets;
  access.presetsOnly = m_options.presetsOnly;
  // The handler context keeps references to these members, which is why they must outlive the
  // loops; sources is filled once m_sources exists.
  SHandlerContext handlers{m_options,       m_root,      m_module.get(), *m_flights, *m_pool,
                           m_workers.get(), *m_counters, metricsInfo,    nullptr,    access};
  m_sources = std::make_unique<CSourceStates>(m_root, m_options.sourceCheckInterval,
                                              !m_options.testHooks.sourceNotificationsOff);
  handlers.sources = m_sources.get();
  m_context = std::make_unique<SServerContext>(handlers, *m_outputBudget);
  // Set once the context exists: the output figures are the transport's.
  m_context->snapshot = [context = m_context.get()] { return Snapshot(*context); };
  m_context->accessLog = m_accessLog.get();
  if (GalleryServed(m_options)) {
    SGallerySettings gallery;
    gallery.beforeWalk = m_options.testHooks.galleryWalk;
    m_gallery = std::make_unique<CGallery>(
        m_root, m_signer.get(), [context = m_context.get()] { return Snapshot(*context); },
        std::move(gallery));
    m_context->gallery = m_gallery.get();
  }

  // Taken only after every other check, so a refused start never holds the port.
  m_portLock = CPortLock::Acquire(tcp::endpoint(address, m_options.port), error);
  if (!m_portLock) {
    *error = "cannot listen on " + m_options.address + ":" + std::to_string(m_options.port) + ": " +
             *error;
    return false;
  }
  // The loops listen on the endpoint the lock reports, and Port later returns its port.
  tcp::endpoint endpoint = m_portLock->Endpoint();
  for (unsigned i = 0; i < loops; ++i) {
    auto loop = std::make_unique<CEventLoop>(*m_context, i);
    std::string why;
    if (!loop->Listen(endpoint, &why)) {
      *error = "cannot listen on " + m_options.address + ":" + std::to_string(endpoint.port()) +
               ": " + why;
      // On any loop's failure the loops made so far and the lock are dropped, so nothing listens
      // on the port.
      m_loops.clear();
      m_portLock.reset();
      return false;
    }
    m_loops.push_back(std::move(loop));
  }
  m_port = endpoint.port();
  return true;
}

std::string CImageServer::Description() const {
  // An IPv6 address goes in brackets, so that the line's URL is one.
  const std::string host = m_options.address.find(':') == std::string::npos
                               ? m_options.address
                               : "[" + m_options.address + "]";
  // Counts not given on the command line say where they came from.
  const std::string fromCpus = " (the CPUs this process may use)";
  // When both counts came from the CPUs, the note appears once, after the conversion threads.
  const bool both = m_loopsFromCpus && m_conversionsFromCpus;
  std::string text =
      "imagehost: listening on http://" + host + ":" + std::to_string(m_port) + "/ with " +
      std::to_string(m_loops.size()) + " event loops" + (m_loopsFromCpus && !both ? fromCpus : "") +
      " and " + std::to_string(m_options.conversionThreads) + " conversion threads" +
      (both                    ? " (each: the CPUs this process may use)"
       : m_conversionsFromCpus ? fromCpus
                               : "") +
      (m_workers
           ? " in worker processes (" + std::to_string(m_options.maxConversionBytes / 1000000) +
                 " MB, " + std::to_string(m_options.conversionTimeout.count() / 1000) + " s each); "
           : " in this process, unconfined; ");
  if (m_module) {
    text += "module " + m_module->Path() + " (ModuleID " + std::to_string(m_module->ModuleId()) +
            "; " + m_loadedText;
    QuarvoCacheStatistics statistics{};
    // The cache part appears only when statistics are readable; it prefers the settings summary
    // and falls back to the memory budget.
    if (m_module->Statistics(&statistics)) {
      QuarvoCacheSettings settings{};
      text += "; cache " +
              (m_module->Settings(&settings)
                   ? SettingsSummary(settings)
                   : "budget " + std::to_string(statistics.memoryMax) + " bytes") +
              ", " + std::to_string(statistics.entries) + " images";
    }
    text += ")";
  } else {
    text += "no module: every request is converted";
  }
  return text;
}

std::string CImageServer::SettingsNote() const {
  if (!m_module) {
    return {};
  }
  const std::string problem = SettingsFileProblem(m_module->SettingsPath());
  // An empty problem means a settings file was read, so there is nothing to say.
  if (problem.empty()) {
    return {};
  }
  std::string text = "imagehost: the module found no settings at " + m_module->SettingsPath() +
                     " (" + problem + "), so it runs on its built-in settings";
  QuarvoCacheSettings settings{};
  if (m_module->Settings(&settings)) {
    text += ": " + SettingsSummary(settings);
  }
  return text;
}

void CImageServer::RunThreads() {
  for (const auto& loop : m_loops) {
    loop->Start();
  }
  // Set after the loops start, so Stop waits for connections only when loops have run.
  m_running = true;
}

void CImageServer::RunUntilSignal() {
  RunThreads();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  for (;;) {
    // Waits at most kFiguresPoll; a negative result means no signal from the set arrived in that
    // time.
    const int received = sigtimedwait(&signals, nullptr, &kFiguresPoll);
    if (received < 0) {
      // The poll's time passed (or a signal outside the set interrupted).
      QuarvoCacheStatistics figures{};
      if (m_module) {
        // The values are dropped; only the read itself matters here.
        m_module->Statistics(&figures);
      }
      continue;
    }
    // SIGINT and SIGTERM end the wait; SIGHUP reopens the log and keeps waiting, and a failed
    // reopen is printed without stopping the server.
    if (received != SIGHUP) {
      break;
    }
    std::string error;
    if (m_accessLog && !m_accessLog->Reopen(&error)) {
      std::fprintf(stderr, "imagehost: %s\n", error.c_str());
    }
  }
  Stop();
}

void CImageServer::Stop() {
  // Both the destructor and RunUntilSignal call Stop, so the second call returns at once.
  if (m_stopped) {
    return;
  }
  m_stopped = true;
  if (m_context) {
    // Set before the loops begin shutdown, so handlers can see the server is draining.
    m_context->draining.store(true, std::memory_order_relaxed);
  }
  if (m_running) {
    for (const auto& loop : m_loops) {
      loop->BeginShutdown();
    }
    // Polls the open connections every kShutdownPoll until none are left or shutdownTimeout has
    // passed, whichever comes first.
    const auto giveUp = std::chrono::steady_clock::now() + m_options.shutdownTimeout;
    const auto open = [this] {
      std::int64_t count = 0;
      for (const auto& loop : m_loops) {
        count += loop->OpenConnections();
      }
      return count;
    };
    while (open() > 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(kShutdownPoll);
    }
  }
  // Conversions still running in workers are killed and end with a 503;
  // in process they finish. Their outcomes are posted to loops that still
  // exist; waiting conversions are dropped.
  if (m_workers) {
    m_workers->Stop();
  }
  if (m_pool) {
    m_pool->Stop();
  }
  // Pages waiting are dropped; the one being made is posted to its loop.
  if (m_gallery) {
    m_gallery->Stop();
  }
  // No conversion runs now: the idle workers end too.
  m_workers.reset();
  // The loops end only after the workers, pool and gallery have stopped, so every outcome posted
  // to a loop still finds it. The port lock is released after the loops are gone.
  for (const auto& loop : m_loops) {
    loop->Stop();
  }
  m_loops.clear();
  m_portLock.reset();
  // No hook runs once the loops have ended.
  if (m_module) {
    m_module->CallUnloaded();
  }
}

SCounterSnapshot CImageServer::Counters() const {
  // Before Start has made a context, all counters read as zero.
  return m_context ? Snapshot(*m_context) : SCounterSnapshot{};
}

}  // namespace NImageHost
