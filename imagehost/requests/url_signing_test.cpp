// Signed URLs and presets: the key file, the signature check and the preset
// expansion on their own, then through a server whose root is watched, so
// that a refused request is seen to touch no file.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/requests/request_access.h"
#include "imagehost/requests/url_key_file.h"
#include "imagehost/requests/url_signer.h"
#include "imagehost/sign_command.h"
#include "imagehost/testing/image_server_fixture.h"
#include "imagehost/workers/unique_fd.h"

namespace NImageHost {
namespace {

using namespace NTesting;

// 64 hex digits, 32 bytes, the least allowed.
const std::string kKeyA(64, 'a');
// 66 digits, so 33 bytes, mixing upper and lower case digits.
const std::string kKeyB = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef00";

// Writes the keys one per line, first key first, and builds a signer that signs with the first key
// and verifies with all of them.
std::unique_ptr<CUrlSigner> SignerOf(const std::vector<std::string>& hexKeys) {
  std::string text;
  for (const std::string& key : hexKeys) {
    text += key + "\n";
  }
  std::string error;
  auto keys = ParseUrlKeys(text, "test", &error);
  EXPECT_TRUE(keys) << error;
  auto signer = CUrlSigner::Make(std::move(*keys), &error);
  EXPECT_TRUE(signer) << error;
  return signer;
}

// chmod after writing sets the exact mode whatever the umask is.
void WriteKeyFile(const fs::path& path, const std::string& text, mode_t mode) {
  WriteFile(path, Text(text));
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(UrlKeyFileTest, RefusesFilesOthersCanReadAndKeysThatAreShortOrNotHex) {
  char pattern[] = "/tmp/imagehost-keys-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // 40 digits make 20 bytes, under the 32 that are needed.
  const std::string shortKey(40, 'c');  // 20 bytes
  struct SCase {
    const char* name;
    std::string text;
    mode_t mode;
    // Each refused case names a piece of its message. Only "rotated" is accepted.
    std::string expected;  // part of the error; empty: accepted
  } cases[] = {
      {"rotated", kKeyA + "\n\n" + kKeyB + "\r\n", 0600, ""},
      {"group-readable", kKeyA + "\n", 0640, "can be read by group or others (mode 0640)"},
      {"world-readable", kKeyA + "\n", 0604, "can be read by group or others (mode 0604)"},
      {"short", kKeyA + "\n" + shortKey + "\n", 0600,
       "line 2 holds a key of 20 bytes; at least 32"},
      {"not-hex", std::string(63, 'a') + "g\n", 0600, "line 1 is not a key in hex"},
      {"odd", std::string(65, 'a') + "\n", 0600, "line 1 has an odd number of hex digits"},
      {"empty", "\n\n", 0600, "holds no key"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    WriteKeyFile(path, c.text, c.mode);
    std::string error;
    const auto keys = ReadUrlKeyFile(path.string(), &error);
    if (c.expected.empty()) {
      // The blank line and the CRLF are skipped, leaving exactly kKeyA and kKeyB.
      ASSERT_TRUE(keys) << error;
      EXPECT_EQ(keys->size(), 2u);
      continue;
    }
    EXPECT_FALSE(keys);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // Every message names the file.
    EXPECT_NE(error.find(path.string()), std::string::npos) << error;
    // No key's text reaches a message.
    EXPECT_EQ(error.find(std::string(16, 'a')), std::string::npos) << error;
    EXPECT_EQ(error.find(std::string(16, 'c')), std::string::npos) << error;
  }
  std::string error;
  // A file that isn't there fails at open, before any other check.
  EXPECT_FALSE(ReadUrlKeyFile((dir / "missing").string(), &error));
  EXPECT_NE(error.find("can't be opened"), std::string::npos) << error;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST(UrlSignerTest, SignsWithHmacSha256InBase64UrlWithoutPadding) {
  // HMAC-SHA256 under the key 0x61 * 32 of "/a.png?width=10", in base64url
  // without padding, as Python's hmac module and `openssl dgst -mac hmac`
  // give it.
  std::string key;
  // Thirty-two "61" pairs make the 32 bytes of 0x61.
  for (int i = 0; i < 32; ++i) {
    key += "61";
  }
  const auto signer = SignerOf({key});
  ASSERT_TRUE(signer);
  const std::string signature = signer->SignatureOf("/a.png?width=10", 0);
  // A fixed vector that pins HMAC-SHA256 and the unpadded base64url: 32 MAC bytes make 43
  // characters.
  EXPECT_EQ(signature, "vT1-3j5nmYsKdChTvvPcWiWB4FWK1UnVdGOLy84oSxA");
  // Sign signs the target without the parameter and appends it with '&' when a query exists.
  EXPECT_EQ(signer->Sign("/a.png?width=10"), "/a.png?width=10&s=" + signature);
  // With no query the parameter opens it with '?'.
  EXPECT_EQ(signer->Sign("/a.png"), "/a.png?s=" + signer->SignatureOf("/a.png", 0));
}

// Each thread keeps its own keyed copies per signer: signing the same
// target again, on this thread and on others, and with a signer made after
// another was let go, must each give that signer's own signature.
TEST(UrlSignerTest, EachSignerKeepsItsOwnKeyOnEveryThread) {
  const auto first = SignerOf({kKeyA});
  ASSERT_TRUE(first);
  const std::string byFirst = first->SignatureOf("/a.png?width=10", 0);
  std::string byFirstAgain;
  std::string bySecond;
  {
    // second lives only in this block, so its per-thread contexts are cached on this thread and
    // then left stale.
    const auto second = SignerOf({kKeyB});
    ASSERT_TRUE(second);
    bySecond = second->SignatureOf("/a.png?width=10", 0);
    // Signing with first again must replace the cached contexts of second, since the cache holds
    // one signer at a time.
    byFirstAgain = first->SignatureOf("/a.png?width=10", 0);
  }
  EXPECT_NE(bySecond, byFirst);
  EXPECT_EQ(byFirstAgain, byFirst);
  // third is made after second is gone and may reuse its address. Its own number keeps the stale
  // copies of second from being taken for its own, and it gives the same signature as second
  // because the key is the same.
  const auto third = SignerOf({kKeyB});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->SignatureOf("/a.png?width=10", 0), bySecond);
  std::vector<std::string> onThreads(4);
  std::vector<std::thread> threads;
  for (std::string& signature : onThreads) {
    // Each thread makes its own copy of the keyed context on its first signature and reuses it for
    // the other 99.
    threads.emplace_back([&first, &signature] {
      for (int i = 0; i < 100; ++i) {
        signature = first->SignatureOf("/a.png?width=10", 0);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const std::string& signature : onThreads) {
    EXPECT_EQ(signature, byFirst);
  }
}

TEST(UrlSignerTest, Base64UrlMatchesTheAlphabetAndDropsPadding) {
  const unsigned char bytes[] = {0xFB, 0xFF, 0xBF, 0x00, 0x10};
  // Three bytes are 24 bits, exactly four characters, and these bits fall on the alphabet's last
  // two entries, '-' and '_'.
  EXPECT_EQ(Base64Url(bytes, 3), "-_-_");
  // Five bytes are 40 bits: six full characters, then 4 bits padded with two zero bits into a
  // seventh, with no '='.
  EXPECT_EQ(Base64Url(bytes, 5), "-_-_ABA");
  EXPECT_EQ(Base64Url(bytes, 0), "");
}

// Only a last "s" that is the sole one of its name is accepted. Any earlier "s", even bare, makes
// the target misplaced.
TEST(SignatureSplitTest, FindsOnlyALastSoleParameterS) {
  struct SCase {
    const char* target;
    EAccessRefusal refusal;
    const char* signedPart;
    const char* signature;
  } cases[] = {
      {"/a.png?width=1&s=X", EAccessRefusal::kNone, "/a.png?width=1", "X"},
      {"/a.png?s=X", EAccessRefusal::kNone, "/a.png", "X"},
      {"/a&b.png?s=X", EAccessRefusal::kNone, "/a&b.png", "X"},
      {"/a.png?s", EAccessRefusal::kNone, "/a.png", ""},
      {"/a.png", EAccessRefusal::kSignatureMissing, "", ""},
      {"/a.png?width=1", EAccessRefusal::kSignatureMissing, "", ""},
      {"/a.png?ss=X", EAccessRefusal::kSignatureMissing, "", ""},
      {"/a.png?s=X&width=1", EAccessRefusal::kSignatureMisplaced, "", ""},
      {"/a.png?s=X&s=Y", EAccessRefusal::kSignatureMisplaced, "", ""},
      {"/a.png?width=1&s&s=Y", EAccessRefusal::kSignatureMisplaced, "", ""},
  };
  // "/a&b.png?s=X" passes because a '&' before the '?' is ignored. "/a.png?s" has an empty
  // signature, and "ss" is no "s".
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.target);
    const SSignatureSplit split = SplitSignature(c.target);
    EXPECT_EQ(split.refusal, c.refusal);
    if (c.refusal == EAccessRefusal::kNone) {
      EXPECT_EQ(split.signedPart, c.signedPart);
      EXPECT_EQ(split.signature, c.signature);
    }
  }
}

TEST(PresetAccessTest, PresetsAreWrittenOutAndStandAlone) {
  // "plain" expands to nothing, so its request becomes the bare path.
  const PresetMap presets = {{"thumb", "format=webp&width=320"}, {"plain", ""}};
  const auto signer = SignerOf({kKeyA});
  struct SCase {
    const char* name;
    // In field order: signer, presets, unsignedPresets, presetsOnly.
    SAccessRules rules;
    std::string target;
    // The HTTP status expected; when it isn't 0, result is a piece of the message rather than a
    // target.
    unsigned status;  // 0: allowed
    std::string result;
    EAccessRefusal refusal;
  } cases[] = {
      {"named",
       {nullptr, &presets, false, false},
       "/a.png?preset=thumb",
       0,
       "/a.png?format=webp&width=320",
       EAccessRefusal::kNone},
      {"named, empty",
       {nullptr, &presets, false, false},
       "/a.png?preset=plain",
       0,
       "/a.png",
       EAccessRefusal::kNone},
      {"no preset",
       {nullptr, &presets, false, false},
       "/a.png?width=5",
       0,
       "/a.png?width=5",
       EAccessRefusal::kNone},
      {"unknown",
       {nullptr, &presets, false, false},
       "/a.png?preset=big",
       400,
       "no preset named 'big'",
       EAccessRefusal::kNone},
      {"unknown, odd name",
       {nullptr, &presets, false, false},
       "/a.png?preset=%3Cb%3E",
       400,
       "(not a preset name)",
       EAccessRefusal::kNone},
      {"none configured",
       {nullptr, nullptr, false, false},
       "/a.png?preset=thumb",
       400,
       "no preset named 'thumb'",
       EAccessRefusal::kNone},
      {"mixed after",
       {nullptr, &presets, false, false},
       "/a.png?preset=thumb&width=5",
       400,
       "stands alone",
       EAccessRefusal::kNone},
      {"mixed before",
       {nullptr, &presets, false, false},
       "/a.png?width=5&preset=thumb",
       400,
       "stands alone",
       EAccessRefusal::kNone},
      {"presets only, no preset",
       {nullptr, &presets, false, true},
       "/a.png?width=5",
       403,
       "presets only",
       EAccessRefusal::kNotAPreset},
      {"presets only, bare path",
       {nullptr, &presets, false, true},
       "/a.png",
       403,
       "presets only",
       EAccessRefusal::kNotAPreset},
      {"presets only, preset",
       {nullptr, &presets, false, true},
       "/a.png?preset=thumb",
       0,
       "/a.png?format=webp&width=320",
       EAccessRefusal::kNone},
      {"unsigned preset allowed",
       {signer.get(), &presets, true, false},
       "/a.png?preset=thumb",
       0,
       "/a.png?format=webp&width=320",
       EAccessRefusal::kNone},
      {"unsigned preset, not allowed",
       {signer.get(), &presets, false, false},
       "/a.png?preset=thumb",
       403,
       "no signature",
       EAccessRefusal::kSignatureMissing},
      {"unsigned preset mixed",
       {signer.get(), &presets, true, false},
       "/a.png?preset=thumb&width=5",
       403,
       "no signature",
       EAccessRefusal::kSignatureMissing},
      {"unsigned non-preset",
       {signer.get(), &presets, true, false},
       "/a.png?width=5",
       403,
       "no signature",
       EAccessRefusal::kSignatureMissing},
      {"preset with a wrong signature",
       {signer.get(), &presets, true, false},
       "/a.png?preset=thumb&s=" + std::string(43, 'A'),
       403,
       "does not match",
       EAccessRefusal::kSignatureWrong},
      {"signed preset",
       {signer.get(), &presets, false, false},
       signer->Sign("/a.png?preset=thumb"),
       0,
       "/a.png?format=webp&width=320",
       EAccessRefusal::kNone},
      {"signed, presets only",
       {signer.get(), &presets, false, true},
       signer->Sign("/a.png?width=5"),
       403,
       "presets only",
       EAccessRefusal::kNotAPreset},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through CheckAccess alone, with no server. "unsigned preset mixed" isn't
    // bare, so it is verified and found to have no signature. The wrong signature has the right
    // length, 43, so it is wrong rather than malformed. "signed, presets only" passes the
    // signature check and is then refused as no preset.
    const SAccessDecision decision = CheckAccess(c.rules, c.target);
    EXPECT_EQ(decision.refusal, c.refusal);
    if (c.status == 0) {
      EXPECT_TRUE(decision.allowed) << decision.message;
      EXPECT_EQ(decision.target, c.result);
    } else {
      EXPECT_FALSE(decision.allowed);
      EXPECT_EQ(static_cast<unsigned>(decision.status), c.status);
      EXPECT_NE(decision.message.find(c.result), std::string::npos) << decision.message;
      // Every refusal message is one line.
      EXPECT_EQ(decision.message.find('\n'), std::string::npos);
    }
  }
}

// Counts opens and reads of files in the folders it watches.
class CAccessProbe {
 public:
  // Non-blocking, so Events can drain the queue and return. Watching a folder reports opens and
  // reads of the files in it.
  explicit CAccessProbe(const std::vector<fs::path>& folders)
      : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const fs::path& folder : folders) {
      EXPECT_GE(inotify_add_watch(m_fd.Get(), folder.c_str(), IN_OPEN | IN_ACCESS), 0);
    }
  }
  // Events since the last call.
  unsigned Events() {
    unsigned events = 0;
    // Aligned so the event headers can be read in place. Each event is its header followed by len
    // bytes of name.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = read(m_fd.Get(), buffer, sizeof buffer);
      // With nothing queued, read fails rather than blocks, which ends the count.
      if (got <= 0) {
        return events;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        ++events;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  CUniqueFd m_fd;
};

class SignedUrlServerTest : public ImageServerTest {
 protected:
  // The file holds kKeyA then kKeyB, so A signs and both verify. edit runs after the key file is
  // set and may change more.
  void StartSigned(const std::function<void(SServerOptions&)>& edit = {}) {
    const fs::path keys = m_dir / "keys";
    WriteKeyFile(keys, kKeyA + "\n" + kKeyB + "\n", 0600);
    StartServer([&](SServerOptions& options) {
      options.urlKeyFile = keys.string();
      if (edit) {
        edit(options);
      }
    });
  }
};

TEST_F(SignedUrlServerTest, OnlyValidSignaturesReachTheFiles) {
  StartSigned();
  const auto byA = SignerOf({kKeyA});
  const auto byB = SignerOf({kKeyB});
  // A valid 32-byte key that the server doesn't hold.
  const auto byOther = SignerOf({std::string(64, 'f')});
  // All the refused cases are built from this one signed target, changed in one way each.
  const std::string target = "/a.png?width=10";
  const std::string good = byA->Sign(target);
  const std::string signature = byA->SignatureOf(target, 0);
  struct SCase {
    const char* name;
    std::string target;
    // Names the refusal reason in /metrics.
    const char* reason;  // the refusal's label
  } refused[] = {
      {"missing", target, "signature_missing"},
      {"missing, no query", "/a.png", "signature_missing"},
      {"missing, no such file", "/nothing-here.png?width=10", "signature_missing"},
      {"wrong", target + "&s=" + std::string(43, 'A'), "signature_wrong"},
      {"an unknown key", byOther->Sign(target), "signature_wrong"},
      {"truncated", good.substr(0, good.size() - 1), "signature_malformed"},
      {"padded", good + "=", "signature_malformed"},
      {"s not last", "/a.png?s=" + signature + "&width=10", "signature_misplaced"},
      {"s twice", good + "&s=" + signature, "signature_misplaced"},
      {"encoded differently", "/%61.png?width=10&s=" + signature, "signature_wrong"},
      {"query encoded differently", "/a.png?width=%310&s=" + signature, "signature_wrong"},
      {"dot-dot", "/sub/../a.png?width=10&s=" + signature, "signature_wrong"},
      {"double slash", "//a.png?width=10&s=" + signature, "signature_wrong"},
      {"reordered",
       "/a.png?format=png&width=10&s=" + byA->SignatureOf("/a.png?width=10&format=png", 0),
       "signature_wrong"},
      {"another path", "/sub/b.jpg?width=10&s=" + signature, "signature_wrong"},
      {"another path, no such file", "/nothing-here.png?width=10&s=" + signature,
       "signature_wrong"},
  };
  // Made after the server has started, so it sees only what the requests below do.
  CAccessProbe probe({m_root, m_root / "sub"});
  std::map<std::string, unsigned> expectedByReason;
  for (const SCase& c : refused) {
    SCOPED_TRACE(c.name);
    // "truncated" has 42 characters and "padded" has 44, so both are malformed. The re-encoded,
    // dot-dot and double-slash spellings change the bytes signed, so each signature is wrong.
    const SResponse response = Get(c.target);
    EXPECT_EQ(response.status, 403u) << response.body;
    // The one '\n' must be the body's last byte.
    EXPECT_EQ(response.body.find('\n'), response.body.size() - 1) << "one line: " << response.body;
    ++expectedByReason[c.reason];
  }
  // The same refusal for a file that exists and one that doesn't.
  EXPECT_EQ(Get("/a.png?width=10").body, Get("/nothing-here.png?width=10").body);
  expectedByReason["signature_missing"] += 2;
  // None of the refused requests opened or read anything under the root.
  EXPECT_EQ(probe.Events(), 0u) << "a refused request touched the root";
  const SCounterSnapshot afterRefusals = m_server->Counters();
  EXPECT_EQ(afterRefusals.sourcesOpened, 0u);
  EXPECT_EQ(afterRefusals.conversions, 0u);

  const SResponse metrics = Get("/metrics");
  ASSERT_EQ(metrics.status, 200u);
  for (const auto& [reason, count] : expectedByReason) {
    EXPECT_NE(metrics.body.find("imagehost_requests_refused_total{reason=\"" + reason + "\"} " +
                                std::to_string(count)),
              std::string::npos)
        << reason << "\n"
        << metrics.body;
  }

  // Each key of the rotated file verifies; the probe sees the files read.
  for (const auto* signer : {byA.get(), byB.get()}) {
    // Both keys in the file verify, and a signed request opens the file.
    const SResponse response = Get(signer->Sign("/sub/b.jpg?format=png&width=20"));
    EXPECT_EQ(response.status, 200u) << response.body;
  }
  EXPECT_GT(probe.Events(), 0u) << "the probe sees no access at all";
  // A valid signature is needed before a missing file answers 404.
  EXPECT_EQ(Get(byB->Sign("/nothing-here.png")).status, 404u);
}

TEST_F(SignedUrlServerTest, ThePagesNeedNoSignatureAndTheGallerySignsItsLinks) {
  // The gallery lists and signs its links.
  StartSigned([](SServerOptions& options) { options.gallery = true; });
  EXPECT_EQ(Get("/metrics").status, 200u);
  const SResponse index = Get("/");
  ASSERT_EQ(index.status, 200u);
  // Every image link and thumbnail on the page is signed and served.
  unsigned links = 0;
  // Scans for attribute values that start with '/', such as href and src.
  for (std::size_t at = index.body.find("=\"/"); at != std::string::npos;
       at = index.body.find("=\"/", at + 1)) {
    const std::size_t end = index.body.find('"', at + 2);
    std::string target = index.body.substr(at + 2, end - at - 2);
    if (target == "/metrics") {
      continue;
    }
    // The page escapes '&' as "&amp;", which must be undone before the target is checked and
    // fetched.
    for (std::size_t amp = target.find("&amp;"); amp != std::string::npos;
         amp = target.find("&amp;")) {
      target.replace(amp, 5, "&");
    }
    ++links;
    EXPECT_EQ(SplitSignature(target).refusal, EAccessRefusal::kNone) << target;
    EXPECT_EQ(Get(target).status, 200u) << target;
  }
  // At least six image links must be found, so an empty page can't pass.
  EXPECT_GE(links, 6u);
}

// A signed site publishes its links itself: "/" lists (and signs) every
// image under the root only when asked to, and --no-gallery keeps it off
// whatever else is said.
TEST_F(SignedUrlServerTest, WithoutTheGalleryTheRootListsNothing) {
  // Both the default and --no-gallery leave "/" a 404 without any image names, while /metrics
  // still answers.
  const std::function<void(SServerOptions&)> edits[] = {
      [](SServerOptions&) {},
      [](SServerOptions& options) { options.noGallery = true; },
  };
  for (const auto& edit : edits) {
    StartSigned(edit);
    const SResponse index = Get("/");
    EXPECT_EQ(index.status, 404u);
    EXPECT_EQ(index.body.find("a.png"), std::string::npos);
    EXPECT_EQ(Get("/metrics").status, 200u);
  }
}

TEST_F(SignedUrlServerTest, APresetAndItsParametersShareOneCacheEntry) {
  StartSigned([](SServerOptions& options) {
    // A bare unsigned preset is allowed here, so the first request needs no signature.
    options.presets = {{"small", "format=png&width=30"}};
    options.unsignedPresets = true;
  });
  const auto signer = SignerOf({kKeyA});
  const SResponse preset = Get("/a.png?preset=small");
  ASSERT_EQ(preset.status, 200u) << preset.body;
  EXPECT_EQ(DecodedSize(preset.BodyBytes()).width, 30u);
  // The same parameters in the other order, signed. They must parse to the same key as the preset.
  const SResponse written = Get(signer->Sign("/a.png?width=30&format=png"));
  ASSERT_EQ(written.status, 200u) << written.body;
  EXPECT_EQ(written.body, preset.body);
  // One conversion and one cache hit: the second request was served from the entry the preset
  // made.
  EXPECT_EQ(Conversions(), 1u);
  EXPECT_EQ(CacheHitsReaching(1), 1u);
  // Not bare, so it needs a signature and is refused 403 as missing.
  EXPECT_EQ(Get("/a.png?preset=small&width=31").status, 403u);
  // Bare, so it passes access and then fails as an unknown preset with 400.
  EXPECT_EQ(Get("/a.png?preset=large").status, 400u);
}

// The operations' parameters too: a preset and the same request written
// out in another order, with dpr multiplied in, are one entry.
TEST_F(SignedUrlServerTest, APresetOfOperationsSharesItsEntryWithTheSameRequestWrittenOut) {
  StartSigned([](SServerOptions& options) {
    // At dpr 2, width 15 and height 10 become the 30 and 20 written out below, with no dpr there.
    options.presets = {{"card",
                        "format=png&width=15&height=10&fit=pad&background=ffffff&gravity=north"
                        "&dpr=2&enlarge=0&crop=0,0,1.0,0.5&trim=3&rotate=90&flip=h&blur=0.5"
                        "&sharpen=1"}};
    options.unsignedPresets = true;
  });
  const auto signer = SignerOf({kKeyA});
  const SResponse preset = Get("/a.png?preset=card");
  ASSERT_EQ(preset.status, 200u) << preset.body;
  // Numbers and colour are spelled differently (1.0, 0.50, 0.0, FFFFFF) and the order is reversed,
  // and the test expects the same key.
  const SResponse written = Get(signer->Sign(
      "/a.png?sharpen=1.0&blur=0.50&flip=h&rotate=90&trim=3&crop=0.0,0,1.0,0.5&enlarge=0"
      "&gravity=north&fit=pad&background=FFFFFF&height=20&width=30&format=png"));
  ASSERT_EQ(written.status, 200u) << written.body;
  EXPECT_EQ(written.body, preset.body);
  EXPECT_EQ(Conversions(), 1u);
  EXPECT_EQ(CacheHitsReaching(1), 1u);
}

TEST_F(SignedUrlServerTest, PresetsOnlyRefusesEverythingElseEvenSigned) {
  StartSigned([](SServerOptions& options) {
    options.presets = {{"small", "width=30"}};
    // unsignedPresets is not set, so even presets need a signature here.
    options.presetsOnly = true;
  });
  const auto signer = SignerOf({kKeyA});
  // Both this and the signed bare path are refused with kNotAPreset, which makes the counter read
  // 2.
  EXPECT_EQ(Get(signer->Sign("/a.png?width=30")).status, 403u);
  EXPECT_EQ(Get(signer->Sign("/a.png")).status, 403u);
  EXPECT_EQ(Get(signer->Sign("/a.png?preset=small")).status, 200u);
  EXPECT_EQ(m_server->Counters().requestsRefused[AccessRefusalSlot(EAccessRefusal::kNotAPreset)],
            2u);
}

// Settings the server can't honour stop its start, and the message names
// what is wrong: a key file others can read, and a preset whose parameters
// the request parser refuses (they are read once, when the server starts).
TEST(ImageServerStartTest, RefusesSettingsItCannotHonourAndSaysWhy) {
  struct SCase {
    const char* name;
    std::function<void(const fs::path& dir, SServerOptions& options)> arrange;
    std::string expectedPart;
    // Checked by rfind at 0, so the message must begin with expectedPart.
    bool atStart;  // the message begins with expectedPart
  } const cases[] = {
      {"key file readable by others",
       [](const fs::path& dir, SServerOptions& options) {
         // 0644 can be read by others, which stops the start.
         WriteKeyFile(dir / "keys", kKeyA + "\n", 0644);
         options.urlKeyFile = (dir / "keys").string();
       },
       "can be read by group or others", false},
      {"preset whose parameters are no request",
       [](const fs::path&, SServerOptions& options) {
         // The presets are parsed at start, and "bad" must be the one named.
         options.presets = {{"good", "format=png&width=30"}, {"bad", "width=wide"}};
       },
       "--preset bad: ", true},
      {"preset whose operation is out of bounds",
       [](const fs::path&, SServerOptions& options) {
         options.presets = {{"good", "width=30&fit=pad"}, {"bad", "width=30&crop=0,0,2.0,1"}};
       },
       "--preset bad: crop must be", true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/imagehost-start-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    SServerOptions options;
    options.root = dir.string();
    options.port = 0;
    // Runs conversions in this process, with no module.
    options.useModule = false;
    options.conversionsInProcess = true;
    c.arrange(dir, options);
    {
      CImageServer server(options);
      std::string error;
      EXPECT_FALSE(server.Start(&error));
      if (c.atStart) {
        EXPECT_EQ(error.rfind(c.expectedPart, 0), 0u) << error;
      } else {
        EXPECT_NE(error.find(c.expectedPart), std::string::npos) << error;
      }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

TEST(SignCommandTest, PrintsTheTargetSignedByTheFirstKey) {
  char pattern[] = "/tmp/imagehost-keys-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // kKeyB is listed first, so the command must sign with it.
  WriteKeyFile(dir / "keys", kKeyB + "\n" + kKeyA + "\n", 0600);
  const std::string keys = (dir / "keys").string();
  // The target is signed exactly as given, space included.
  const SSignResult good = RunSignCommand({"--url-key-file", keys, "/a b.png?width=3"});
  EXPECT_EQ(good.error, "");
  EXPECT_EQ(good.signedTarget, SignerOf({kKeyB})->Sign("/a b.png?width=3"));
  // Refused: no target, no key file, a target without a leading '/', one that already has "s", and
  // a missing key file.
  const std::vector<std::vector<std::string>> bad = {
      {"--url-key-file", keys},
      {"/a.png"},
      {"--url-key-file", keys, "a.png"},
      {"--url-key-file", keys, "/a.png?s=x"},
      {"--url-key-file", (dir / "none").string(), "/a.png"},
  };
  for (const auto& arguments : bad) {
    const SSignResult result = RunSignCommand(arguments);
    EXPECT_EQ(result.signedTarget, "");
    EXPECT_NE(result.error, "");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace NImageHost
