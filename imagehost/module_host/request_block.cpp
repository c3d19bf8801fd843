/*
 * Fills a web-server extension request block whose callbacks route the module's output to the
 * request's IResponseSink, carried in ConnID. Only sending the response header and writing the
 * body do anything. Reading the request, server variables and every other support request report
 * failure with zero size.
 */
#include "imagehost/module_host/request_block.h"

#include <cstring>

namespace NImageHost {
namespace {

// The extension interface version this block follows.
constexpr DWORD kBlockVersion = 0x00080000;

IResponseSink* Channel(HCONN connection) {
  return static_cast<IResponseSink*>(connection);
}

BOOL ServerSupportFunction(HCONN connection, DWORD request, LPVOID buffer, LPDWORD /*size*/,
                           LPDWORD dataType) {
  if (request != HSE_REQ_SEND_RESPONSE_HEADER) {
    return 0;
  }
  // The status text defaults as a web server's does; the header block
  // travels in the data-type argument.
  const char* status = buffer != nullptr ? static_cast<const char*>(buffer) : "200 OK";
  // The header block arrives through the dataType pointer, read as text. Without one, a bare
  // "\r\n" ends an empty header block.
  const char* block = dataType != nullptr ? reinterpret_cast<const char*>(dataType) : "\r\n";
  return Channel(connection)->SendModuleHeader(status, block) ? 1 : 0;
}

BOOL WriteClient(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD /*reserved*/) {
  if (bytes == nullptr || (buffer == nullptr && *bytes != 0)) {
    return 0;
  }
  if (!Channel(connection)->SendBody(buffer, *bytes)) {
    *bytes = 0;
    return 0;
  }
  return 1;
}

BOOL GetServerVariable(HCONN, LPSTR, LPVOID, LPDWORD size) {
  if (size != nullptr) {
    *size = 0;
  }
  return 0;
}

BOOL ReadClient(HCONN, LPVOID, LPDWORD size) {
  if (size != nullptr) {
    *size = 0;
  }
  return 0;
}

}  // namespace

EXTENSION_CONTROL_BLOCK* CRequestBlock::Fill(IResponseSink& channel, std::string_view method,
                                             std::string_view path, std::string_view query,
                                             std::string_view translatedPath) {
  // The strings are copied into members, so the char* fields stay valid until the next Fill even
  // after the caller's views are gone.
  m_method.assign(method);
  m_path.assign(path);
  m_query.assign(query);
  m_translatedPath.assign(translatedPath);
  // Reset so that no field from the previous request carries over.
  m_block = EXTENSION_CONTROL_BLOCK{};
  m_block.cbSize = sizeof(m_block);
  m_block.dwVersion = kBlockVersion;
  m_block.ConnID = &channel;
  m_block.dwHttpStatusCode = 200;
  m_block.lpszMethod = m_method.data();
  m_block.lpszQueryString = m_query.data();
  m_block.lpszPathInfo = m_path.data();
  m_block.lpszPathTranslated = m_translatedPath.data();
  m_block.lpszContentType = m_contentType.data();
  m_block.GetServerVariable = &GetServerVariable;
  m_block.WriteClient = &WriteClient;
  m_block.ReadClient = &ReadClient;
  m_block.ServerSupportFunction = &ServerSupportFunction;
  return &m_block;
}

}  // namespace NImageHost
