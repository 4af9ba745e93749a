#include "kelvra/core/api/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "kelvra/core/api/root_certificates.hpp"
#include "kelvra/core/platform/platform_name.hpp"
#include "kelvra/core/util/build_config.hpp"

namespace kelvra_core::api {

namespace asio = boost::asio;

std::string user_agent() {
  return std::string("KelvraAgent/") + util::build::kAgentVersion + " (" + std::string(platform::kPlatformName) + ")";
}

namespace {

constexpr long kConnectLimitMs = 15000;
constexpr long kMaxRedirects = 10;
// Documents are read in larger pieces than curl's 16 KiB: fewer, bigger writes to the file. Kept
// under the agent's malloc mapping threshold (128 KiB): every transfer takes a fresh easy handle
// and with it a fresh buffer, which at 512 KiB was mapped, faulted in page by page and unmapped
// on every download; this size is served from the heap and reused.
constexpr long kFileBufferSize = 120 * 1024;
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;
// After a completion the caller often sends its next request at once (a series of calls);
// waiting this long for it before sleeping saves two thread wake-ups per call.
constexpr auto kSpinAfterCompletion = std::chrono::microseconds(50);
// The transfer thread's longest sleep while transfers run (curl's own timers cut it shorter);
// with none in flight only a wake-up ends it, so an idle client costs nothing.
constexpr int kBusyWaitMs = 1000;
constexpr int kIdleWaitMs = std::numeric_limits<int>::max();

std::string system_error_text(int error) { return std::system_category().message(error); }

// One turn of a busy wait, easy on the core's other hardware thread.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One transfer in flight. Owned by the transfer thread from submission to completion.
struct Running {
  // (any_completion_handler's move assignment recurses in this Boost version: construct only.)
  explicit Running(HttpClient::Handler h) : handler(std::move(h)) {}

  std::uint64_t id = 0;
  HttpTransfer transfer;
  HttpClient::Handler handler;
  asio::any_completion_executor work;
  std::shared_ptr<util::ContextLife> life;  // of the context `work` belongs to
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  HttpOutcome outcome;
  std::string body;
  bool body_overflow = false;

  bool file_attempted = false;
  int fd = -1;
  std::optional<DocumentDigest> digest;  // of what has been written to the file
  std::uint64_t received = 0;
  std::uint64_t writeback_start = 0;

  // Set on a follow-up: the outcome of the transfer it followed, handed over with its own.
  std::optional<HttpOutcome> preceding;

