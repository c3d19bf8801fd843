/*
 * Parses a status line and header block that the module wrote into the parts the server frames its
 * response with: the status, the reason, the fields it passes on and any Content-Length. Blocks
 * that are malformed, unfinished or chunked are refused. CModuleHeaders keeps each result per
 * thread, looked up by the full text of status and block, and forgets everything once it holds
 * kKept entries.
 */
#include "imagehost/connections/module_header.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <ostream>

namespace NImageHost {
namespace http = boost::beast::http;

namespace {

std::string_view Std(boost::beast::string_view text) {
  return {text.data(), text.size()};
}

std::size_t HashOf(std::string_view status, std::string_view headerBlock) {
  const std::hash<std::string_view> hash;
  // Different texts can share a hash; they share a bucket, and Read tells them apart by comparing
  // full text.
  return hash(status) * 31 + hash(headerBlock);
}

}  // namespace

std::optional<SModuleHeader> ReadModuleHeader(std::string_view status,
                                              std::string_view headerBlock) {
  // The module's text is read with the same parser as any response, so that
  // only a well-formed header with a known length reaches the client.
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\n";
  text += headerBlock;
  http::response_parser<http::empty_body> parser;
  // With skip and no eager parsing, put stops at the end of the header; an unfinished header still
  // fails is_header_done.
  parser.skip(true);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(text), ec);
  if ((ec && ec != http::error::need_more) || !parser.is_header_done() || parser.chunked()) {
    return std::nullopt;
  }
  const auto& parsed = parser.get();
  SModuleHeader header;
  header.status = parsed.result_int();
  header.reason = std::string(Std(parsed.reason()));
  header.fields.reserve(headerBlock.size());
  for (const auto& field : parsed) {
    const http::field name = field.name();
    // Framing and the server's own lines are the server's.
    if (name != http::field::connection && name != http::field::keep_alive &&
        name != http::field::date && name != http::field::server) {
      header.fields += Std(field.name_string());
      header.fields += ": ";
      header.fields += Std(field.value());
      header.fields += "\r\n";
    }
  }
  if (parser.content_length()) {
    header.contentLength = *parser.content_length();
  }
  return header;
}

CModuleHeaders& CModuleHeaders::ForThisThread() {
  thread_local CModuleHeaders headers;
  return headers;
}

const SModuleHeader* CModuleHeaders::Read(std::string_view status, std::string_view headerBlock) {
  std::vector<SKept>& bucket = m_kept[HashOf(status, headerBlock)];
  for (const SKept& kept : bucket) {
    if (kept.status == status && kept.block == headerBlock) {
      // Refused blocks are kept too, so a repeated bad block returns null without parsing again.
      return kept.header ? &*kept.header : nullptr;
    }
  }
  if (m_count >= kKept) {
    // Clearing frees the bucket and every pointer handed out, so the retry looks the bucket up
    // again; with the count at zero it recurses only once.
    m_kept.clear();
    m_count = 0;
    return Read(status, headerBlock);
  }
  // Status and block are copied, so the entry never depends on the caller's buffer.
  SKept kept{std::string(status), std::string(headerBlock), ReadModuleHeader(status, headerBlock)};
  bucket.push_back(std::move(kept));
  ++m_count;
  return bucket.back().header ? &*bucket.back().header : nullptr;
}

}  // namespace NImageHost
