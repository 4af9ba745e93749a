#pragma once
// A one-thread HTTP server on 127.0.0.1 (port picked by the system) that answers each
// connection with bytes chosen by the test and keeps the requests it received.
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvra_test::cups {

class CraftedServer {
 public:
  // Each connection gets the next reply in turn (the last one repeats). A reply of
  // kSilence keeps the connection open without a byte until the server ends.
  // With `keep_alive`, a connection stays open after a reply and each request on it takes the
  // next reply; a reply ending in kThenClose is sent (without the marker) and the connection
  // closed, and kHangUp closes it without a reply.
  explicit CraftedServer(std::vector<std::string> replies, bool keep_alive = false);
  ~CraftedServer();
  CraftedServer(const CraftedServer&) = delete;
  CraftedServer& operator=(const CraftedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;

  // The connections accepted so far.
  std::size_t connections() const;

  static const std::string kSilence;
  static const std::string kThenClose;
  static const std::string kHangUp;

 private:
  void serve();
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<std::string> replies_;
  bool keep_alive_ = false;
  std::size_t connections_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An HTTP/1.1 200 reply carrying the body as it is.
std::string http_ok(const std::string& body, const std::string& extra_headers = "");

}  // namespace kelvra_test::cups
