// A job on a real SOCK_SEQPACKET pair: the request reaches the worker as the
// same request, every parameter included, and a job whose texts are not
// what the server's SendJob makes is refused.
#include "imagehost/workers/worker_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "imagehost/imaging/request_normalisation.h"
#include "imagehost/imaging/request_parameters.h"

namespace NImageHost {
namespace {

struct SChannel {
  CUniqueFd server;
  CUniqueFd worker;
  CUniqueFd source;  // stand-ins for the source file and the result's memfd
  CUniqueFd result;
};

SChannel MakeChannel() {
  SChannel channel;
  int ends[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  channel.server.Reset(ends[0]);
  channel.worker.Reset(ends[1]);
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  channel.source.Reset(ends[0]);
  channel.result.Reset(ends[1]);
  return channel;
}

// The request a query asks for, normalised, as the server's parser makes
// it.
SImageRequest Parsed(const std::string& path, const std::string& query) {
  std::string error;
  std::optional<SImageRequest> request = ParseNormalisedQuery(query, &error);
  EXPECT_TRUE(request) << query << ": " << error;
  if (!request) {
    return {};
  }
  request->path = path;
  return *request;
}

TEST(WorkerProtocolTest, AJobCarriesEveryParameterOfItsRequest) {
  struct SCase {
    const char* path;
    const char* query;
  } const cases[] = {
      {"a.png", ""},
      {"d/\xC3\xA9t\xC3\xA9%?&=.jpg", "format=webp&width=320&quality=70"},
      {"a.png", "format=jpeg&width=300&height=200&fit=pad&background=102030&enlarge=0"},
      {"a.png", "width=300&height=200&gravity=focus&fx=0.25&fy=0.9&dpr=1.5"},
      {"a.png", "width=300&height=200&gravity=smart&crop=10,0.1,0.5,400&trim=12"},
      {"a.png", "rotate=270&flip=hv&blur=2.5&sharpen=0.3&crop=0.0,0,1.0,0.5"},
      {"a.png",
       "format=avif&width=64&height=64&fit=fill&rotate=90&flip=h&blur=100&sharpen=10&trim=0"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.query);
    SChannel channel = MakeChannel();
    SWorkerJob sent;
    sent.request = Parsed(c.path, c.query);
    sent.sourceSize = 12345;
    ASSERT_TRUE(SendJob(channel.server.Get(), sent, channel.source.Get(), channel.result.Get()));
    SWorkerJob received;
    CUniqueFd source;
    CUniqueFd result;
    ASSERT_EQ(ReceiveJob(channel.worker.Get(), &received, &source, &result), EReceive::kOk);
    EXPECT_TRUE(received.request == sent.request) << NormalisedRequest(received.request);
    EXPECT_EQ(NormalisedRequest(received.request), NormalisedRequest(sent.request));
    EXPECT_EQ(received.sourceSize, 12345u);
    EXPECT_TRUE(source.IsOpen());
    EXPECT_TRUE(result.IsOpen());
  }
}

// A request made by hand, not parsed, goes as its normalised self.
TEST(WorkerProtocolTest, AHandMadeRequestIsSentNormalised) {
  SChannel channel = MakeChannel();
  SWorkerJob sent;
  sent.request.path = "a.png";
  sent.request.format = EImageFormat::kPng;
  sent.request.width = 10;
  sent.request.background = 0xFF0000;  // can't show in a PNG without a pad
  sent.request.fit = EFit::kContain;   // nothing to fit with one side
  ASSERT_TRUE(SendJob(channel.server.Get(), sent, channel.source.Get(), channel.result.Get()));
  SWorkerJob received;
  CUniqueFd source;
  CUniqueFd result;
  ASSERT_EQ(ReceiveJob(channel.worker.Get(), &received, &source, &result), EReceive::kOk);
  SImageRequest expected = sent.request;
  NormaliseRequest(&expected);
  EXPECT_TRUE(received.request == expected);
  EXPECT_EQ(NormalisedRequest(received.request), "a.png?format=png&width=10");
}

// The job's fixed part as the worker reads it: magic, the path's and the
// query's lengths, the source's size.
struct SRawJobHeader {
  std::uint32_t magic;
  std::uint32_t pathLength;
  std::uint32_t queryLength;
  std::uint64_t sourceSize;
};
constexpr std::uint32_t kJobMagic = 0x51564a31;

std::vector<char> RawJob(const std::string& path, const std::string& query,
                         std::uint32_t queryLength) {
  SRawJobHeader header{kJobMagic, static_cast<std::uint32_t>(path.size()), queryLength, 10};
  std::vector<char> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  bytes.insert(bytes.end(), path.begin(), path.end());
  bytes.insert(bytes.end(), query.begin(), query.end());
  return bytes;
}

TEST(WorkerProtocolTest, AJobThatIsNotWhatTheServerSendsIsMalformed) {
  // The well-formed job first, so that the others' refusal is the text's.
  const std::string good = "format=png&width=10";
  struct SCase {
    const char* name;
    std::vector<char> bytes;
    EReceive expected;
  } const cases[] = {
      {"the server's own", RawJob("a.png", good, 19), EReceive::kOk},
      {"no parameters", RawJob("a.png", "", 0), EReceive::kOk},
      {"query longer than sent", RawJob("a.png", good, 20), EReceive::kMalformed},
      {"query shorter than sent", RawJob("a.png", good, 18), EReceive::kMalformed},
      {"unknown parameter", RawJob("a.png", "size=3", 6), EReceive::kMalformed},
      {"out of bounds", RawJob("a.png", "width=16385", 11), EReceive::kMalformed},
      {"a repeat", RawJob("a.png", "width=3&width=3", 15), EReceive::kMalformed},
      {"out of order", RawJob("a.png", "width=10&format=png", 19), EReceive::kMalformed},
      {"not normalised", RawJob("a.png", "width=010", 9), EReceive::kMalformed},
      {"a dpr", RawJob("a.png", "width=10&dpr=2", 14), EReceive::kMalformed},
      {"an escape", RawJob("a.png", "format=pn%67", 12), EReceive::kMalformed},
      {"a dropped default", RawJob("a.png", "rotate=0", 8), EReceive::kMalformed},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    SChannel channel = MakeChannel();
    const int fds[2] = {channel.source.Get(), channel.result.Get()};
    ASSERT_TRUE(
        SendDescriptorMessage(channel.server.Get(), c.bytes.data(), c.bytes.size(), fds, 2));
    SWorkerJob received;
    CUniqueFd source;
    CUniqueFd result;
    EXPECT_EQ(ReceiveJob(channel.worker.Get(), &received, &source, &result), c.expected);
  }
}

}  // namespace
}  // namespace NImageHost
