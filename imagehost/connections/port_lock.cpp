#include "imagehost/connections/port_lock.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace NImageHost {
namespace {

std::string ErrorText(int error) {
  return boost::system::error_code(error, boost::system::system_category()).message();
}

// Binds a socket to the endpoint as the loops do but without SO_REUSEPORT;
// the bound port (the one given, or a free one for 0), or 0 with error set.
std::uint16_t Probe(const boost::asio::ip::tcp::endpoint& endpoint, std::string* error) {
  const CUniqueFd probe(socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.IsOpen()) {
    *error = ErrorText(errno);
    return 0;
  }
  const int on = 1;
  setsockopt(probe.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(probe.Get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    *error = ErrorText(errno);
    return 0;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    *error = ErrorText(errno);
    return 0;
  }
  boost::asio::ip::tcp::endpoint result;
  std::memcpy(result.data(), &bound, std::min<std::size_t>(size, result.capacity()));
  return result.port();
}

}  // namespace

std::optional<CPortLock> CPortLock::Acquire(boost::asio::ip::tcp::endpoint endpoint,
                                            std::string* error) {
  bool taken = false;
  if (endpoint.port() != 0) {
    return AcquireProbed(endpoint, error, &taken);
  }
  // A free port is free between its probe and its lock: another server
  // asking for any port can be given the same one and lock it first. Then
  // another is probed.
  constexpr int kTries = 16;
  for (int tried = 1;; ++tried) {
    std::optional<CPortLock> lock = AcquireProbed(endpoint, error, &taken);
    if (lock || !taken || tried == kTries) {
      return lock;
    }
  }
}

std::optional<CPortLock> CPortLock::AcquireProbed(boost::asio::ip::tcp::endpoint endpoint,
                                                  std::string* error, bool* taken) {
  const std::uint16_t port = Probe(endpoint, error);
  if (port == 0) {
    return std::nullopt;
  }
  endpoint.port(port);
  CUniqueFd lock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lock.IsOpen()) {
    *error = ErrorText(errno);
    return std::nullopt;
  }
  // An abstract name (leading NUL): no file to leave behind or to squat.
  const std::string name =
      "imagehost-tcp-" + endpoint.address().to_string() + "-" + std::to_string(endpoint.port());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  if (bind(lock.Get(), reinterpret_cast<const sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0) {
    *taken = errno == EADDRINUSE;
    *error = *taken ? ErrorText(EADDRINUSE) + " (another server holds it)" : ErrorText(errno);
    return std::nullopt;
  }
  return CPortLock(std::move(lock), endpoint);
}

}  // namespace NImageHost
