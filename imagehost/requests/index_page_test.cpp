/*
 * Tests the index page end to end. Each test builds files under a fresh temporary root, lists them
 * with ListGalleryImages, renders unsigned links with RenderGallery and wraps counters around them
 * with IndexPage. The checks parse every link back through ParseImageRequest, search for absolute
 * paths and rejected names, run each walk bound against its note, and compare the formatted
 * counters with worked values.
 */
#include "imagehost/requests/index_page.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "imagehost/requests/image_request.h"

namespace NImageHost {
namespace {

namespace fs = std::filesystem;

// Undoes the five escapes Html makes. &amp; goes last, so a name holding a literal "&amp;" is
// unescaped once, not twice.
std::string HtmlUnescape(std::string text) {
  const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : kEntities) {
    // The search resumes one past the replacement, so the text just inserted is not scanned again
    // as a new match.
    for (std::size_t at = text.find(entity); at != std::string::npos;
         at = text.find(entity, at + 1)) {
      text.replace(at, std::string(entity).size(), plain);
    }
  }
  return text;
}

class IndexPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so each test gets its own directory; TearDown removes
    // it and ignores errors.
    char pattern[] = "/tmp/index-page-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    fs::create_directories(m_dir / "root");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  void Touch(const std::string& relative) {
    const fs::path path = m_dir / "root" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  std::string Page(const SCounterSnapshot& counters = {}, const SGalleryLimits& limits = {}) {
    const CSourceRoot root((m_dir / "root").string());
    // No signer is passed, so links come out unsigned and parse straight back.
    return IndexPage(RenderGallery(ListGalleryImages(root, limits)), counters);
  }

  fs::path m_dir;
};

// Names that break naive escaping: each must be listed, and every link on
// the page must lead back to a listed file.
TEST_F(IndexPageTest, EveryLinkParsesBackToItsFile) {
  // Among these names are a literal "&amp;", a newline, percent signs that form no valid escape,
  // markup, and UTF-8 folder and file names.
  const std::set<std::string> names = {
      "plain.png",        "with space.png",  "quote\"double.jpg", "quote'single.gif",
      "amp&amp;.png",     "hash#frag.png",   "what?query=1.png",  "percent%41%zz.png",
      "été/naïve 😀.webp", "<b>bold</b>.bmp", "plus+equals=.tif",  "deep/er/still/x.jpeg",
      "new\nline.png",    "semi;colon,.png",
  };
  for (const std::string& name : names) {
    Touch(name);
  }
  const std::string page = Page();

  std::set<std::string> linked;
  std::size_t thumbnails = 0;
  // Only double-quoted attributes are matched, which is how the page writes every href and src.
  const std::regex attribute("(href|src)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), attribute);
       it != std::sregex_iterator(); ++it) {
    const std::string target = HtmlUnescape((*it)[2].str());
    if (target == "/metrics" || target == "data:,") {  // the counters, and "no icon"
      continue;
    }
    const SParsedRequest parsed = ParseImageRequest(target);
    ASSERT_TRUE(parsed.key) << target << ": " << parsed.error;
    EXPECT_EQ(names.count(parsed.key->image.path), 1u) << parsed.key->image.path;
    linked.insert(parsed.key->image.path);
    // Each src is a thumbnail, and its query must be exactly kThumbnailQuery.
    if ((*it)[1] == "src") {
      ++thumbnails;
      EXPECT_EQ(target.substr(target.find('?') + 1), kThumbnailQuery);
    }
  }
  // Equality with names means every file got a link. A thumbnail count equal to the number of
  // names means one img per file.
  EXPECT_EQ(linked, names);
  EXPECT_EQ(thumbnails, names.size());
  // The raw tag must be absent and its escaped form present, while UTF-8 text appears unescaped.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;bold&lt;/b&gt;.bmp"), std::string::npos);
  EXPECT_NE(page.find("été/naïve 😀.webp"), std::string::npos);
}

TEST_F(IndexPageTest, ShowsOnlyPathsRelativeToTheRoot) {
  Touch("a.png");
  const std::string page = Page();
  // The temporary directory's absolute path must not show up anywhere on the page.
  EXPECT_EQ(page.find(m_dir.string()), std::string::npos) << page;
  EXPECT_NE(page.find("loading=\"lazy\""), std::string::npos);
}

