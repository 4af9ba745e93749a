// HTTP/1.1 POSTs to the local spooler: one-shot over a connection of their own, or through an
// IppClient that keeps its connections open between requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "kelvra/core/printing/ipp/ipp.hpp"
#include "kelvra/core/util/text.hpp"

namespace kelvra_core::printing::ipp {

namespace {

// Idle connections an IppClient keeps; more only when requests overlap, which is rare.
constexpr std::size_t kMaxIdleConnections = 2;

PrintError sys_error(int err) { return PrintError::from_errno(err); }

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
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

PrintResult<Socket> open_socket(const Address& address, const IppEndpoint& endpoint) {
  Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return util::Err(sys_error(errno));
  if (auto c = connect_within(socket, address, endpoint.connect_timeout); !c) return util::Err(std::move(c).error());
  const auto rcv = std::chrono::duration_cast<std::chrono::microseconds>(endpoint.receive_timeout).count();
  const timeval tv{static_cast<time_t>(rcv / 1000000), static_cast<suseconds_t>(rcv % 1000000)};
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return util::Err(sys_error(errno));
  return socket;
}

// The spooler's local socket when one is named and answers, else TCP to host and port; a
// failure is the TCP road's. With `local_socket_only` the local socket's failure is the answer.
PrintResult<Socket> connect_to(const IppEndpoint& endpoint) {
  const bool fits = endpoint.local_socket.size() < sizeof(sockaddr_un::sun_path);
  if (endpoint.local_socket_only && (endpoint.local_socket.empty() || !fits)) {
    return util::Err(sys_error(endpoint.local_socket.empty() ? EINVAL : ENAMETOOLONG));
  }
  if (!endpoint.local_socket.empty() && fits) {
    Address local;
    auto* un = reinterpret_cast<sockaddr_un*>(&local.storage);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, endpoint.local_socket.data(), endpoint.local_socket.size());
    local.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + endpoint.local_socket.size() + 1);
    auto socket = open_socket(local, endpoint);
    if (socket || endpoint.local_socket_only) return socket;
  }
  auto address = resolve(endpoint);
  if (!address) return util::Err(std::move(address).error());
  return open_socket(*address, endpoint);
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

// The value of a header in a lowercased head, when present.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ":";
  const auto at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = head.substr(at + key.size());
  rest = rest.substr(0, rest.find("\r\n"));
  return util::trim(rest);
}

// What was read of one reply, and whether the connection may carry another request.
struct Reply {
  std::string bytes;
  bool reusable = false;
};

// Reads one reply. It ends where its length or its last chunk says, or where the server
// closes the connection (replies that give neither). `bytes` empty with an error: nothing at
// all came back.
PrintResult<Reply> read_reply(const Socket& socket) {
  Reply reply;
  std::size_t head_end = std::string::npos;
  std::optional<std::size_t> total;  // the reply's full length, once known
  bool chunked = false;
  char buf[16384];
  for (;;) {
    if (total && reply.bytes.size() >= *total) break;
    if (chunked) {
      const auto end = http_chunked_length(std::string_view(reply.bytes).substr(head_end + 4));
      if (end) {
        total = head_end + 4 + *end;
        break;
      }
    }
    const ssize_t n = ::recv(socket.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      if (reply.bytes.size() + static_cast<std::size_t>(n) > kMaxReplyBytes) {
        return util::Err(PrintError("CUPS reply too large"));
      }
      reply.bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return reply;  // closed: whatever came is the reply, never reused
    } else if (errno != EINTR) {
      return util::Err(sys_error(errno));
    }
    if (head_end == std::string::npos) {
      head_end = reply.bytes.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const std::string head = ascii_lower(util::utf8_lossy(std::string_view(reply.bytes).substr(0, head_end)));
      chunked = head.find("transfer-encoding: chunked") != std::string::npos;
      if (!chunked) {
        if (auto length = header_value(head, "content-length")) {
          std::uint64_t value = 0;
          const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
          if (ec == std::errc() && end == length->data() + length->size() && value <= kMaxReplyBytes) {
            total = head_end + 4 + static_cast<std::size_t>(value);
          }
        }
      }
      reply.reusable = (chunked || total) && head.compare(0, 8, "http/1.1") == 0 &&
                       header_value(head, "connection") != std::optional<std::string_view>("close");
    }
  }
  if (reply.bytes.size() > *total) {
    // Bytes beyond the reply belong to no request: the connection is out of step.
    reply.bytes.resize(*total);
    reply.reusable = false;
  }
  return reply;
}

