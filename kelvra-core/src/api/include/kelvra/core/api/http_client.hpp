#pragma once
// The HTTP client under ApiClient: libcurl transfers driven by one multi handle on the caller's
// own runtime. curl's sockets are watched by the runtime's reactor and its timeouts kept on one
// runtime timer, so a transfer is an ordinary asynchronous operation and the client owns no
// thread. All transfers of one client share the multi handle's connection cache (a series of
// calls reuses one connection) and its TLS session cache.
//
// The client watches its sockets on the runtime of the call that found it idle; calls made
// meanwhile from another runtime run there too and complete on their own. A runtime that is
// destroyed with calls in flight drops them (their handlers are destroyed, never called), as
// the runtime's own operations are.
//
// Certificates and host names are always verified, against the built-in root list only
// (parsed once per client into a certificate store that every TLS connection uses).
// Only http and https addresses are fetched.
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvra/core/api/downloaded_file.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"

namespace kelvra_core::api {

// Settings of an HTTP client that only tests change.
struct HttpClientOptions {
  // PEM certificates trusted in addition to the built-in roots (an in-process test server's
  // own authority). Empty in the product.
  std::string extra_root_certificates;
  // Whether requests carry the agent's `user-agent` header (the sign-in calls send none).
  bool send_user_agent = true;
  // How a downloaded file is flushed (tests watch where it runs, or make it fail).
  FileFlush flush_file = ::fsync;
};

// One transfer to run. `headers` are whole "name: value" lines.
struct HttpTransfer {
  enum class Kind { Get, Post };
  Kind kind = Kind::Get;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;  // POST only
  std::chrono::milliseconds time_limit{60000};

  // Where the body goes: into memory (at most `max_body_bytes`; more counts as a body that
  // could not be read), or into `file` when set (see HttpOutcome).
  std::size_t max_body_bytes = 0;
  std::optional<std::filesystem::path> file;
  std::uint64_t max_file_bytes = 0;
  // Where the file's pieces are written (needed with `file`): the disk may be slow or stuck,
  // and the transfer runs on the runtime that every account's calls share.
  std::shared_ptr<util::BlockingPool> file_pool;
  bool follow_redirects = false;
};

struct HttpOutcome {
  // The client's description of a failure (none when the transfer ran to its end).
  std::optional<std::string> error;
  // The final answer's status, once its head has ended; 0 otherwise: a failure or the time
  // limit before that (after an interim 1xx answer, in the middle of the head) is no answer.
  std::uint16_t status = 0;
  // In-memory transfers: the body, when it was read to its end.
  std::optional<std::string> body;

  // File transfers. The file is created (truncated) only once a 2xx status has arrived; a
  // non-2xx body is not read. The body is written on the transfer's file pool; what is left to
  // write at the end, and the flush, are left to the caller: they block, and the transfer
  // completes on the runtime.
  bool file_created = false;
  bool too_large = false;                 // more than max_file_bytes arrived; the file was removed
  std::optional<std::string> file_error;  // the system's text of a create or write failure
  // Set once the whole body has arrived: the file still open, its last pieces perhaps still
  // being written, with the size, first bytes and digest worked out as they are written.
  std::optional<WrittenFile> written;
  // Set when the body broke off after the file was created: close_part() it (off the runtime)
  // for the part that arrived to be in the file.
  std::optional<WrittenFile> part;
};

class HttpClient {
 public:
  using Handler = boost::asio::any_completion_handler<void(HttpOutcome)>;

  // Null when libcurl cannot be set up.
  static std::shared_ptr<HttpClient> create(HttpClientOptions options = {});

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Runs the transfer; completes on the handler's executor. A cancellation signal (any type)
  // stops the transfer and completes it with the error "operation cancelled".
  template <class Token>
  auto async_run(HttpTransfer transfer, Token&& token) {
    return boost::asio::async_initiate<Token, void(HttpOutcome)>(
        [this](auto handler, HttpTransfer t) {
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          start(std::move(t), Handler(std::move(handler)), std::move(executor));
        },
        token,
        std::move(transfer));
  }

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  void start(HttpTransfer transfer, Handler handler, boost::asio::any_io_executor executor);

  std::shared_ptr<Impl> impl_;
};

// "KelvraAgent/{version} ({platform})".
std::string user_agent();

}  // namespace kelvra_core::api
