// One HTTP/1.1 POST per request to the local spooler, over a connection of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kelvra/core/printing/ipp/ipp.hpp"
#include "kelvra/core/util/text.hpp"

namespace kelvra_core::printing::ipp {

namespace {

PrintError sys_error(int err) { return PrintError::from_errno(err); }

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

PrintResult<Address> resolve(const IppEndpoint& endpoint) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    a.length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    a.length = sizeof(sockaddr_in6);
  } else {
    return util::Err(sys_error(EINVAL));
  }
  return a;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Connects within the time limit, then returns the socket to blocking mode.
PrintResult<util::Unit> connect_within(const Socket& socket, const Address& address,
                                       std::chrono::milliseconds limit) {
  const int fd = socket.fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return util::Err(sys_error(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return util::Err(sys_error(errno));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, remaining_ms(deadline));
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Err(sys_error(errno));
      }
      if (n == 0) return util::Err(sys_error(ETIMEDOUT));
      break;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return util::Err(sys_error(errno));
    if (so_error != 0) return util::Err(sys_error(so_error));
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return util::Err(sys_error(errno));
  return util::Unit{};
}

PrintResult<util::Unit> send_all(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Err(sys_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return util::Unit{};
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

PrintResult<IppResponse> ipp_post(std::string_view path, std::string_view body, const IppEndpoint& endpoint) {
  auto address = resolve(endpoint);
  if (!address) return util::Err(std::move(address).error());
  const Socket socket(::socket(address->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return util::Err(sys_error(errno));
  if (auto c = connect_within(socket, *address, endpoint.connect_timeout); !c) return util::Err(std::move(c).error());

  const auto rcv = std::chrono::duration_cast<std::chrono::microseconds>(endpoint.receive_timeout).count();
  const timeval tv{static_cast<time_t>(rcv / 1000000), static_cast<suseconds_t>(rcv % 1000000)};
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return util::Err(sys_error(errno));

  if (auto w = send_all(socket, http_request_head(path, body.size())); !w) return util::Err(std::move(w).error());
  if (auto w = send_all(socket, body); !w) return util::Err(std::move(w).error());

  // The spooler closes the connection after its reply; its length header is not needed.
  std::string reply;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      if (reply.size() + static_cast<std::size_t>(n) > kMaxReplyBytes) return util::Err(PrintError("CUPS reply too large"));
      reply.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return util::Err(sys_error(errno));
    }
  }

  const auto head_end = reply.find("\r\n\r\n");
  if (reply.size() < 4 || head_end == std::string::npos) return util::Err(PrintError("bad HTTP response"));
  const std::string head = ascii_lower(util::utf8_lossy(std::string_view(reply).substr(0, head_end)));
  if (head.size() < 12 || (head.compare(0, 12, "http/1.1 200") != 0 && head.compare(0, 12, "http/1.0 200") != 0)) {
    return util::Err(PrintError("CUPS HTTP error"));
  }
  std::string_view payload = std::string_view(reply).substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    auto dechunked = http_dechunk(payload);
    if (!dechunked) return util::Err(std::move(dechunked).error());
    return ipp_parse_response(*dechunked);
  }
  return ipp_parse_response(payload);
}

}  // namespace kelvra_core::printing::ipp
