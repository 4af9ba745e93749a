/*
 * An acceptor thread takes connections and starts one worker thread per connection. Each worker
 * parses requests one after another on its socket, records each request, and then writes the
 * handler's reply. The destructor stops the acceptor, wakes the blocked workers and joins them.
 * `mutex_` guards the list of open descriptors, the workers and the recorded requests.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port picked by the OS) for tests of HTTP clients. It
// records every request and answers with whatever bytes the test's handler returns, so a test
// can send malformed, cut-off, huge or slow-to-end answers. Optionally speaks TLS with a
// certificate made at run time (see test_tls_identity.hpp).
//
//   TestHttpServer server([](const TestHttpRequest& r) { return http_reply(200, "{}"); });
//   client.get(server.url("/x"));  ...  server.requests()[0].header("apikey")
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelvra_test {

struct TestHttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it (0-based)

  // ASCII case-insensitive comparison: "Content-Length" equals "content-length". Names of
  // different lengths are never equal.
  static bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }
  // When a header repeats, the first occurrence wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (same_name(key, name)) return value;
    }
    return std::nullopt;
  }
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct TestHttpReply {
  std::string bytes;               // sent as they are: status line, headers, body
  std::uint64_t filler_bytes = 0;  // then this many bytes of 'x'
  std::string tail;                // then these bytes
  bool close = false;              // close the connection after sending
};

// A complete answer with Content-Length. `extra_headers` are whole lines without CRLF.
inline TestHttpReply http_reply(int status, std::string body, std::string content_type = "application/json",
                                std::vector<std::string> extra_headers = {}) {
  // The reason phrase is always "Status", whatever the code.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  // A 204 or 304 reply gets no Content-Length. Content-Type is still sent unless it is empty.
  if (status != 204 && status != 304) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& line : extra_headers) out += line + "\r\n";
  out += "\r\n";
  out += body;
  TestHttpReply reply;
  reply.bytes = std::move(out);
  return reply;
}

// An answer whose body is `length` bytes of 'x', written as it is sent.
inline TestHttpReply http_filler_reply(int status, std::uint64_t length) {
  // Only the head is built here. The body is streamed later from `filler_bytes`, so a length of
  // several gigabytes is never held in memory.
  TestHttpReply reply;
  reply.bytes = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: application/octet-stream\r\n" +
                "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  reply.filler_bytes = length;
  return reply;
}

class TestHttpServer {
 public:
  using Handler = std::function<TestHttpReply(const TestHttpRequest&)>;

  // `tls`: a server context with certificate and key (not owned; must outlive the server).
  explicit TestHttpServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    // OpenSSL writes to a socket the client already closed would raise SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // Close-on-exec keeps the socket out of any program the test starts.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port on the loopback address.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
      ::close(listener_);
      throw std::runtime_error("bind/listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // The chosen port is read back through getsockname.
    port_ = ntohs(address.sin_port);
    // The acceptor starts only after `port_` and `listener_` are set.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  ~TestHttpServer() {
    // This is set before the shutdown, so when accept fails, `accept_loop` sees the flag and
    // returns instead of retrying.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Joining before close means accept is never called on a descriptor that has already been
    // closed.
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      // Shutting down the open sockets makes workers blocked in a read return. Each worker closes
      // its own descriptor.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

  std::uint16_t port() const { return port_; }
  // `path` is appended as given, so it should start with "/".
  std::string url(std::string_view path = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // A copy, so the test can read it while workers keep appending.
  std::vector<TestHttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts every accepted connection, including ones whose TLS handshake then failed.
  std::size_t connections() const { return accepted_.load(); }

 private:
  // Owns one accepted socket and its optional TLS session. The session is freed before the
  // descriptor is closed.
  struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    ~Connection() {
      if (ssl) SSL_free(ssl);
      if (fd >= 0) ::close(fd);
    }
    // Any TLS read that does not return data becomes -1, while recv returns 0 when the peer
    // closes. Callers treat both as the end of the connection.
    long read(char* buffer, std::size_t size) {
      if (ssl) {
        int n = SSL_read(ssl, buffer, static_cast<int>(size));
        return n > 0 ? n : -1;
      }
      return ::recv(fd, buffer, size, 0);
    }
    bool write(const char* data, std::size_t size) {
      while (size > 0) {
        // SSL_write takes an int length, so each TLS write is capped at 1 MiB. Plain sends use
        // MSG_NOSIGNAL, so a closed peer gives an error rather than SIGPIPE.
        long n = ssl ? SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)))
                     : ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
      }
      return true;
    }
  };

  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is retried unless the server is stopping.
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Connections are numbered from 0 in the order they were accepted; the number ends up in
      // `TestHttpRequest::connection`.
      std::size_t index = accepted_++;
      // `open_` is shared with workers calling `forget`. Adding the descriptor before the worker
      // starts means a worker never forgets a descriptor that was not yet listed.
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  // Called before the Connection closes the descriptor, so the destructor never shuts down a
  // descriptor number that may already have been reused.
  void forget(int fd) {
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }

  // `buffer` keeps any bytes received past the current request, so requests sent back to back on
  // one connection are parsed in turn.
  void serve(int fd, std::size_t index) {
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    if (tls_) {
      connection->ssl = SSL_new(tls_);
      SSL_set_fd(connection->ssl, fd);
      // A failed handshake ends the connection without recording any request.
      if (SSL_accept(connection->ssl) != 1) {
        forget(fd);
        return;
      }
    }
    std::string buffer;
    char chunk[65536];
    for (;;) {
      // Head.
      std::size_t end;
      // Reads until the blank line that ends the head. Bytes that arrive after it stay in
      // `buffer`.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        long n = connection->read(chunk, sizeof chunk);
        if (n <= 0) {
          forget(fd);
          return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      TestHttpRequest request;
      request.connection = index;
      std::string head = buffer.substr(0, end);
      // Drops the head and its closing CRLFCRLF (4 bytes), so `buffer` now starts with the body.
      buffer.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      std::size_t s1 = first.find(' ');
      std::size_t s2 = first.find(' ', s1 + 1);
      // For "GET /x HTTP/1.1": s1 = 3 and s2 = 6, giving method "GET" and target "/x".
      request.method = first.substr(0, s1);
      request.target = first.substr(s1 + 1, s2 - s1 - 1);
      std::size_t content_length = 0;
      // Header lines start after the request line. A head with only a request line has no headers.
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          // Only Content-Length frames the body. If it repeats, the last value wins; if it is
          // absent, the body is empty.
          if (TestHttpRequest::same_name(name, "content-length")) content_length = std::stoul(value);
          request.headers.emplace_back(std::move(name), std::move(value));
        }
        pos = next + 2;
      }
      // Body.
      while (buffer.size() < content_length) {
        long n = connection->read(chunk, sizeof chunk);
        if (n <= 0) {
          forget(fd);
          return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      // Any bytes beyond the body stay in `buffer` as the start of the next request.
      request.body = buffer.substr(0, content_length);
      buffer.erase(0, content_length);
      {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs, so a test sees it even when sending the
        // reply fails or the connection is closed.
        requests_.push_back(request);
      }
      // The handler runs on this worker thread, so handlers for different connections can run at
      // the same time.
      TestHttpReply reply = handler_(request);
      bool ok = connection->write(reply.bytes.data(), reply.bytes.size());
      if (ok && reply.filler_bytes > 0) {
        // A single 1 MiB buffer is shared by all workers. For example, 2.5 MiB of filler is
        // written as 1 MiB, 1 MiB and then 0.5 MiB.
        static const std::string filler(1 << 20, 'x');
        std::uint64_t left = reply.filler_bytes;
        while (ok && left > 0) {
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
          ok = connection->write(filler.data(), n);
          left -= n;
        }
      }
      if (ok && !reply.tail.empty()) ok = connection->write(reply.tail.data(), reply.tail.size());
      // The connection ends after a failed write or when the reply asks for it. On TLS,
      // SSL_shutdown first sends close_notify.
      if (!ok || reply.close) {
        if (connection->ssl) SSL_shutdown(connection->ssl);
        forget(fd);
        return;
      }
    }
  }

  Handler handler_;
  // Not owned; it must outlive this server.
  SSL_CTX* tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Atomic because `connections()` reads it from the test thread while the acceptor increments it.
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<TestHttpRequest> requests_;
};

}  // namespace kelvra_test
