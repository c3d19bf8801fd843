// floor-server: the least a server can do to answer a cached hit, the
// reference scripts/bench holds imagehost's hits against.
//
//   floor-server --response FILE [--listen ADDRESS] [--port N] [--threads N]
//
// --threads defaults to imagehost's: the CPUs this process may use.
// FILE holds a whole HTTP response (status line, headers, body), captured
// from imagehost's answer to the measured request, so that both send the same
// bytes. One epoll loop per thread, each with its own listening socket on the
// same port (SO_REUSEPORT), as imagehost's loops are; each request is read
// only as far as its blank line and answered by that one prebuilt response in
// one send. No parsing, no lookup, no logging: whatever a real server costs
// beyond this is its own work. Prints "floor: listening on
// http://ADDRESS:PORT/" once every loop listens, then runs until it is
// signalled.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imagehost/usable_cpus.h"

namespace {

class CFd {
 public:
  explicit CFd(int fd = -1) : m_fd(fd) {}
  CFd(CFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  CFd& operator=(CFd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  ~CFd() { Reset(); }
  int Get() const { return m_fd; }

 private:
  void Reset() {
    if (m_fd >= 0) {
      close(m_fd);
    }
    m_fd = -1;
  }
  int m_fd;
};

// One client: what it sent that holds no blank line yet, and how much of the
// answers owed to it the kernel hasn't taken.
struct SClient {
  CFd fd;
  std::string unread;
  std::size_t owed = 0;  // bytes of answers still to send
};

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr int kEvents = 256;

CFd Listener(const sockaddr_in& address) {
  CFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (fd.Get() < 0 || setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
      bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd.Get(), 4096) != 0) {
    std::perror("floor-server: listen");
    std::exit(1);
  }
  return fd;
}

// Sends what the client is owed, starting at the answer's byte that the
// count left implies; false if the connection is done for.
bool SendOwed(SClient& client, const std::string& response) {
  while (client.owed > 0) {
    const std::size_t offset = (response.size() - client.owed % response.size()) % response.size();
    const std::size_t length = std::min(client.owed, response.size() - offset);
    const ssize_t sent = send(client.fd.Get(), response.data() + offset, length, MSG_NOSIGNAL);
    if (sent < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    client.owed -= static_cast<std::size_t>(sent);
  }
  return true;
}

// While answers are owed, the client is watched for writability instead of
// being read.
void WatchWritable(int epoll, SClient& client, bool writable) {
  epoll_event event{};
  event.events = writable ? EPOLLOUT : EPOLLIN;
  event.data.fd = client.fd.Get();
  epoll_ctl(epoll, EPOLL_CTL_MOD, client.fd.Get(), &event);
}

void RunLoop(CFd listener, const std::string& response) {
  const CFd epoll(epoll_create1(EPOLL_CLOEXEC));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener.Get();
  epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, listener.Get(), &event);
  std::unordered_map<int, SClient> clients;
  std::vector<epoll_event> ready(kEvents);
  char buffer[16384];
  for (;;) {
    const int count = epoll_wait(epoll.Get(), ready.data(), kEvents, -1);
    for (int i = 0; i < count; ++i) {
      const int fd = ready[static_cast<std::size_t>(i)].data.fd;
      if (fd == listener.Get()) {
        for (;;) {
          const int accepted =
              accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (accepted < 0) {
            break;
          }
          const int on = 1;
          setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
          clients[accepted].fd = CFd(accepted);
          epoll_event added{};
          added.events = EPOLLIN;
          added.data.fd = accepted;
          epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, accepted, &added);
        }
        continue;
      }
      SClient& client = clients[fd];
      if ((ready[static_cast<std::size_t>(i)].events & EPOLLOUT) != 0) {
        if (!SendOwed(client, response)) {
          clients.erase(fd);
        } else if (client.owed == 0) {
          WatchWritable(epoll.Get(), client, false);
        }
        continue;
      }
      const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        clients.erase(fd);  // closing it also takes it out of the epoll set
        continue;
      }
      if (got < 0) {
        continue;
      }
      client.unread.append(buffer, static_cast<std::size_t>(got));
      std::size_t end = 0;
      while ((end = client.unread.find(kBlankLine)) != std::string::npos) {
        client.unread.erase(0, end + kBlankLine.size());
        client.owed += response.size();
      }
      if (!SendOwed(client, response)) {
        clients.erase(fd);
      } else if (client.owed > 0) {
        // The kernel took part of an answer: the rest goes when it can.
        WatchWritable(epoll.Get(), client, true);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string responseFile;
  std::string listen = "127.0.0.1";
  int port = 0;
  // As many loops as imagehost's default, which the floor stands beside.
  unsigned threads = NImageHost::UsableCpus();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--response") {
      responseFile = value;
    } else if (name == "--listen") {
      listen = value;
    } else if (name == "--port") {
      port = std::atoi(value);
    } else if (name == "--threads") {
      threads = static_cast<unsigned>(std::atoi(value));
    } else {
      std::fprintf(stderr, "floor-server: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::ifstream in(responseFile, std::ios::binary);
  const std::string response((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (responseFile.empty() || response.empty() || threads == 0) {
    std::fprintf(stderr,
                 "usage: floor-server --response FILE [--listen ADDRESS] [--port N] "
                 "[--threads N]\n");
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, listen.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "floor-server: not an IPv4 address: %s\n", listen.c_str());
    return 2;
  }
  // The first socket takes the port (chosen by the kernel for 0); the others
  // share it.
  std::vector<CFd> listeners;
  listeners.push_back(Listener(address));
  socklen_t length = sizeof(address);
  getsockname(listeners.front().Get(), reinterpret_cast<sockaddr*>(&address), &length);
  while (listeners.size() < threads) {
    listeners.push_back(Listener(address));
  }
  std::printf("floor: listening on http://%s:%u/ with %u threads\n", listen.c_str(),
              ntohs(address.sin_port), threads);
  std::fflush(stdout);
  std::vector<std::thread> loops;
  for (CFd& listener : listeners) {
    loops.emplace_back(RunLoop, std::move(listener), std::cref(response));
  }
  for (std::thread& loop : loops) {
    loop.join();
  }
  return 0;
}
