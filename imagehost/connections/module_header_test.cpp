// The module's header blocks as the server frames them: what it passes on,
// what it refuses, and that a block read once is not read again while one
// of different text is.
#include "imagehost/connections/module_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace NImageHost {
namespace {

struct SBlockCase {
  const char* name;
  const char* status;
  const char* block;
  bool framed;
  unsigned code;
  const char* fields;
  std::optional<std::uint64_t> length;
};

TEST(ModuleHeaderTest, BlocksAreFramedOrRefused) {
  const SBlockCase cases[] = {
      {"a hit's block", "200 OK",
       "Content-Type: image/jpeg\r\nContent-Length: 15\r\nLast-Modified: Wed, 01 Jan 2020 "
       "00:00:00 GMT\r\n\r\n",
       true, 200,
       "Content-Type: image/jpeg\r\nContent-Length: 15\r\nLast-Modified: Wed, 01 Jan 2020 "
       "00:00:00 GMT\r\n",
       15},
      {"the server's own lines dropped", "200 OK",
       "Date: x\r\nServer: y\r\nConnection: close\r\nKeep-Alive: 5\r\nContent-Length: 0\r\n\r\n",
       true, 200, "Content-Length: 0\r\n", 0},
      {"no length", "200 OK", "Content-Type: image/png\r\n\r\n", true, 200,
       "Content-Type: image/png\r\n", std::nullopt},
      {"chunked", "200 OK", "Transfer-Encoding: chunked\r\n\r\n", false, 0, "", std::nullopt},
      {"not a header", "200 OK", "Content-Type image/png\r\n\r\n", false, 0, "", std::nullopt},
      {"unfinished", "200 OK", "Content-Length: 3\r\n", false, 0, "", std::nullopt},
      {"a bad status", "two hundred", "Content-Length: 3\r\n\r\n", false, 0, "", std::nullopt},
  };
  for (const SBlockCase& block : cases) {
    SCOPED_TRACE(block.name);
    // Twice: the second answer is the kept one.
    for (int pass = 0; pass < 2; ++pass) {
      const SModuleHeader* header = CModuleHeaders::ForThisThread().Read(block.status, block.block);
      ASSERT_EQ(header != nullptr, block.framed);
      if (header != nullptr) {
        EXPECT_EQ(header->status, block.code);
        EXPECT_EQ(header->fields, block.fields);
        EXPECT_EQ(header->contentLength, block.length);
      }
    }
  }
}

TEST(ModuleHeaderTest, ABlockIsReadOnceAndAnotherTextIsReadAfresh) {
  CModuleHeaders& headers = CModuleHeaders::ForThisThread();
  std::string block = "Content-Type: image/png\r\nContent-Length: 10\r\n\r\n";
  const SModuleHeader* first = headers.Read("200 OK", block);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(headers.Read("200 OK", std::string(block)), first);
  // The same storage, new text: a new entry's block where an old one lay.
  block.replace(block.find("10"), 2, "99");
  const SModuleHeader* second = headers.Read("200 OK", block);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->contentLength, 99u);
  EXPECT_EQ(headers.Read("404 Not Found", block)->status, 404u);
}

}  // namespace
}  // namespace NImageHost
