// The server against hostile clients, over loopback: each case's bytes go
// out on a fresh connection, the answer must be the right client error (or
// the connection closed), and the server must then still serve an image.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/testing/hostile_fixtures.h"
#include "imagehost/testing/image_server_fixture.h"
#include "imagehost/testing/raw_client.h"

namespace NImageHost {
namespace {

using namespace NTesting;
using std::chrono::milliseconds;

// Builds count header lines of a fixed size. For example, ManyHeaders(400, 20) gives 34-byte lines
// for i below 10, 35-byte lines up to 99 and 36-byte lines after, 14290 bytes in all;
// ManyHeaders(1, 9000) gives one 9014-byte line.
std::string ManyHeaders(int count, std::size_t size) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "X-Filler-" + std::to_string(i) + ": " + std::string(size, 'x') + "\r\n";
  }
  return text;
}

// A PNG of only its signature and header chunk, claiming width x height.
Bytes PngClaiming(std::uint32_t width, std::uint32_t height) {
  Bytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // Appends value in big-endian order, as PNG stores integers.
  const auto put32 = [&](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  put32(width);
  put32(height);
  // After the depth and colour type come zero compression, filter and interlace bytes.
  bytes.insert(bytes.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
  // The CRC-32 that PNG puts on each chunk covers the chunk type and data, so it starts at offset
  // 12, past the signature and the length field.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 12; i < bytes.size(); ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is applied only on a set bit.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  put32(~crc);
  // 33 bytes in all, with no pixel data behind the header that claims the size.
  return bytes;
}

// status is the status line expected back; 0 would mean the case expects no answer at all.
struct SHostileCase {
  const char* name;
  std::string bytes;
  unsigned status;
};

// Lets GoogleTest print a case by its name rather than by its bytes.
void PrintTo(const SHostileCase& tested, std::ostream* out) {
  *out << tested.name;
}

class HostileInputTest : public ImageServerTest,
                         public ::testing::WithParamInterface<SHostileCase> {
 protected:
  // Adds to the fixture's tree the sources the cases aim at. The symlinks lead out of the served
  // root, and the other files are broken or misleading images.
  void SetUp() override {
    ImageServerTest::SetUp();
    fs::create_symlink(m_dir / "outside" / "secret.png", m_root / "link-out.png");
    fs::create_symlink(m_dir / "outside", m_root / "linkdir");
    // A FIFO carrying an image's name; reading it would wait for a writer, and its case expects a
    // 404.
    ASSERT_EQ(mkfifo((m_root / "fifo.png").c_str(), 0600), 0);
    WriteFile(m_root / "notes.png", Text("plain text, not an image\n"));
    // The first third of a good PNG, and below it just its 8-byte signature.
    WriteFile(m_root / "half.png",
              Bytes(m_png.begin(), m_png.begin() + static_cast<long>(m_png.size() / 3)));
    WriteFile(m_root / "signature.png", Bytes(m_png.begin(), m_png.begin() + 8));
    // A valid header chunk whose claimed size would need 10^10 pixels.
    WriteFile(m_root / "bomb.png", PngClaiming(100000, 100000));
    WriteFile(m_root / "cut.exr", ExrCutInHeader());
    const Bytes bmp = EncodeBands(FIF_BMP, 24);
    WriteFile(m_root / "cut.bmp",
              Bytes(bmp.begin(), bmp.begin() + static_cast<long>(bmp.size() / 2)));
    WriteFile(m_root / "wide-frame.gif", GifWithFrame(8, 8, 0, 0, 300, 200));
    WriteFile(m_root / "text.png", PngWithTextChunks(32, 8u << 20));
  }
};

// Each case goes out on its own connection. The server must answer with the expected status, or at
// least close, and must still resize an image afterwards.
TEST_P(HostileInputTest, GetsAClientErrorAndTheServerGoesOn) {
  // A one-second request timeout ends any case the server waits on well before the five seconds
  // SendRaw waits.
  StartServer([](SServerOptions& options) { options.requestTimeout = milliseconds(1000); });
  const SRawAnswer answer = SendRaw(m_server->Port(), GetParam().bytes, milliseconds(5000));
  EXPECT_EQ(answer.status, GetParam().status) << answer.text.substr(0, 300);
  // Either a status line came back or the server closed the connection; silence while the
  // connection stays open fails.
  EXPECT_TRUE(answer.status != 0 || answer.closed);
  const SResponse after = Get("/a.png?width=10");
  EXPECT_EQ(after.status, 200u);
  // The follow-up checks the decoded width too, so a server that answers but no longer converts is
  // caught.
  EXPECT_EQ(DecodedSize(after.BodyBytes()).width, 10u);
}

// The two names sit on either side of the limits the cases expect: 3000 bytes gives 414 and 9000
// gives 431.
const std::string kLongName(3000, 'a');
const std::string kHugeName(9000, 'a');

// Every case here tries to reach outside/secret.png or to smuggle a separator or NUL into the
// path. double_encoded decodes once to a literal name starting with %2e%2e, so the case expects
// 404 rather than 400. raw_nul builds its string with an explicit length so the NUL byte stays in
// the path. Symlinks that leave the root expect 403.
INSTANTIATE_TEST_SUITE_P(
    TraversalAndEncoding, HostileInputTest,
    ::testing::Values(
        SHostileCase{"dot_dot", Request("/../outside/secret.png"), 400},
        SHostileCase{"encoded_dot_dot", Request("/%2e%2e/outside/secret.png"), 400},
        SHostileCase{"encoded_slashes", Request("/sub/..%2F..%2Foutside%2Fsecret.png"), 400},
        SHostileCase{"double_encoded", Request("/%252e%252e/outside/secret.png"), 404},
        SHostileCase{"overlong_dots", Request("/%C0%AE%C0%AE/outside/secret.png"), 400},
        SHostileCase{"overlong_slash", Request("/..%C0%AFoutside%C0%AFsecret.png"), 400},
        SHostileCase{"encoded_backslashes", Request("/..%5Coutside%5Csecret.png"), 400},
        SHostileCase{"raw_backslashes", Request("/..\\outside\\secret.png"), 400},
        SHostileCase{"encoded_nul", Request("/a.png%00.txt"), 400},
        SHostileCase{"raw_nul", Request(std::string("/a.png\0.txt", 11)), 400},
        SHostileCase{"absolute_path", Request("//tmp/secret.png"), 400},
        SHostileCase{"encoded_absolute_path", Request("/%2Ftmp%2Fsecret.png"), 400},
        SHostileCase{"absolute_form", Request("http://127.0.0.1/a.png"), 400},
        SHostileCase{"symlink_out", Request("/link-out.png"), 403},
        SHostileCase{"symlinked_folder_out", Request("/linkdir/secret.png"), 403},
        SHostileCase{"folder", Request("/sub"), 404},
        SHostileCase{"fifo", Request("/fifo.png"), 404}));

// Limits and syntax. too_many_headers sends 400 lines of about 14 KB and huge_header one 9014-byte
// line, both expecting 431. body_beyond_limit announces 100,000,000 bytes and sends 1 MiB of them,
// expecting 413 before the rest arrives. An unknown but well-formed method expects 405; a
// malformed one expects 400.
INSTANTIATE_TEST_SUITE_P(
    OversizedAndMalformed, HostileInputTest,
    ::testing::Values(
        SHostileCase{"long_target", Request("/" + kLongName + ".png"), 414},
        SHostileCase{"huge_request_line", Request("/" + kHugeName + ".png"), 431},
        SHostileCase{"too_many_headers", Request("/a.png", ManyHeaders(400, 20)), 431},
        SHostileCase{"huge_header", Request("/a.png", ManyHeaders(1, 9000)), 431},
        SHostileCase{"bad_method_token", "G(T /a.png HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        SHostileCase{"unknown_method", "BREW /a.png HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        SHostileCase{"bad_version", "GET /a.png HTTP/1.x\r\nHost: x\r\n\r\n", 400},
        SHostileCase{"bad_protocol", "GET /a.png HTTX/1.1\r\nHost: x\r\n\r\n", 400},
        SHostileCase{"unsupported_version", "GET /a.png HTTP/2.0\r\nHost: x\r\n\r\n", 400},
        SHostileCase{"version_zero", "GET /a.png HTTP/0.9\r\nHost: x\r\n\r\n", 400},
        SHostileCase{"no_version", "GET /a.png\r\n\r\n", 400},
        SHostileCase{"garbage",
                     std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
                     400},
        SHostileCase{"bad_header_line", Request("/a.png", "no colon here\r\n"), 400},
        SHostileCase{"bad_content_length", Request("/a.png", "Content-Length: -1\r\n"), 400},
        SHostileCase{"length_and_chunked",
                     Request("/a.png", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
        SHostileCase{"body_beyond_limit",
                     Request("/a.png", "Content-Length: 100000000\r\n") + std::string(1 << 20, 'b'),
                     413}));

// A format parameter makes the server decode each source rather than send it as it is. The
// damaged, non-image and oversized sources expect 422 and the cut EXR expects 415. A GIF frame
// larger than its screen and a PNG carrying large text chunks must still convert.
INSTANTIATE_TEST_SUITE_P(
    BadSources, HostileInputTest,
    ::testing::Values(
        SHostileCase{"not_an_image", Request("/notes.png?format=gif"), 422},
        SHostileCase{"truncated", Request("/half.png?format=gif"), 422},
        SHostileCase{"signature_only", Request("/signature.png?format=gif"), 422},
        SHostileCase{"decompression_bomb", Request("/bomb.png?format=gif"), 422},
        SHostileCase{"exr_cut_in_its_header", Request("/cut.exr?format=png"), 415},
        SHostileCase{"truncated_bmp", Request("/cut.bmp?format=png"), 422},
        SHostileCase{"gif_frame_wider_than_its_screen", Request("/wide-frame.gif?format=png"), 200},
        SHostileCase{"png_of_large_text_chunks", Request("/text.png?format=jpeg"), 200}));

// Transfer codings: a request whose body length a proxy could read
// differently gets one 400 and the connection closes; the request hidden
// behind its header is never answered. A lone "chunked" is read as a body
// the server doesn't take, so that connection closes after a 200.
struct STransferCase {
  const char* name;
  std::string header;  // what goes after the Host line
  unsigned status;
  // The request line's version; only the HTTP/1.0 case overrides it.
  const char* version = "HTTP/1.1";
};

void PrintTo(const STransferCase& tested, std::ostream* out) {
  *out << tested.name;
}

class TransferEncodingTest : public ImageServerTest,
                             public ::testing::WithParamInterface<STransferCase> {};

TEST_P(TransferEncodingTest, OnlyALoneChunkedIsTakenAndNothingHidesBehindTheHeader) {
  StartServer();
  const STransferCase& tested = GetParam();
  // After the header comes an empty chunked body and then a second request. If the body length
  // were read differently, that request would surface as a second response.
  const std::string bytes = std::string("GET /a.png?width=10 ") + tested.version +
                            "\r\nHost: 127.0.0.1\r\n" + tested.header + "\r\n" + "0\r\n\r\n" +
                            Request("/sub/b.jpg?width=12");
  const SRawAnswer answer = SendRaw(m_server->Port(), bytes, milliseconds(5000));
  EXPECT_EQ(answer.status, tested.status) << answer.text.substr(0, 300);
  EXPECT_TRUE(answer.closed);
  // Status lines: the first, and any after a line break.
  std::size_t responses = answer.text.rfind("HTTP/1.", 0) == 0 ? 1 : 0;
  for (std::size_t at = answer.text.find("\nHTTP/1."); at != std::string::npos;
       at = answer.text.find("\nHTTP/1.", at + 1)) {
    ++responses;
  }
  // Exactly one response: the request after the body is never answered, whatever the status.
  EXPECT_EQ(responses, 1u) << answer.text.substr(0, 600);
  // A fresh connection still gets served after the closed one.
  EXPECT_EQ(Get("/a.png?width=10").status, 200u);
}

// Only a lone "chunked" in HTTP/1.1, in any letter case, is taken. Lists, parameters, empty
// values, other codings, pairing with Content-Length and HTTP/1.0 all expect 400.
INSTANTIATE_TEST_SUITE_P(
    Codings, TransferEncodingTest,
    ::testing::Values(
        STransferCase{"chunked", "Transfer-Encoding: chunked\r\n", 200},
        STransferCase{"chunked_in_capitals", "Transfer-Encoding: CHUNKED\r\n", 200},
        STransferCase{"gzip", "Transfer-Encoding: gzip\r\n", 400},
        STransferCase{"identity", "Transfer-Encoding: identity\r\n", 400},
        STransferCase{"gzip_then_chunked", "Transfer-Encoding: gzip, chunked\r\n", 400},
        STransferCase{"chunked_then_gzip", "Transfer-Encoding: chunked, gzip\r\n", 400},
        STransferCase{"chunked_twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
        STransferCase{"on_two_lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                      400},
        STransferCase{"empty_element", "Transfer-Encoding: , chunked\r\n", 400},
        STransferCase{"with_a_parameter", "Transfer-Encoding: chunked;q=1\r\n", 400},
        STransferCase{"empty", "Transfer-Encoding: \r\n", 400},
        STransferCase{"gzip_with_length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
        STransferCase{"chunked_with_length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
                      400},
        STransferCase{"chunked_in_http_1_0", "Transfer-Encoding: chunked\r\n", 400, "HTTP/1.0"}));

// However a client's bytes arrive (requests behind one another in one
// write, one request in many small pieces, a connection whose sending side
// ends within a request or after one) each whole request is answered in
// order, and a cut one gets a 400 before the connection closes.
struct SArrivalCase {
  const char* name;
  std::vector<std::string> pieces;  // sent one by one, a moment apart
  bool endSending;                  // shut the sending side after them
  std::vector<unsigned> statuses;   // the status lines that come back, in order
  bool closed;                      // whether the server then closes
};

void PrintTo(const SArrivalCase& tested, std::ostream* out) {
  *out << tested.name;
}

// Splits into pieces of size bytes, the last one possibly shorter. For example, 10 bytes with size
// 7 give pieces of 7 and 3; empty input gives no pieces.
std::vector<std::string> InPieces(const std::string& bytes, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    pieces.push_back(bytes.substr(at, size));
  }
  return pieces;
}

class ArrivalTest : public ImageServerTest, public ::testing::WithParamInterface<SArrivalCase> {};

TEST_P(ArrivalTest, EachWholeRequestIsAnsweredInOrder) {
  StartServer();
  net::io_context io;
  tcp::socket socket = Connect(io, m_server->Port());
  for (const std::string& piece : GetParam().pieces) {
    SendBytes(socket, piece, milliseconds(5000));
    // A short pause between pieces, so the server is likely to receive them in separate reads.
    std::this_thread::sleep_for(milliseconds(2));
  }
  if (GetParam().endSending) {
    // Half-closes the socket: the server sees the end of input while this side can still read its
    // answers.
    ASSERT_EQ(shutdown(socket.native_handle(), SHUT_WR), 0);
  }
  const SRawAnswer answer = ReadAnswer(socket, milliseconds(1500));
  std::vector<unsigned> statuses;
  // Reads the three digits after each "HTTP/1.1 " as a status, in the order they arrived.
  for (std::size_t at = answer.text.find("HTTP/1.1 "); at != std::string::npos;
       at = answer.text.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(static_cast<unsigned>(std::stoul(answer.text.substr(at + 9, 3))));
  }
  EXPECT_EQ(statuses, GetParam().statuses) << answer.text.substr(0, 300);
  EXPECT_EQ(answer.closed, GetParam().closed);
  EXPECT_EQ(Get("/a.png?width=10").status, 200u);
}

// a_request_and_a_half sends 7-byte pieces ending in an unfinished request. Only the whole one is
// answered and the connection stays open. cut_within_the_header half-closes inside a header and
// expects a 400 and a close.
INSTANTIATE_TEST_SUITE_P(
    Pieces, ArrivalTest,
    ::testing::Values(
        SArrivalCase{
            "pipelined",
            {Request("/a.png?width=10") + Request("/missing.png") + Request("/a.png?width=12")},
            false,
            {200, 404, 200},
            false},
        SArrivalCase{"byte_by_byte", InPieces(Request("/a.png?width=10"), 1), false, {200}, false},
        SArrivalCase{"a_request_and_a_half",
                     InPieces(Request("/a.png?width=10") + "GET /a.png?wid", 7),
                     false,
                     {200},
                     false},
        SArrivalCase{"cut_within_the_header",
                     {"GET /a.png?width=10 HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
                     true,
                     {400},
                     true},
        SArrivalCase{"ended_after_a_request", {Request("/a.png?width=10")}, true, {200}, true}));

// Clients that stall are dropped once the request timeout has passed,
// whatever they sent so far; the receive timeout here is well beyond it.
TEST_F(ImageServerTest, StalledClientsAreDropped) {
  // Each stall must end in a close within the ten-second receive timeout, ten times the request
  // timeout.
  StartServer([](SServerOptions& options) { options.requestTimeout = milliseconds(1000); });
  const std::string stalls[] = {
      "",                                                  // connects, sends nothing
      "GET /a.png HTTP/1.1\r\nHost: 127.0.0.1\r\n",        // half a request
      Request("/a.png?width=10") + "GET /a.png HTTP/1.1",  // a response, then half another
  };
  for (const std::string& stall : stalls) {
    const SRawAnswer answer = SendRaw(m_server->Port(), stall, milliseconds(10000));
    EXPECT_TRUE(answer.closed) << stall;
  }
  EXPECT_EQ(Get("/a.png").status, 200u);
}

TEST_F(ImageServerTest, AClientTricklingItsHeaderIsDroppedAtTheTimeout) {
  StartServer([](SServerOptions& options) { options.requestTimeout = milliseconds(1000); });
  net::io_context io;
  tcp::socket socket = Connect(io, m_server->Port());
  // The request carries a 200-byte filler header, so sending it one byte per 100 ms takes over 20
  // seconds, far past the one-second timeout.
  const std::string request = Request("/a.png", ManyHeaders(1, 200));
  // Each byte comes well within the timeout; the request as a whole does not.
  for (std::size_t sent = 0; sent < request.size() && !WaitFor(socket, POLLIN, milliseconds(0));
       ++sent) {
    SendBytes(socket, request.substr(sent, 1), milliseconds(1000));
    std::this_thread::sleep_for(milliseconds(100));
  }
  const SRawAnswer answer = ReadAnswer(socket, milliseconds(10000));
  EXPECT_TRUE(answer.closed);
  // The dropped client gets no status line at all, only the close.
  EXPECT_EQ(answer.status, 0u) << answer.text;
  EXPECT_EQ(Get("/a.png").status, 200u);
}

// A client that asks for large images and never reads them holds no
// thread: others are served meanwhile, with one event loop as with several,
// before its response's time is up or after.
struct SNonReaderCase {
  const char* name;
  unsigned threads;
  milliseconds responseTimeout;
};

void PrintTo(const SNonReaderCase& tested, std::ostream* out) {
  *out << tested.name;
}

class NonReadingClientTest : public ImageServerTest,
                             public ::testing::WithParamInterface<SNonReaderCase> {};

// The large BMP keeps the non-reading client's response from fitting into the socket buffers, so
// its output stays pending.
TEST_P(NonReadingClientTest, DoesNotBlockOtherClients) {
  WriteFile(m_root / "big.bmp", MakeSampleImage(2000, 2000, EImageFormat::kBmp));
  StartServer([](SServerOptions& options) {
    options.threads = GetParam().threads;
    options.responseTimeout = GetParam().responseTimeout;
  });
  const SNonReader stuck(m_server->Port(), "/big.bmp", 3);
  // Time for a worker to take the first request and fill the socket buffers.
  std::this_thread::sleep_for(milliseconds(1500));

  // A second client asks for a small image while the first sits unread; Connection: close lets the
  // answer end with the close.
  const SRawAnswer other = SendRaw(
      m_server->Port(), Request("/a.png?width=10", "Connection: close\r\n"), milliseconds(10000));
  EXPECT_EQ(other.status, 200u) << other.text.substr(0, 200);
  EXPECT_TRUE(other.closed);
}

// Two threads and one thread with a long response timeout show the stuck connection holds no
// thread. One thread with a one-second timeout covers serving after the server drops it.
INSTANTIATE_TEST_SUITE_P(
    Threads, NonReadingClientTest,
    ::testing::Values(SNonReaderCase{"another_thread_serves", 2, milliseconds(30000)},
                      SNonReaderCase{"one_loop_serves_both", 1, milliseconds(30000)},
                      SNonReaderCase{"one_loop_after_the_drop", 1, milliseconds(1000)}));

}  // namespace
}  // namespace NImageHost