PrintResult<IppResponse> decode_reply(std::string_view reply) {
  const auto head_end = reply.find("\r\n\r\n");
  if (reply.size() < 4 || head_end == std::string::npos) return util::Err(PrintError("bad HTTP response"));
  const std::string head = ascii_lower(util::utf8_lossy(reply.substr(0, head_end)));
  if (head.size() < 12 || (head.compare(0, 12, "http/1.1 200") != 0 && head.compare(0, 12, "http/1.0 200") != 0)) {
    return util::Err(PrintError("CUPS HTTP error"));
  }
  std::string_view payload = reply.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    auto dechunked = http_dechunk(payload);
    if (!dechunked) return util::Err(std::move(dechunked).error());
    return ipp_parse_response(*dechunked);
  }
  return ipp_parse_response(payload);
}

// A kept connection that the server has closed (or that holds bytes nobody asked for) reads
// as ready; a live idle one does not.
bool still_open(const Socket& socket) {
  pollfd p{socket.fd(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The server ended the connection before a byte of the reply: closed, or reset.
bool lost(const PrintResult<Reply>& reply) {
  if (reply) return reply->bytes.empty();
  return reply.error().cause() == std::error_code(ECONNRESET, std::system_category());
}

}  // namespace

std::optional<std::size_t> http_chunked_length(std::string_view body) {
  std::size_t at = 0;
  for (;;) {
    const auto line_end = body.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view size_text = body.substr(at, line_end - at);
    if (const auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    size_text = util::trim(size_text);
    if (!size_text.empty() && size_text.front() == '+') size_text.remove_prefix(1);
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    // Not a chunk size: the reply is as long as it is; decoding reports what is wrong.
    if (ec != std::errc() || end != size_text.data() + size_text.size()) return body.size();
    at = line_end + 2;
    if (size == 0) {
      // Trailer lines, then the empty line.
      for (;;) {
        const auto trailer_end = body.find("\r\n", at);
        if (trailer_end == std::string_view::npos) return std::nullopt;
        if (trailer_end == at) return at + 2;
        at = trailer_end + 2;
      }
    }
    if (size > body.size() - at || body.size() - at - size < 2) return std::nullopt;
    at += static_cast<std::size_t>(size) + 2;
  }
}

PrintResult<IppResponse> ipp_post(std::string_view path, std::string_view body, const IppEndpoint& endpoint) {
  auto socket = connect_to(endpoint);
  if (!socket) return util::Err(std::move(socket).error());
  if (auto w = send_all(*socket, http_request_head(path, body.size())); !w) return util::Err(std::move(w).error());
  if (auto w = send_all(*socket, body); !w) return util::Err(std::move(w).error());
  auto reply = read_reply(*socket);
  if (!reply) return util::Err(std::move(reply).error());
  return decode_reply(reply->bytes);
}

IppClient::IppClient(IppEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

IppClient::~IppClient() {
  for (int fd : idle_) ::close(fd);
}

PrintResult<IppResponse> IppClient::post(std::string_view path, std::string_view body) {
  std::string request = http_request_head(path, body.size(), true);
  request.append(body);

  // A kept connection may have been closed by the spooler at any moment (its idle limit, a
  // restart): when it fails before a byte of the reply came, the request goes again on a new
  // one. The agent's requests only read, so sending one twice changes nothing.
  for (;;) {
    Socket socket;
    {
      std::lock_guard lock(mutex_);
      while (!idle_.empty() && socket.fd() < 0) {
        socket = Socket(idle_.back());
        idle_.pop_back();
        if (!still_open(socket)) socket.reset();
      }
    }
    const bool kept = socket.fd() >= 0;
    if (!kept) {
      auto fresh = connect_to(endpoint_);
      if (!fresh) return util::Err(std::move(fresh).error());
      socket = std::move(*fresh);
    }
    if (auto sent = send_all(socket, request); !sent) {
      if (kept) continue;
      return util::Err(std::move(sent).error());
    }
    auto reply = read_reply(socket);
    if (kept && lost(reply)) continue;
    if (!reply) return util::Err(std::move(reply).error());
    if (reply->reusable) {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdleConnections) idle_.push_back(socket.release());
    }
    return decode_reply(reply->bytes);
  }
}

}  // namespace kelvra_core::printing::ipp
