/*
 * Frames the three messages between server and worker. Each one is a fixed header whose bytes are
 * copied as they lie in memory, followed by its texts, and goes as one message through
 * SendDescriptorMessage and ReceiveDescriptorMessage. Only the job carries descriptors (two); the
 * hello and the reply carry none. Each receiver checks the header's lengths against the message's
 * own size before it reads any text. A job's query must also parse and print back as the very same
 * bytes.
 */
#include "imagehost/workers/worker_protocol.h"

#include <sys/socket.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "imagehost/imaging/request_normalisation.h"
#include "imagehost/imaging/request_parameters.h"

namespace NImageHost {
namespace {

constexpr std::uint32_t kJobMagic = 0x51564a31;    // "QVJ1"
constexpr std::uint32_t kReplyMagic = 0x51565231;  // "QVR1"
constexpr std::uint32_t kHelloMagic = 0x51564831;  // "QVH1"
// Larger than any request path (headers are 8 KiB) and any message.
constexpr std::size_t kMaxMessage = 64 * 1024;
// Bounds each text on its own. Two full texts (32 KiB) plus a header stay under kMaxMessage, so
// any message the senders build fits.
constexpr std::size_t kMaxText = 16 * 1024;
// A job's descriptors: the source, then the result's memfd.
constexpr std::size_t kJobDescriptors = 2;

// Followed by the path, then the normalised query.
struct SJobHeader {
  std::uint32_t magic;
  std::uint32_t pathLength;
  std::uint32_t queryLength;
  std::uint64_t sourceSize;
};

struct SReplyHeader {
  std::uint32_t magic;
  std::int32_t error;
  std::uint64_t size;
  std::uint32_t messageLength;
  std::uint32_t reportLength;
};

// One message with no descriptor.
bool SendMessage(int socket, const std::vector<char>& bytes) {
  // A null array with a count of zero: the message carries no descriptor.
  return SendDescriptorMessage(socket, bytes.data(), bytes.size(), nullptr, 0);
}

// One message with no descriptor into *bytes: one that carries any is
// malformed (and what it carried is closed).
EReceive ReceiveMessage(int socket, int flags, std::vector<char>* bytes) {
  CUniqueFd unexpected;
  const EReceive received =
      ReceiveDescriptorMessage(socket, flags, kMaxMessage, bytes, &unexpected, 1);
  return received == EReceive::kOk && unexpected.IsOpen() ? EReceive::kMalformed : received;
}

template <typename T>
void Append(std::vector<char>* bytes, const T& value) {
  // Copies the value's raw bytes in host byte order, so the headers read back only where both ends
  // share this layout.
  const auto* first = reinterpret_cast<const char*>(&value);
  bytes->insert(bytes->end(), first, first + sizeof(T));
}

}  // namespace

bool SendHello(int socket) {
  std::vector<char> bytes;
  Append(&bytes, kHelloMagic);
  return SendMessage(socket, bytes);
}

EReceive ReceiveHello(int socket) {
  std::vector<char> bytes;
  const EReceive received = ReceiveMessage(socket, MSG_DONTWAIT, &bytes);
  if (received != EReceive::kOk) {
    return received;
  }
  std::uint32_t magic = 0;
  // A hello is exactly the four bytes of its magic, nothing more or less.
  if (bytes.size() != sizeof(magic)) {
    return EReceive::kMalformed;
  }
  std::memcpy(&magic, bytes.data(), sizeof(magic));
  return magic == kHelloMagic ? EReceive::kOk : EReceive::kMalformed;
}

bool SendJob(int socket, const SWorkerJob& job, int sourceFd, int resultFd) {
  // Normalised here too, so that a request made by hand (not parsed) reads
  // back as the same text.
  SImageRequest request = job.request;
  // Normalises a copy: the caller's job.request is left as it was.
  NormaliseRequest(&request);
  const std::string query = NormalisedQuery(request);
  // Checked before anything is sent, with the same bound ReceiveJob enforces, so an oversized job
  // never reaches the worker.
  if (request.path.size() > kMaxText || query.size() > kMaxText) {
    return false;
  }
  SJobHeader header{};
  header.magic = kJobMagic;
  header.pathLength = static_cast<std::uint32_t>(request.path.size());
  header.queryLength = static_cast<std::uint32_t>(query.size());
  header.sourceSize = job.sourceSize;
  std::vector<char> bytes;
  Append(&bytes, header);
  bytes.insert(bytes.end(), request.path.begin(), request.path.end());
  bytes.insert(bytes.end(), query.begin(), query.end());
  const int fds[kJobDescriptors] = {sourceFd, resultFd};
  return SendDescriptorMessage(socket, bytes.data(), bytes.size(), fds, kJobDescriptors);
}

EReceive ReceiveJob(int socket, SWorkerJob* job, CUniqueFd* sourceFd, CUniqueFd* resultFd) {
  std::vector<char> bytes;
  CUniqueFd fds[kJobDescriptors];
  const EReceive received =
      ReceiveDescriptorMessage(socket, 0, kMaxMessage, &bytes, fds, kJobDescriptors);
  if (received != EReceive::kOk) {
    return received;
  }
  *sourceFd = std::move(fds[0]);
  *resultFd = std::move(fds[1]);
  SJobHeader header{};
  if (bytes.size() < sizeof(header)) {
    return EReceive::kMalformed;
  }
  std::memcpy(&header, bytes.data(), sizeof(header));
  // Safe to subtract because the size was checked just above.
  const std::size_t text = bytes.size() - sizeof(header);
  // Each length is at most kMaxText, so their sum can't overflow. The texts must fill the rest
  // exactly: pathLength 5 and queryLength 19 need text == 24.
  if (header.magic != kJobMagic || header.pathLength > kMaxText || header.queryLength > kMaxText ||
      text != std::size_t{header.pathLength} + header.queryLength || !sourceFd->IsOpen() ||
      !resultFd->IsOpen()) {
    return EReceive::kMalformed;
  }
  const char* first = bytes.data() + sizeof(header);
  const std::string_view query(first + header.pathLength, header.queryLength);
  std::string error;
  // Only the query is parsed. The path is taken as raw bytes below and is never checked against
  // the parameter table.
  std::optional<SImageRequest> request = ParseNormalisedQuery(query, &error);
  // Only the text the server prints is taken: anything else was not made
  // by the server's own SendJob.
  if (!request || NormalisedQuery(*request) != query) {
    return EReceive::kMalformed;
  }
  request->path.assign(first, header.pathLength);
  job->request = std::move(*request);
  job->sourceSize = header.sourceSize;
  return EReceive::kOk;
}

bool SendReply(int socket, const SWorkerReply& reply) {
  // Longer texts are cut to kMaxText; shorter ones go whole.
  const std::string message = reply.message.substr(0, kMaxText);
  const std::string report = reply.report.substr(0, kMaxText);
  SReplyHeader header{};
  header.magic = kReplyMagic;
  header.error = reply.error;
  header.size = reply.size;
  header.messageLength = static_cast<std::uint32_t>(message.size());
  header.reportLength = static_cast<std::uint32_t>(report.size());
  std::vector<char> bytes;
  Append(&bytes, header);
  bytes.insert(bytes.end(), message.begin(), message.end());
  bytes.insert(bytes.end(), report.begin(), report.end());
  return SendMessage(socket, bytes);
}

EReceive ReceiveReply(int socket, SWorkerReply* reply) {
  std::vector<char> bytes;
  const EReceive received = ReceiveMessage(socket, MSG_DONTWAIT, &bytes);
  if (received != EReceive::kOk) {
    return received;
  }
  SReplyHeader header{};
  if (bytes.size() < sizeof(header)) {
    return EReceive::kMalformed;
  }
  std::memcpy(&header, bytes.data(), sizeof(header));
  const std::size_t text = bytes.size() - sizeof(header);
  // messageLength is checked first, so text - messageLength can't wrap. The report then takes
  // exactly the rest: with text 30 and messageLength 10, reportLength must be 20.
  if (header.magic != kReplyMagic || header.messageLength > text ||
      text - header.messageLength != header.reportLength) {
    return EReceive::kMalformed;
  }
  reply->error = header.error;
  reply->size = header.size;
  const char* first = bytes.data() + sizeof(header);
  reply->message.assign(first, header.messageLength);
  reply->report.assign(first + header.messageLength, header.reportLength);
  return EReceive::kOk;
}

}  // namespace NImageHost
