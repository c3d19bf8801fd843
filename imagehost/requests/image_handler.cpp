#include "imagehost/requests/image_handler.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "imagehost/jobs/conversion_task.h"
#include "imagehost/requests/image_request.h"
#include "output/http_date.h"

namespace NImageHost {
namespace http = boost::beast::http;

namespace {

http::status SourceErrorStatus(ESourceError error, std::string* message) {
  switch (error) {
    case ESourceError::kNotFound:
    case ESourceError::kNotAFile:
      *message = "no such image";
      return http::status::not_found;
    case ESourceError::kOutside:
      *message = "the path leads outside the served folder";
      return http::status::forbidden;
    case ESourceError::kTooLarge:
      *message = "the source file is larger than this server reads";
      return http::status::unprocessable_entity;
    case ESourceError::kUnreadable:
    case ESourceError::kNone:
      break;
  }
  *message = "the image can't be read";
  return http::status::forbidden;
}

}  // namespace

// What the conversion's thread needs to run the leader's second pass. leads
// is set once the request is known to lead, before the conversion starts.
struct CImageHandler::SAnswerPlan {
  CModuleLibrary* module = nullptr;
  SChainRequest request;
  RecordingMaker recorder;
  std::atomic<bool> leads{false};
};

// The leader's second pass, made on the conversion's thread.
struct CImageHandler::SPreparedAnswer {
  std::unique_ptr<IRecording> recording;
  SChainPass pass;
};

CImageHandler::CImageHandler(const SHandlerContext& context, SCounterShard& counters,
                             IExchange& exchange)
    : m_context(context), m_counters(counters), m_exchange(exchange) {}

bool CImageHandler::Serve(const SRequestKey& key, const SRequestHead& head,
                          const SRequestKey* interim) {
  IResponse& response = m_exchange.Response();
  SHandlingNotes& notes = m_exchange.Notes();
  // A source whose state is kept is not opened for a hit; a miss opens it
  // to convert it.
  CSourceFile source;
  SSourceState& state = m_sourceState;
  const bool known =
      m_context.sources != nullptr && m_context.sources->Find(key.image.path, &state);
  if (!known && !OpenSource(key.image.path, &source, &state)) {
    return true;
  }

  // A client's copy as new as the source (to the second Last-Modified
  // carries) needs no conversion and no cache lookup.
  if (!head.ifModifiedSince.empty() &&
      NQuarvo::NotModifiedSince(state.modified, head.ifModifiedSince)) {
    response.SendNotModified(NQuarvo::HttpDateString(state.modified));
    return true;
  }

  m_request.method = std::string(head.method);
  // Keyed by the source time, not the modification time alone, so that a
  // file replaced with its old modification time kept is converted afresh.
  m_request.key = key;
  m_request.sourceTime = state.sourceTime;
  m_request.translatedPath = state.translatedPath;

  bool needsConversion = false;
  notes.cache = RunChain(nullptr, &needsConversion);
  if (!needsConversion) {
    return true;
  }
  if (interim != nullptr) {
    ConvertInBackground(key);
    response.LimitMaxAge(kInterimMaxAgeSeconds);
    return Serve(*interim, head);
  }
  if (known) {
    // The kept state answered no hit: the file is opened to be converted,
    // and if it has changed since (a change not notified yet), the module
    // is asked again for what it may hold of the file as it is.
    SSourceState current;
    if (!OpenSource(key.image.path, &source, &current)) {
      return true;
    }
    if (current.sourceTime != state.sourceTime || current.translatedPath != state.translatedPath) {
      m_request.sourceTime = current.sourceTime;
      m_request.translatedPath = current.translatedPath;
      notes.cache = RunChain(nullptr, &needsConversion);
      if (!needsConversion) {
        return true;
      }
    }
  }
  const std::uint64_t sourceTime = m_request.sourceTime;

  // A miss: wait for the conversion of this key and source time, starting
  // it if nobody has.
  m_waitingFor = ++m_lastGeneration;
  CountOwn(m_counters.requestsWaitingForConversion, std::int64_t{1});
  CConversionFlights& flights = m_context.flights;
  const std::uint64_t generation = m_waitingFor;
  const LoopResumer resume = m_exchange.Resumer();
  // With a module, the leader's second pass runs on the conversion's thread
  // into a recording (see IRecording), which OnConversion adopts. Only the
  // leader: a follower's answer is admitted against the output bounds on
  // its loop before it is copied, so that a crowd waiting for one image
  // can't make the server hold a copy per client outside those bounds.
  std::shared_ptr<SAnswerPlan> plan;
  if (m_context.module != nullptr) {
    plan = std::make_shared<SAnswerPlan>();
    plan->module = m_context.module;
    plan->request = m_request;
    plan->recorder = m_exchange.Recorder();
  }
  const auto role =
      flights.Join(key, sourceTime,
                   [this, resume, &flights, generation, key, sourceTime, plan](
                       const Outcome& outcome, FlightId flight) {
                     std::shared_ptr<SPreparedAnswer> prepared;
                     if (plan && plan->leads.load(std::memory_order_acquire) &&
                         outcome->state == EOutcomeState::kImage) {
                       prepared = std::make_shared<SPreparedAnswer>();
                       prepared->recording = plan->recorder();
                       prepared->pass = RunChainPass(plan->module, plan->request,
                                                     *prepared->recording, outcome.get());
                     }
                     resume([this, &flights, generation, key, sourceTime, outcome, flight,
                             prepared](bool connectionLives) {
                       if (connectionLives) {
                         OnConversion(generation, outcome, key, sourceTime, flight, prepared.get());
                       } else {
                         flights.Done(key, sourceTime, flight);
                       }
                     });
                   });
  if (role == CConversionFlights::ERole::kFollower) {
    notes.waited = EConversionWait::kShared;
    return false;
  }
  notes.waited = EConversionWait::kOwn;
  if (plan) {
    plan->leads.store(true, std::memory_order_release);
  }
  auto owned = std::make_shared<CSourceFile>(std::move(source));
  const SConversionServices services{m_context.options, m_context.flights, m_context.workers,
                                     m_context.counters};
  auto submitted = m_context.pool.Submit([services, key, sourceTime, owned](unsigned thread) {
    RunConversionTask(services, thread, key, sourceTime, *owned);
  });
  if (!submitted) {
    auto refused = std::make_shared<SConversionOutcome>();
    refused->state = EOutcomeState::kRefused;
    flights.Complete(key, sourceTime, std::move(refused));
  }
  return false;
}

bool CImageHandler::OpenSource(const std::string& path, CSourceFile* source, SSourceState* state) {
  CSourceStates* states = m_context.sources;
  const CSourceStates::Mark before = states != nullptr ? states->Before() : 0;
  const ESourceError sourceError =
      m_context.root.Open(path, m_context.options.maxFileBytes, source);
  if (sourceError != ESourceError::kNone) {
    std::string message;
    const http::status status = SourceErrorStatus(sourceError, &message);
    m_exchange.Response().SendText(status, message);
    return false;
  }
  CountOwn(m_counters.sourcesOpened);
  state->modified = source->ModificationTime();
  state->sourceTime = source->SourceTime();
  state->translatedPath = source->TranslatedPath();
  if (states != nullptr) {
    states->Remember(path, *source, before);
  }
  return true;
}

void CImageHandler::ConvertInBackground(const SRequestKey& key) {
  if (m_context.module == nullptr) {
    // Nothing would keep the image for the visitors after this one.
    return;
  }
  CSourceFile source;
  if (m_context.root.Open(key.image.path, m_context.options.maxFileBytes, &source) !=
      ESourceError::kNone) {
    return;
  }
  const std::uint64_t sourceTime = source.SourceTime();
  auto plan = std::make_shared<SAnswerPlan>();
  plan->module = m_context.module;
  plan->request.method = "GET";
  plan->request.key = key;
  plan->request.sourceTime = sourceTime;
  plan->request.translatedPath = source.TranslatedPath();
  // The recording takes the module's answer, which no client reads.
  plan->recorder = m_exchange.Recorder();
  CConversionFlights& flights = m_context.flights;
  // Delivered on the conversion's thread (or here, for an outcome already
  // there); touches nothing of this handler, which may be gone by then.
  const auto role = flights.Join(
      key, sourceTime, [&flights, key, sourceTime, plan](const Outcome& outcome, FlightId flight) {
        if (plan->leads.load(std::memory_order_acquire) &&
            outcome->state == EOutcomeState::kImage) {
          const std::unique_ptr<IRecording> recording = plan->recorder();
          RunChainPass(plan->module, plan->request, *recording, outcome.get());
        }
        flights.Done(key, sourceTime, flight);
      });
  if (role == CConversionFlights::ERole::kFollower) {
    return;
  }
  plan->leads.store(true, std::memory_order_release);
  auto owned = std::make_shared<CSourceFile>(std::move(source));
  const SConversionServices services{m_context.options, m_context.flights, m_context.workers,
                                     m_context.counters};
  if (!m_context.pool.SubmitBackground([services, key, sourceTime, owned](unsigned thread) {
        RunConversionTask(services, thread, key, sourceTime, *owned);
      })) {
    auto refused = std::make_shared<SConversionOutcome>();
    refused->state = EOutcomeState::kRefused;
    flights.Complete(key, sourceTime, std::move(refused));
  }
}

void CImageHandler::Abandon() {
  if (m_waitingFor != 0) {
    m_waitingFor = 0;
    CountOwn(m_counters.requestsWaitingForConversion, std::int64_t{-1});
  }
}

void CImageHandler::OnConversion(std::uint64_t generation, const Outcome& outcome,
                                 const SRequestKey& key, std::uint64_t sourceTime, FlightId flight,
                                 SPreparedAnswer* prepared) {
  CConversionFlights& flights = m_context.flights;
  if (m_waitingFor == 0 || generation != m_waitingFor) {
    // No longer this connection's request (it timed out, or the connection
    // moved on): the outcome is only given back.
    flights.Done(key, sourceTime, flight);
    return;
  }
  m_waitingFor = 0;
  CountOwn(m_counters.requestsWaitingForConversion, std::int64_t{-1});
  IResponse& response = m_exchange.Response();
  SHandlingNotes& notes = m_exchange.Notes();
  // The flight keeps its outcome until its waiters are done so that a
  // request missing the cache just before the image is stored still takes
  // it. Without a module nothing is stored: the flight ends as the outcome
  // is taken, and a request sent after this answer converts afresh.
  const bool bridgeToTheCache = m_context.module != nullptr;
  if (!bridgeToTheCache) {
    flights.Done(key, sourceTime, flight);
  }
  if (outcome->state == EOutcomeState::kRefused) {
    // Refused at once: the request waited for nothing.
    notes.waited = EConversionWait::kNone;
    CountOwn(m_counters.conversionsRefused);
    response.SendText(http::status::service_unavailable,
                      "the server is busy converting other images; try again shortly",
                      "Retry-After: 1\r\n");
  } else if (outcome->state == EOutcomeState::kRetryLater) {
    response.SendText(http::status::service_unavailable, outcome->message, "Retry-After: 5\r\n");
  } else {
    if (notes.waited == EConversionWait::kShared) {
      CountOwn(m_counters.conversionsShared);
    }
    notes.conversion = outcome->took;
    bool unused = false;
    if (prepared != nullptr) {
      response.Adopt(*prepared->recording);
      notes.cache = AnswerAfterPass(prepared->pass, true, &unused);
    } else {
      notes.cache = RunChain(outcome.get(), &unused);
    }
  }
  if (bridgeToTheCache) {
    flights.Done(key, sourceTime, flight);
  }
  m_exchange.Finish();
}

ECacheOutcome CImageHandler::RunChain(const SConversionOutcome* outcome, bool* needsConversion) {
  const SChainPass pass = RunChainPass(m_context.module, m_request, m_exchange.Response(), outcome);
  return AnswerAfterPass(pass, outcome != nullptr, needsConversion);
}

ECacheOutcome CImageHandler::AnswerAfterPass(const SChainPass& pass, bool converted,
                                             bool* needsConversion) {
  CModuleLibrary* module = m_context.module;
  IResponse& response = m_exchange.Response();
  *needsConversion = false;
  if (!response.Started() && response.OutputRefusal() != EOutputRefusal::kNone) {
    // The answer is there but can't be held for this client now.
    CountOwn(m_counters.responsesRefusedForOutput);
    if (response.OutputRefusal() == EOutputRefusal::kOverServerLimit) {
      response.SendText(http::status::service_unavailable,
                        "the server holds too many unsent responses; try again shortly",
                        "Retry-After: 1\r\n");
    } else {
      response.SendText(http::status::service_unavailable,
                        "the response is larger than this server holds for one client");
    }
    return ECacheOutcome::kNone;
  }
  if (pass.needsConversion) {
    *needsConversion = true;
    return ECacheOutcome::kNone;
  }
  if (!response.Started() && pass.error != EConversionError::kNone) {
    response.SendText(pass.error == EConversionError::kUnsupportedFormat
                          ? http::status::unsupported_media_type
                          : http::status::unprocessable_entity,
                      pass.message);
    return ECacheOutcome::kNone;
  }
  if (module == nullptr) {
    return converted ? ECacheOutcome::kOff : ECacheOutcome::kNone;
  }
  if (response.Responder() == EResponder::kModule) {
    return converted ? ECacheOutcome::kStored : ECacheOutcome::kHit;
  }
  return converted ? ECacheOutcome::kMiss : ECacheOutcome::kNone;
}

}  // namespace NImageHost
