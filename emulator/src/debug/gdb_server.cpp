/*
 * Carries a GDB remote session over TCP, for one debugger at a time. After listen has opened the
 * socket, repeated calls to poll accept a client and pass its bytes to the session. The session
 * only queues its replies, so accept, readClient and targetStopped each go on to flush, which
 * sends them and closes the client when the session asks. A negative descriptor means that none is
 * open.
 */
#include "emulator/debug/gdb_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace emulator::debug {

GdbServer::GdbServer(DebugTarget& target) : session_(target) {}

GdbServer::~GdbServer() {
  if (client_fd_ >= 0) ::close(client_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool GdbServer::listen(std::string_view where, std::string& error) {
  std::string host = "127.0.0.1";
  std::string port(where);
  // The last colon divides host from port: "3333" and ":3333" both keep the loopback address, and
  // "[::1]:3333" gives "[::1]" and "3333".
  if (const std::size_t colon = where.rfind(':'); colon != std::string_view::npos) {
    if (colon > 0) host = std::string(where.substr(0, colon));
    port = std::string(where.substr(colon + 1));
  }
  // "[::1]:PORT": the brackets only keep the address's colons apart.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
    error = "gdb: " + std::string(where) + ": " + ::gai_strerror(status);
    return false;
  }
  error.clear();
  for (addrinfo* info = found; info != nullptr; info = info->ai_next) {
    const int fd = ::socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC, info->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, info->ai_addr, info->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
      sockaddr_storage bound{};
      socklen_t size = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
      // Read back from the socket, because port 0 lets the system choose one.
      port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      listen_fd_ = fd;
      break;
    }
    error = "gdb: " + std::string(where) + ": " + std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return listen_fd_ >= 0;
}

void GdbServer::poll(int timeout_ms) {
  // The system call skips negative descriptors, so the client's entry needs no special case when
  // nobody is connected.
  std::array<pollfd, 2> fds{{{listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}}};
  if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
  // Hang-ups and errors are also left for recv to report. The client comes first, so one that has
  // gone makes room for a debugger waiting in the same call.
  if (fds[1].revents != 0) readClient();
  if (fds[0].revents & POLLIN) accept();
}

void GdbServer::accept() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (client_fd_ >= 0) {
    ::close(fd);  // one debugger at a time
    return;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  client_fd_ = fd;
  session_.connect();
  flush();
}

void GdbServer::readClient() {
  std::array<char, 4096> buffer;
  const ssize_t got = ::recv(client_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    closeClient();
    return;
  }
  session_.receive(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  flush();
}

void GdbServer::targetStopped(const StopEvent& event) {
  session_.targetStopped(event);
  flush();
}

void GdbServer::flush() {
  if (client_fd_ < 0) return;
  const std::string out = session_.takeOutput();
  std::size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
    // end the process.
    const ssize_t n = ::send(client_fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closeClient();
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
  // Only after everything is sent, so the OK that answers a detach still goes out.
  if (session_.closeRequested()) closeClient();
}

// disconnect must follow: it is what lets a halted target run on without a debugger.
void GdbServer::closeClient() {
  ::close(client_fd_);
  client_fd_ = -1;
  session_.disconnect();
}

}  // namespace emulator::debug