  ~Running() {
    if (fd >= 0) ::close(fd);
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  long response_code() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Creates (truncates) the destination once the final answer is known to be a 2xx.
  void open_file_if_success() {
    if (file_attempted) return;
    long code = response_code();
    if (code < 200 || code > 299) return;
    file_attempted = true;
    fd = ::open(transfer.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      outcome.file_error = system_error_text(errno);
      return;
    }
    outcome.file_created = true;
    digest.emplace();
  }

  bool write_all(const char* data, std::size_t length) {
    while (length > 0) {
      ssize_t n = ::write(fd, data, length);
      if (n < 0) {
        if (errno == EINTR) continue;
        outcome.file_error = system_error_text(errno);
        return false;
      }
      data += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

// Lets go of a transfer that will not complete (its client is going). Its handler and work
// guard belong to the caller's context: destroyed while it is there, kept once it is gone.
void discard(std::unique_ptr<Running> r) {
  auto life = r->life;
  if (!life->run_while_alive([&] { r.reset(); })) {
    util::ContextLife::abandon(std::move(r->handler));
    util::ContextLife::abandon(std::move(r->work));
  }
}

// Every TLS connection of the client trusts exactly the process's shared store of the roots,
// replacing whatever the TLS library would load: no per-connection parsing or copying of the
// list, and never the system's trust store.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// A transfer that starts on https never follows a redirect to plain http.
const char* redirect_protocols(const std::string& url) {
  constexpr std::string_view kHttps = "https://";
  bool secure = url.size() >= kHttps.size() &&
                std::equal(kHttps.begin(), kHttps.end(), url.begin(), [](char a, char b) {
                  return a == std::tolower(static_cast<unsigned char>(b));
                });
  return secure ? "https" : "http,https";
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Running*>(user);
  size_t length = size * count;
  // The empty line that ends a header block: the final answer's status is known here.
  bool block_end = length <= 2 && (length == 0 || data[0] == '\r' || data[0] == '\n');
  if (block_end && r->transfer.file) {
    r->open_file_if_success();
    if (r->outcome.file_error) return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Running*>(user);
  size_t length = size * count;
  if (!r->transfer.file) {
    if (r->body.size() + length > r->transfer.max_body_bytes) {
      r->body_overflow = true;
      return 0;
    }
    r->body.append(data, length);
    return length;
  }
  r->open_file_if_success();
  if (r->fd < 0) return 0;  // not a success answer (its body is not read), or no file
  r->received += length;
  if (r->received > r->transfer.max_file_bytes) {
    r->outcome.too_large = true;
    return 0;
  }
  if (!r->write_all(data, length)) return 0;
  r->digest->add(data, length);
  // Start writing back what has piled up, so that the flush at the end has little left to do
  // and the document does not sit in memory as dirty pages.
  if (r->received - r->writeback_start >= kWritebackStep) {
    ::sync_file_range(r->fd, static_cast<off_t>(r->writeback_start),
                      static_cast<off_t>(r->received - r->writeback_start), SYNC_FILE_RANGE_WRITE);
    r->writeback_start = r->received;
  }
  return length;
}

}  // namespace

struct HttpClient::Impl {
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::shared_ptr<X509_STORE> roots;  // shared by the process's clients (root_certificates.hpp)
  std::string agent = user_agent();
  bool send_agent = true;

  std::mutex mutex;
  std::vector<std::unique_ptr<Running>> incoming;
  bool stopping = false;
  std::atomic<std::uint64_t> next_id{1};

  std::atomic<bool> has_incoming{false};
  std::atomic<bool> spinning{false};  // the transfer thread is watching has_incoming

  std::unordered_map<std::uint64_t, std::unique_ptr<Running>> active;  // transfer thread only
  bool follow_up_started = false;                                        // transfer thread only
  std::thread thread;

  ~Impl() {
    for (auto& [id, r] : active) discard(std::move(r));
    active.clear();
    for (auto& r : incoming) discard(std::move(r));
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  void wake() { curl_multi_wakeup(multi); }

  void submit(std::unique_ptr<Running> r) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(r));
      has_incoming.store(true, std::memory_order_seq_cst);
    }
    if (!spinning.load(std::memory_order_seq_cst)) wake();
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake();
    if (thread.joinable()) thread.join();
    for (auto& [id, r] : active) curl_multi_remove_handle(multi, r->easy);
  }

  bool setup(Running& r) {
    // Every transfer takes a fresh easy handle: libcurl 7.88 uses freed header memory when a
    // reused handle gets an answer whose first header line is folded (starts with a blank or
    // tab and holds a colon). The multi handle keeps the connections, so they are still reused.
    r.easy = curl_easy_init();
    if (!r.easy) {
      r.outcome.error = "could not start a transfer";
      return false;
    }
    CURL* e = r.easy;
    const HttpTransfer& s = r.transfer;
    for (const auto& line : s.headers) r.headers = curl_slist_append(r.headers, line.c_str());
    // Never announce a body with "Expect: 100-continue"; send it at once.
    r.headers = curl_slist_append(r.headers, "Expect:");
    bool ok = curl_easy_setopt(e, CURLOPT_PRIVATE, &r) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_URL, s.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(s.url)) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_USERAGENT, send_agent ? agent.c_str() : nullptr) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.time_limit.count())) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, roots.get()) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SHARE, share) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r.error_buffer) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERDATA, &r) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEDATA, &r) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.headers) == CURLE_OK;
    if (ok && s.file) {
      ok = curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kFileBufferSize) == CURLE_OK;
    }
    if (ok) {
      ok = curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, s.follow_redirects ? 1L : 0L) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
    }
    if (ok && s.kind == HttpTransfer::Kind::Post) {
      if (!r.transfer.body) r.transfer.body.emplace();
      const std::string& body = *r.transfer.body;
      ok = curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    }
    if (!ok) r.outcome.error = "could not set up the transfer";
    return ok;
  }

  std::string error_text(const Running& r, CURLcode code) {
    if (r.error_buffer[0] != '\0') return r.error_buffer;
    return curl_easy_strerror(code);
  }

  // Settles the outcome of a finished transfer (its handle already removed) and completes it.
  void finish(std::unique_ptr<Running> r, CURLcode code) {
    long status = r->response_code();
    r->outcome.status = static_cast<std::uint16_t>(status > 0 && status <= 0xffff ? status : 0);
    if (code != CURLE_OK) r->outcome.error = error_text(*r, code);
    if (!r->transfer.file) {
      if (code == CURLE_OK && !r->body_overflow) r->outcome.body = std::move(r->body);
    } else {
      if (code == CURLE_OK && !r->outcome.file_error) {
        r->open_file_if_success();  // a success answer whose body never started
        if (r->fd >= 0 && ::fsync(r->fd) != 0) r->outcome.file_error = system_error_text(errno);
        if (r->fd >= 0 && !r->outcome.file_error) {
          r->outcome.downloaded = r->digest->finish();
          if (!r->outcome.downloaded) r->outcome.file_error = "could not compute the document's digest";
        }
      }
      if (r->fd >= 0) {
        if (::close(r->fd) != 0 && !r->outcome.file_error && code == CURLE_OK) {
          r->outcome.file_error = system_error_text(errno);
        }
        r->fd = -1;
      }
      if (r->outcome.too_large) {
        std::error_code ignored;
        std::filesystem::remove(*r->transfer.file, ignored);
        r->outcome.file_created = false;
      }
    }
    if (r->transfer.follow_up && r->transfer.follow_up->when(r->outcome)) {
      start_follow_up(std::move(r));
      return;
    }
    complete(std::move(r));
  }

  // Sends the follow-up in place of completing `r`; the handler, its executor and the cancel
  // flag move over to it.
  void start_follow_up(std::unique_ptr<Running> r) {
    auto next = std::make_unique<Running>(std::move(r->handler));
    next->id = next_id++;
    next->transfer = r->transfer.follow_up->transfer;
    next->transfer.follow_up.reset();
    next->work = std::move(r->work);
    next->life = r->life;
    next->cancelled = r->cancelled;
    next->preceding.emplace(std::move(r->outcome));
    r.reset();
    if (!setup(*next)) {
      complete(std::move(next));
      return;
    }
    curl_multi_add_handle(multi, next->easy);
    auto id = next->id;
    active.emplace(id, std::move(next));
    follow_up_started = true;
  }

  void complete(std::unique_ptr<Running> r) {
    struct Done {
      HttpClient::Handler handler;
      HttpOutcome outcome;
    };
    if (r->preceding) {
      auto own = std::make_shared<HttpOutcome>(std::move(r->outcome));
      r->outcome = std::move(*r->preceding);
      r->outcome.follow_up = std::move(own);
    }
    auto done = std::make_shared<Done>(Done{std::move(r->handler), std::move(r->outcome)});
    auto executor = std::move(r->work);
    auto life = std::move(r->life);
    r.reset();
    const bool handed = life->run_while_alive([&] {
      // Called from the transfer thread, so the executor queues the completion rather than
      // running it here.
      executor.execute([done] {
        auto handler = std::move(done->handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(done->outcome));
      });
      executor = nullptr;  // the work ends while the context is sure to be there
    });
    if (!handed) {
      // The caller's context is gone (the program is ending with this transfer in flight).
      util::ContextLife::abandon(std::move(done));
      util::ContextLife::abandon(std::move(executor));
    }
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Running>> fresh;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        fresh.swap(incoming);
        has_incoming.store(false, std::memory_order_relaxed);
      }
      bool completed = false;
      for (auto& r : fresh) {
        if (!setup(*r)) {
          complete(std::move(r));
          continue;
        }
        curl_multi_add_handle(multi, r->easy);
        auto id = r->id;
        active.emplace(id, std::move(r));
      }
      for (auto it = active.begin(); it != active.end();) {
        if (it->second->cancelled->load()) {
          auto r = std::move(it->second);
          it = active.erase(it);
          curl_multi_remove_handle(multi, r->easy);
          r->outcome.error = "operation cancelled";
          completed = true;
          if (r->fd >= 0) {
            ::close(r->fd);
            r->fd = -1;
          }
          complete(std::move(r));
        } else {
          ++it;
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Running* done = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
        CURLcode code = message->data.result;
        auto node = active.extract(done->id);
        curl_multi_remove_handle(multi, done->easy);
        finish(std::move(node.mapped()), code);
        completed = true;
      }
      if (follow_up_started) {
        // Drive it at once; its caller waits for it, so no request of theirs is coming.
        follow_up_started = false;
        continue;
      }
      if (completed) {
        spinning.store(true, std::memory_order_seq_cst);
        auto until = std::chrono::steady_clock::now() + kSpinAfterCompletion;
        // A busy wait that keeps the processor: a yield hands it to whatever else is runnable,
        // and on a loaded machine the thread then came back milliseconds later, while the
        // request queued meanwhile skipped its wake-up and waited for it.
        while (!has_incoming.load(std::memory_order_seq_cst) && std::chrono::steady_clock::now() < until) {
          cpu_relax();
        }
        spinning.store(false, std::memory_order_seq_cst);
        // A submission that saw `spinning` skipped its wake-up: it is in `incoming` now.
        if (has_incoming.load(std::memory_order_seq_cst)) continue;
      }
      // A submission, a cancel and the stop each wake the multi handle.
      curl_multi_poll(multi, nullptr, 0, active.empty() ? kIdleWaitMs : kBusyWaitMs, nullptr);
    }
  }
};

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->multi = curl_multi_init();
  impl->share = curl_share_init();
  if (!impl->multi || !impl->share) return nullptr;
  // Name lookups and TLS sessions are shared like the connections; all of them are only
  // touched on the transfer thread, so the share needs no locks.
  if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return nullptr;
  }
  impl->send_agent = options.send_user_agent;
  impl->roots = shared_root_store(options.extra_root_certificates);
  if (!impl->roots) return nullptr;
  Impl* raw = impl.get();
  try {
    raw->thread = std::thread([raw] {
      pthread_setname_np(pthread_self(), "kelvra-http");  // found by name in /proc and by tests
      raw->run();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() { impl_->stop(); }

void HttpClient::start(HttpTransfer transfer, Handler handler, std::shared_ptr<util::ContextLife> life) {
  auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto r = std::make_unique<Running>(std::move(handler));
  r->id = impl_->next_id++;
  r->transfer = std::move(transfer);
  r->work = std::move(executor);
  r->life = std::move(life);
  if (slot.is_connected()) {
    slot.assign([flag = r->cancelled, impl = std::weak_ptr<Impl>(impl_)](asio::cancellation_type) {
      flag->store(true);
      if (auto alive = impl.lock()) alive->wake();
    });
  }
  impl_->submit(std::move(r));
}

}  // namespace kelvra_core::api