TEST_F(IndexPageTest, LeavesOutWhatNoRequestCouldName) {
  Touch("ok.png");
  Touch("back\\slash.png");
  // 0xFF cannot start a UTF-8 sequence, so this name is not valid UTF-8.
  Touch(std::string("bad\xff utf8.png"));
  Touch("notes.txt");
  fs::create_directories(m_dir / "outside");
  std::ofstream(m_dir / "outside" / "secret.png") << "x";
  // The symlink sits inside the root but points at a file outside it, and the test expects it to
  // be left out.
  fs::create_symlink(m_dir / "outside" / "secret.png", m_dir / "root" / "link.png");
  const std::string page = Page();
  EXPECT_NE(page.find("ok.png"), std::string::npos);
  for (const char* absent : {"slash", "utf8", "notes", "secret", "link.png"}) {
    EXPECT_EQ(page.find(absent), std::string::npos) << absent;
  }
  // "Images (1)" confirms that only ok.png was counted, not merely shown.
  EXPECT_NE(page.find("Images (1)"), std::string::npos);
}

struct SCutCase {
  const char* name;
  SGalleryLimits limits;
  std::size_t listed;
  const char* note;  // what the page says; empty: it says nothing
};

// Eight images, two of them one folder down and two two folders down. Each
// bound cuts the walk short, and the page says so; within them it says
// nothing.
TEST_F(IndexPageTest, TheWalkIsBoundedAndThePageSaysWhenItWasCut) {
  for (const char* name :
       {"1.png", "2.png", "3.png", "4.png", "d/5.png", "d/6.png", "d/e/7.png", "d/e/8.png"}) {
    Touch(name);
  }
  // Limits read as images, folders, entries and a fourth bound that the depth case sets to 1. With
  // that bound the two images two folders down drop out, yet no note appears. The folders case
  // expects 6, which counts the root and d as the two folders walked.
  const SCutCase cases[] = {
      {"within", {}, 8, ""},
      {"images", {3, 1000, 20000, 8}, 3, "Only the first 3 images found are shown."},
      {"folders", {500, 2, 20000, 8}, 6, "The listing stopped at 2 folders"},
      {"entries", {500, 1000, 4, 8}, 0, "The listing stopped after 4 entries"},
      {"depth", {500, 1000, 20000, 1}, 6, ""},
  };
  for (const SCutCase& tested : cases) {
    const std::string page = Page({}, tested.limits);
    // Here the entries bound only caps the count at four, so listed is not compared.
    if (tested.name == std::string("entries")) {
      // Which four entries come first is the file system's order.
      EXPECT_LE(
          ListGalleryImages(CSourceRoot((m_dir / "root").string()), tested.limits).images.size(),
          4u);
    } else {
      EXPECT_NE(page.find("Images (" + std::to_string(tested.listed) + ")"), std::string::npos)
          << tested.name;
    }
    // An empty note means the page must carry no cut paragraph at all.
    if (*tested.note != '\0') {
      EXPECT_NE(page.find(tested.note), std::string::npos) << tested.name;
    } else {
      EXPECT_EQ(page.find("class=\"cut\""), std::string::npos) << tested.name;
    }
  }
}

TEST_F(IndexPageTest, ShowsTheCounters) {
  SCounterSnapshot counters;
  // Statuses 200 and 404 sum to 10 requests. 3 hits against 1 stored give 75.0 %, 0.04 s over one
  // bucketed conversion gives 40.0 ms, and 123456 bytes give 123.5 kB.
  counters.requestsByStatus[200] = 9;
  counters.requestsByStatus[404] = 1;
  counters.requestsByCache[static_cast<std::size_t>(ECacheOutcome::kHit)] = 3;
  counters.requestsByCache[static_cast<std::size_t>(ECacheOutcome::kStored)] = 1;
  counters.conversions = 1;
  counters.conversionBuckets[3] = 1;
  counters.conversionSecondsSum = 0.04;
  counters.bodyBytesSent = 123456;
  const std::string page = Page(counters);
  for (const char* text :
       {"<dt>requests</dt><dd>10</dd>", "<dt>cache hits</dt><dd>3</dd>",
        "<dt>hit ratio</dt><dd>75.0 %</dd>", "<dt>mean conversion</dt><dd>40.0 ms</dd>",
        "<dt>body bytes sent</dt><dd>123.5 kB</dd>", "href=\"/metrics\""}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // A default snapshot has no hits and no conversions, so the ratio shows "-".
  EXPECT_NE(Page().find("<dt>hit ratio</dt><dd>-</dd>"), std::string::npos);
}

}  // namespace
}  // namespace NImageHost
