/*
 * A loopback HTTP server on its own thread that answers tests with prepared byte strings and
 * records what it received. The constructor binds a system-chosen port and starts serve(). serve()
 * accepts one connection at a time, reads each request with read_request and sends the next reply.
 * The marker replies decide whether to stay silent, close, or hang up. The wake pipe ends both the
 * blocking polls and the thread. The destructor writes to it and then joins, so no fd is closed
 * while serve() may still use it. The request list and connection count are shared with the test
 * thread under mutex_.
 */
#include "crafted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kelvra_test::cups {

const std::string CraftedServer::kSilence = "\x01silence\x01";
const std::string CraftedServer::kThenClose = "\x01then-close\x01";
const std::string CraftedServer::kHangUp = "\x01hang-up\x01";

// Port 0 in a zeroed address lets the system pick a free port. getsockname then reads the chosen
// port back. A failed bind or listen aborts the whole test process.
CraftedServer::CraftedServer(std::vector<std::string> replies, bool keep_alive)
    : replies_(std::move(replies)), keep_alive_(keep_alive) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
  thread_ = std::thread([this] { serve(); });
}

// The byte only has to make the wake end readable; serve() and read_request both stop on it.
CraftedServer::~CraftedServer() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Reads under the lock, because serve() updates the count from its thread.
std::size_t CraftedServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// Returns a copy, so the test never shares the vector with serve().
std::vector<std::string> CraftedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

namespace {
// Reads one request: the head, then as many body bytes as Content-Length says.
std::string read_request(int fd, int wake) {
  // Appends received bytes until the head's blank line is in hand, then until the body's
  // Content-Length bytes have also arrived. An empty or partial result means the peer closed or
  // the server is being woken to stop.
  std::string got;
  char buf[4096];
  for (;;) {
    const auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const auto at = got.find("Content-Length: ");
      // The offset 16 is the length of "Content-Length: ". The header counts only if it appears
      // before the end of the head.
      if (at != std::string::npos && at < head_end) length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
      if (got.size() >= head_end + 4 + length) return got;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return got;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}
}  // namespace

// `next` counts requests across all connections. The index is clamped, so with two replies the
// third request and all later ones get the second reply.
void CraftedServer::serve() {
  std::size_t next = 0;
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // replies go out at once
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    for (;;) {
      std::string request = read_request(fd, wake_[0]);
      // Without keep-alive an empty read is still recorded and answered.
      if (keep_alive_ && request.empty()) break;  // the client closed the connection
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      std::string reply = replies_.empty() ? std::string() : replies_[std::min(next, replies_.size() - 1)];
      ++next;
      // Silence holds the connection until destruction, then returns from serve(). No further
      // connection is accepted after that.
      if (reply == kSilence) {
        pollfd w{wake_[0], POLLIN, 0};
        ::poll(&w, 1, -1);
        ::close(fd);
        return;
      }
      if (reply == kHangUp) break;
      bool close_after = !keep_alive_;
      // The marker is cut off before sending, so the client never sees it.
      if (reply.size() >= kThenClose.size() && reply.compare(reply.size() - kThenClose.size(), kThenClose.size(), kThenClose) == 0) {
        reply.resize(reply.size() - kThenClose.size());
        close_after = true;
      }
      std::size_t sent = 0;
      while (sent < reply.size()) {
        // MSG_NOSIGNAL turns a peer that has gone into a send error instead of SIGPIPE. A failed
        // send ends this reply.
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (close_after) break;
    }
    ::close(fd);
  }
}

// extra_headers is joined as given, so each header must end with its own CRLF. No Content-Length
// is added here.
std::string http_ok(const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace kelvra_test::cups
