/*
 * Checks ParseOptions, GalleryServed and UsageText together. The tests cover the defaults when
 * only --root is given, each flag reaching its field with millions and seconds scaled, and the
 * last-wins order between --quiet and --access-log. They also check the gallery decision for
 * key-file and gallery flags, and that --help returns at once. A parameterised list of argument
 * lines must each be refused with a message, no options and no help.
 */
#include "imagehost/options.h"

#include <gtest/gtest.h>

namespace NImageHost {
namespace {

// With only --root, every other field keeps the default from SServerOptions or from the module
// path set before parsing.
TEST(OptionsTest, DefaultsListenOnLoopbackWithTheBuiltModule) {
  const SParsedOptions parsed = ParseOptions({"--root", "/srv/img"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->address, "127.0.0.1");
  EXPECT_EQ(parsed.options->port, 8080);
  // Counted when the server starts: the CPUs it may use then.
  EXPECT_EQ(parsed.options->threads, 0u);
  // 0 here means "work it out when the server starts", the same as threads.
  EXPECT_EQ(parsed.options->conversionThreads, 0u);
  EXPECT_EQ(parsed.options->modulePath, DefaultModulePath());
  EXPECT_TRUE(parsed.options->useModule);
  EXPECT_FALSE(parsed.options->keepMetadata);
  EXPECT_EQ(parsed.options->accessLog, "-");
  EXPECT_EQ(parsed.options->sourceFormats, CSourceFormats::Default());
}

TEST(OptionsTest, SourceFormatsAreReadAndUnknownOnesRefused) {
  // psd is a known but non-default format; Names gives back the list in the order it was given
  // here.
  const SParsedOptions wider = ParseOptions({"--root", "r", "--source-formats", "jpeg,png,psd"});
  ASSERT_TRUE(wider.options) << wider.error;
  EXPECT_EQ(wider.options->sourceFormats.Names(), "jpeg,png,psd");
  const SParsedOptions unknown = ParseOptions({"--root", "r", "--source-formats", "jpeg,heic"});
  EXPECT_FALSE(unknown.options);
  // The error quotes the unknown name, so the check looks for "'heic'" with its quotes.
  EXPECT_NE(unknown.error.find("'heic'"), std::string::npos) << unknown.error;
}

TEST(OptionsTest, FlagsAreRead) {
  // Megabyte and megapixel flags scale by 1,000,000, so 2 gives 2000000 and 5 gives 5000000;
  // --quiet leaves accessLog empty.
  const SParsedOptions parsed = ParseOptions(
      {"--root", "r", "--port", "0", "--threads", "3", "--no-module", "--quiet", "--keep-metadata",
       "--max-file-mb", "2", "--max-megapixels", "5", "--module", "m.so", "--no-gallery"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->port, 0);
  EXPECT_EQ(parsed.options->threads, 3u);
  EXPECT_FALSE(parsed.options->useModule);
  EXPECT_EQ(parsed.options->accessLog, "");
  EXPECT_EQ(parsed.options->maxFileBytes, 2000000u);
  EXPECT_EQ(parsed.options->maxPixels, 5000000u);
  EXPECT_EQ(parsed.options->modulePath, "m.so");
  EXPECT_TRUE(parsed.options->keepMetadata);
  EXPECT_TRUE(parsed.options->noGallery);
}

TEST(OptionsTest, ConcurrencyAndOutputFlagsAreRead) {
  // Several values sit at the lowest value their flag allows: queue 0 and shutdown timeout 0 pass,
  // while response timeout 0 is refused below.
  const SParsedOptions parsed = ParseOptions({"--root",
                                              "r",
                                              "--conversion-threads",
                                              "2",
                                              "--conversion-queue",
                                              "0",
                                              "--conversion-wait",
                                              "5",
                                              "--max-connection-output-mb",
                                              "3",
                                              "--max-output-mb",
                                              "7",
                                              "--min-rate",
                                              "1000",
                                              "--response-timeout",
                                              "9",
                                              "--request-timeout",
                                              "4",
                                              "--shutdown-timeout",
                                              "0",
                                              "--max-age",
                                              "60",
                                              "--conversion-timeout",
                                              "12",
                                              "--max-conversion-mb",
                                              "300",
                                              "--max-answer-mb",
                                              "20",
                                              "--worker-user",
                                              "imagehost-worker",
                                              "--worker-filter-debug",
                                              "--conversions-in-process"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  const SServerOptions& options = *parsed.options;
  EXPECT_EQ(options.conversionThreads, 2u);
  EXPECT_EQ(options.conversionQueue, 0u);
  // The field holds 5000 milliseconds; chrono compares it with seconds(5) by converting units.
  EXPECT_EQ(options.conversionWait, std::chrono::seconds(5));
  EXPECT_EQ(options.maxConnectionOutputBytes, 3000000u);
  EXPECT_EQ(options.maxOutputBytes, 7000000u);
  EXPECT_EQ(options.minRate, 1000u);
  EXPECT_EQ(options.responseTimeout, std::chrono::seconds(9));
  EXPECT_EQ(options.requestTimeout, std::chrono::seconds(4));
  EXPECT_EQ(options.shutdownTimeout, std::chrono::seconds(0));
  EXPECT_EQ(options.maxAgeSeconds, 60u);
  EXPECT_EQ(options.conversionTimeout, std::chrono::seconds(12));
  EXPECT_EQ(options.maxConversionBytes, 300000000u);
  EXPECT_TRUE(options.conversionsInProcess);
  EXPECT_EQ(options.maxAnswerBytes, 20000000u);
  EXPECT_EQ(options.workerUser, "imagehost-worker");
  EXPECT_TRUE(options.workerFilterDebug);
}

TEST(OptionsTest, ConversionsRunInWorkersByDefault) {
  // Without flags, the worker fields keep their struct defaults; an empty workerProgram stands for
  // the server's own executable.
  const SParsedOptions parsed = ParseOptions({"--root", "r"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_FALSE(parsed.options->conversionsInProcess);
  EXPECT_EQ(parsed.options->conversionTimeout, std::chrono::seconds(30));
  EXPECT_TRUE(parsed.options->workerProgram.empty());
  EXPECT_EQ(parsed.options->maxAnswerBytes, 64000000u);
  EXPECT_EQ(parsed.options->workerUser, "nobody");
  EXPECT_FALSE(parsed.options->workerFilterDebug);
}

TEST(OptionsTest, AccessLogGoesToAFileStandardOutputOrNowhere) {
  // Each case appends its flags after --root r. The last of --quiet and --access-log wins, and
  // only the exact word "off" turns the log off.
  const struct {
    std::vector<std::string> flags;
    std::string accessLog;
  } cases[] = {
      {{"--access-log", "/var/log/imagehost/access.log"}, "/var/log/imagehost/access.log"},
      {{"--access-log", "-"}, "-"},
      {{"--access-log", "off"}, ""},
      {{"--access-log", "./off"}, "./off"},
      {{"--quiet", "--access-log", "a.log"}, "a.log"},
      {{"--access-log", "a.log", "--quiet"}, ""},
  };
  for (const auto& tested : cases) {
    std::vector<std::string> arguments = {"--root", "r"};
    arguments.insert(arguments.end(), tested.flags.begin(), tested.flags.end());
    const SParsedOptions parsed = ParseOptions(arguments);
    ASSERT_TRUE(parsed.options) << parsed.error;
    // flags.back() marks which case failed.
    EXPECT_EQ(parsed.options->accessLog, tested.accessLog) << tested.flags.back();
  }
}

struct SGalleryCase {
  std::vector<std::string> flags;
  bool served;
};

// The gallery signs a link to every image under the root, so a key file
// turns it off unless it is asked for; --no-gallery turns it off always.
TEST(OptionsTest, AKeyFileTurnsTheGalleryOffUnlessAskedFor) {
  // Every row matches !noGallery && (gallery || no key file). The key file "k" is only stored by
  // parsing, never opened, so a path that does not exist passes.
  const SGalleryCase cases[] = {
      {{}, true},
      {{"--gallery"}, true},
      {{"--no-gallery"}, false},
      {{"--url-key-file", "k"}, false},
      {{"--url-key-file", "k", "--gallery"}, true},
      {{"--url-key-file", "k", "--no-gallery"}, false},
  };
  for (const SGalleryCase& tested : cases) {
    std::vector<std::string> arguments = {"--root", "r"};
    arguments.insert(arguments.end(), tested.flags.begin(), tested.flags.end());
    const SParsedOptions parsed = ParseOptions(arguments);
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(GalleryServed(*parsed.options), tested.served) << ::testing::PrintToString(arguments);
  }
  // The space after each flag name keeps the search from matching a longer flag that merely starts
  // with it.
  const std::string help = UsageText();
  EXPECT_NE(help.find("  --gallery "), std::string::npos) << help;
  EXPECT_NE(help.find("  --no-gallery "), std::string::npos) << help;
}

// --help returns before the --root check, so the missing --root is never reported.
TEST(OptionsTest, HelpWins) {
  EXPECT_TRUE(ParseOptions({"--port", "1", "--help"}).help);
}

class BadOptionsTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadOptionsTest, AreRefusedWithAMessage) {
  // A refused line must leave help false as well as options empty, so it cannot be mistaken for a
  // request for help.
  const SParsedOptions parsed = ParseOptions(GetParam());
  EXPECT_FALSE(parsed.options);
  EXPECT_FALSE(parsed.help);
  EXPECT_FALSE(parsed.error.empty());
}

// The lines fail at different checks. The empty list fails on the missing root and {"--root"} on
// its missing value. "8o" has a trailing character, "-1" has a sign that from_chars does not take,
// and 65536, 0 or 1 fall outside their flag's range. --conversion-worker and --verbose are unknown
// flags.
INSTANTIATE_TEST_SUITE_P(
    Lines, BadOptionsTest,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--root"},
                      std::vector<std::string>{"--root", "r", "--port", "65536"},
                      std::vector<std::string>{"--root", "r", "--port", "8o"},
                      std::vector<std::string>{"--root", "r", "--threads", "0"},
                      std::vector<std::string>{"--root", "r", "--max-file-mb", "-1"},
                      std::vector<std::string>{"--root", "r", "--conversion-threads", "0"},
                      std::vector<std::string>{"--root", "r", "--response-timeout", "0"},
                      std::vector<std::string>{"--root", "r", "--max-output-mb", "0"},
                      std::vector<std::string>{"--root", "r", "--access-log"},
                      std::vector<std::string>{"--root", "r", "--access-log", ""},
                      std::vector<std::string>{"--root", "r", "--conversion-timeout", "0"},
                      std::vector<std::string>{"--root", "r", "--max-conversion-mb", "1"},
                      std::vector<std::string>{"--root", "r", "--max-answer-mb", "0"},
                      std::vector<std::string>{"--root", "r", "--worker-user", ""},
                      std::vector<std::string>{"--root", "r", "--gallery", "--no-gallery"},
                      // The worker mode is the program's, never a server's flag.
                      std::vector<std::string>{"--root", "r", "--conversion-worker"},
                      std::vector<std::string>{"--root", "r", "--verbose"}));

}  // namespace
}  // namespace NImageHost
