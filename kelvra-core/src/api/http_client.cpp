#include "kelvra/core/api/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "kelvra/core/api/document_writer.hpp"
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

std::string system_error_text(int error) { return std::system_category().message(error); }

// One transfer in flight, from its start to its completion.
struct Running {
  // (any_completion_handler's move assignment recurses in this Boost version: construct only.)
  explicit Running(HttpClient::Handler h) : handler(std::move(h)) {}

  std::uint64_t id = 0;
  HttpTransfer transfer;
  HttpClient::Handler handler;
  asio::any_io_executor work;                    // the caller's, tracking work until completion
  asio::execution_context* context = nullptr;  // of `work`

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  HttpOutcome outcome;
  std::string body;
  bool body_overflow = false;
  // The status of the last answer whose head has ended (0 while none has), and how many
  // redirects curl had followed then: a redirect it follows afterwards is not the final answer.
  long answered_status = 0;
  long answered_after_redirects = 0;

  bool file_attempted = false;
  std::shared_ptr<DocumentWriter> writer;  // the file's, once created
  std::uint64_t received = 0;
  bool paused = false;  // until the pool has written a piece and there is room again
  // Hands the piece being filled to the pool (set by the client).
  std::function<void(Running&)> write_piece;

  ~Running() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  long info(CURLINFO what) const {
    long value = 0;
    curl_easy_getinfo(easy, what, &value);
    return value;
  }

  // The final answer's status once its head has ended; 0 before (nothing yet, an interim 1xx
  // answer, a head cut off or still arriving, or a redirect curl went on to follow).
  long final_status() const {
    if (answered_status == 0 || info(CURLINFO_REDIRECT_COUNT) != answered_after_redirects) return 0;
    return answered_status;
  }

  // Creates (truncates) the destination once the final answer is known to be a 2xx.
  void open_file_if_success() {
    if (file_attempted) return;
    long code = final_status();
    if (code < 200 || code > 299) return;
    file_attempted = true;
    const int fd = ::open(transfer.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      outcome.file_error = system_error_text(errno);
      return;
    }
    outcome.file_created = true;
    writer = std::make_shared<DocumentWriter>(fd);
  }
};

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
  // A status line starts an answer's head: an interim one, a redirect's or the final one.
  if (std::string_view(data, length).starts_with("HTTP/")) r->answered_status = 0;
  // The empty line that ends a header block: the final answer's status is known here. Only a
  // status of 200 or more ends the wait for the answer (1xx answers are interim).
  bool block_end = length <= 2 && (length == 0 || data[0] == '\r' || data[0] == '\n');
  if (block_end) {
    const long code = r->info(CURLINFO_RESPONSE_CODE);
    if (code >= 200) {
      r->answered_status = code;
      r->answered_after_redirects = r->info(CURLINFO_REDIRECT_COUNT);
    }
  }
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
  if (!r->writer) return 0;  // not a success answer (its body is not read), or no file
  if (auto error = r->writer->error()) {
    r->outcome.file_error = std::move(error);
    return 0;
  }
  if (r->received + length > r->transfer.max_file_bytes) {
    r->outcome.too_large = true;
    return 0;
  }
  // The bytes go to the file on the pool; while it is still writing the last piece and the
  // next one is full, curl holds these and gives them again once the transfer goes on.
  if (!r->writer->take(data, length)) {
    r->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  r->received += length;
  if (r->writer->piece_ready()) r->write_piece(*r);
  return length;
}

// A socket of curl's, watched by the bound runtime's reactor. The descriptor only borrows it:
// released, never closed, when curl lets go of the socket (curl closes it itself).
struct Watch {
  Watch(const asio::any_io_executor& executor, curl_socket_t socket) : descriptor(executor), fd(socket) {}

  void drop() {
    gone = true;
    if (descriptor.is_open()) (void)descriptor.release();  // cancels its waits
  }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool read_waiting = false;
  bool write_waiting = false;
  bool gone = false;
};

// The clients that run transfers for a runtime, told when it is being destroyed: they drop what
// belongs to it while it is still there (as the runtime's own operations are dropped).
class ClientRegistry : public asio::execution_context::service {
 public:
  using key_type = ClientRegistry;
  static inline asio::execution_context::id id;

  explicit ClientRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<HttpClient::Impl>& client) {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [](const auto& c) { return c.expired(); });
    for (const auto& c : clients_) {
      if (!c.owner_before(client) && !client.owner_before(c)) return;
    }
    clients_.push_back(client);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<HttpClient::Impl>> clients_;
};

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  using Finished = std::vector<std::unique_ptr<Running>>;

  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::shared_ptr<X509_STORE> roots;  // shared by the process's clients (root_certificates.hpp)
  std::string agent = user_agent();
  bool send_agent = true;
  FileFlush flush_file;

  // Every curl call is made holding it: callers may run on several threads of one runtime (a
  // thread pool). curl's callbacks run inside those calls and take no lock; completions are
  // handed over after it is let go.
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Running>> active;
  // The runtime whose reactor watches the sockets, and its timer for curl's timeouts.
  asio::execution_context* bound = nullptr;
  std::optional<asio::any_io_executor> reactor;
  std::unique_ptr<asio::steady_timer> timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;

  ~Impl() {
    Finished dropped;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, r] : active) {
        curl_multi_remove_handle(multi, r->easy);
        dropped.push_back(std::move(r));
      }
      active.clear();
      unbind();
    }
    dropped.clear();  // a call whose client goes is never completed
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }

  // ---- the reactor (mutex held) ----

  // Watches on the caller's runtime from now on, unless transfers still run on another one.
  void bind(const asio::any_io_executor& executor, asio::execution_context& context) {
    if (bound == &context || (bound && !active.empty())) return;
    unbind();
    bound = &context;
    reactor = executor;
    timer = std::make_unique<asio::steady_timer>(executor);
  }

  void unbind() {
    for (auto& [fd, w] : watches) w->drop();
    watches.clear();
    timer.reset();
    reactor.reset();
    bound = nullptr;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Impl*>(self)->watch(fd, what);
    return 0;
  }

  static int on_timer_change(CURLM*, long ms, void* self) {
    static_cast<Impl*>(self)->set_timer(ms);
    return 0;
  }

  // curl closes its sockets itself; the reactor lets go of one first, so that it never watches
  // a number that a new socket may take.
  static int on_close(void* self, curl_socket_t fd) {
    static_cast<Impl*>(self)->forget(fd);
    return ::close(fd);
  }

  void forget(curl_socket_t fd) {
    if (auto it = watches.find(fd); it != watches.end()) {
      it->second->drop();
      watches.erase(it);
    }
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget(fd);
      return;
    }
    if (!reactor) return;  // nothing runs while unbound
    auto it = watches.find(fd);
    if (it == watches.end()) {
      auto w = std::make_shared<Watch>(*reactor, fd);
      boost::system::error_code ec;
      w->descriptor.assign(fd, ec);
      if (ec) return;  // the transfer then ends at its time limit
      it = watches.emplace(fd, std::move(w)).first;
    }
    it->second->wanted = what;
    arm(it->second);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->wanted & CURL_POLL_IN) && !w->read_waiting) {
      w->read_waiting = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [self = weak_from_this(), w](boost::system::error_code ec) {
                                 if (auto alive = self.lock()) alive->on_ready(w, CURL_CSELECT_IN, ec);
                               });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->write_waiting) {
      w->write_waiting = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                               [self = weak_from_this(), w](boost::system::error_code ec) {
                                 if (auto alive = self.lock()) alive->on_ready(w, CURL_CSELECT_OUT, ec);
                               });
    }
  }

  void set_timer(long ms) {
    if (!timer) return;
    if (ms < 0) {
      timer->cancel();
      return;
    }
    timer->expires_after(std::chrono::milliseconds(ms));
    timer->async_wait([self = weak_from_this()](boost::system::error_code ec) {
      if (auto alive = self.lock()) alive->on_timeout(ec);
    });
  }

  // ---- events (on the bound runtime) ----

  void on_ready(const std::shared_ptr<Watch>& w, int direction, boost::system::error_code ec) {
    Finished finished;
    {
      std::lock_guard lock(mutex);
      (direction == CURL_CSELECT_IN ? w->read_waiting : w->write_waiting) = false;
      if (w->gone || ec == asio::error::operation_aborted) return;
      const int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
      if (w->wanted & wanted) {
        int running = 0;
        curl_multi_socket_action(multi, w->fd, ec ? CURL_CSELECT_ERR : direction, &running);
        collect(finished);
      }
      if (!w->gone) arm(w);
    }
    for (auto& r : finished) complete(std::move(r), true);
  }

  void on_timeout(boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    Finished finished;
    {
      std::lock_guard lock(mutex);
      if (!timer) return;
      int running = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      collect(finished);
    }
    for (auto& r : finished) complete(std::move(r), true);
  }

  // Takes the transfers curl has finished out of the multi handle, their outcomes settled.
  void collect(Finished& finished) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Running* done = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
      const CURLcode code = message->data.result;
      auto node = active.extract(done->id);
      curl_multi_remove_handle(multi, done->easy);
      settle(*node.mapped(), code);
      finished.push_back(std::move(node.mapped()));
    }
  }

  // ---- calls ----

  void start(std::unique_ptr<Running> r, const asio::any_io_executor& executor) {
    auto slot = asio::get_associated_cancellation_slot(r->handler);
    std::unique_lock lock(mutex);
    r->id = next_id++;
    if (!setup(*r)) {
      lock.unlock();
      complete(std::move(r), false);
      return;
    }
    bind(executor, *r->context);
    if (slot.is_connected()) {
      slot.assign([self = weak_from_this(), id = r->id](asio::cancellation_type) {
        if (auto alive = self.lock()) alive->cancel(id);
      });
    }
    if (r->transfer.file) {
      r->write_piece = [self = weak_from_this(), id = r->id, pool = r->transfer.file_pool,
                        work = r->work](Running& running) {
        // The piece is taken here, under the client's lock, where the transfer fills it.
        auto job = running.writer->start_piece(running.writer);
        asio::co_spawn(work, write_on_pool(self, id, pool, running.writer, std::move(job)), asio::detached);
      };
    }
    CURL* easy = r->easy;
    const auto id = r->id;
    active.emplace(id, std::move(r));
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      auto failed = std::move(active.at(id));
      active.erase(id);
      failed->outcome.error = "could not start a transfer";
      lock.unlock();
      complete(std::move(failed), false);
    }
  }

  // Writes one piece of a document on the pool, then lets its transfer go on.
  static asio::awaitable<void> write_on_pool(std::weak_ptr<Impl> self, std::uint64_t id,
                                             std::shared_ptr<util::BlockingPool> pool,
                                             std::shared_ptr<DocumentWriter> writer, std::function<void()> job) {
    try {
      co_await pool->run(std::move(job));
    } catch (const std::exception& e) {  // the pool could not start a thread
      writer->give_up_piece(e.what());
    }
    writer.reset();
    if (auto alive = self.lock()) alive->piece_written(id);
  }

  void piece_written(std::uint64_t id) {
    Finished finished;
    {
      std::lock_guard lock(mutex);
      auto it = active.find(id);
      if (it == active.end()) return;  // finished meanwhile: the rest is written at its end
      Running& r = *it->second;
      if (r.writer && r.writer->piece_ready()) r.write_piece(r);
      if (r.paused) {
        r.paused = false;
        curl_easy_pause(r.easy, CURLPAUSE_CONT);  // may give the held bytes at once
        collect(finished);
      }
    }
    for (auto& r : finished) complete(std::move(r), true);
  }

  void cancel(std::uint64_t id) {
    std::unique_ptr<Running> r;
    {
      std::lock_guard lock(mutex);
      auto it = active.find(id);
      if (it == active.end()) return;  // already finished
      r = std::move(it->second);
      active.erase(it);
      curl_multi_remove_handle(multi, r->easy);
    }
    r->writer.reset();
    r->outcome.error = "operation cancelled";
    complete(std::move(r), false);
  }

  // `context` is being destroyed: its callers' transfers are dropped, never completed. When its
  // reactor watched the sockets, the transfers of other runtimes end as cancelled.
  void context_ending(asio::execution_context& context) {
    Finished dropped;
    Finished cancelled;
    {
      std::lock_guard lock(mutex);
      const bool watched_there = bound == &context;
      for (auto it = active.begin(); it != active.end();) {
        auto& r = it->second;
        if (!watched_there && r->context != &context) {
          ++it;
          continue;
        }
        curl_multi_remove_handle(multi, r->easy);
        (r->context == &context ? dropped : cancelled).push_back(std::move(r));
        it = active.erase(it);
      }
      if (watched_there) unbind();
    }
    dropped.clear();
    for (auto& r : cancelled) {
      r->writer.reset();
      r->outcome.error = "operation cancelled";
      complete(std::move(r), false);
    }
  }

  // Hands the outcome to the caller: at once when this thread runs the caller's runtime (an
  // event), through its queue otherwise (the call's start, a cancel).
  static void complete(std::unique_ptr<Running> r, bool may_run_here) {
    struct Done {
      HttpClient::Handler handler;
      HttpOutcome outcome;
    };
    auto executor = std::move(r->work);
    auto deliver = [done = Done{std::move(r->handler), std::move(r->outcome)}]() mutable {
      auto handler = std::move(done.handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(done.outcome));
    };
    r.reset();
    if (may_run_here) {
      asio::dispatch(executor, std::move(deliver));
    } else {
      asio::post(executor, std::move(deliver));
    }
  }

  // ---- one transfer ----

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
              curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &on_close) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r.error_buffer) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HEADERDATA, &r) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_WRITEDATA, &r) == CURLE_OK &&
              curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.headers) == CURLE_OK;
    if (ok && s.file) {
      ok = s.file_pool && curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kFileBufferSize) == CURLE_OK;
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

  static std::string error_text(const Running& r, CURLcode code) {
    if (r.error_buffer[0] != '\0') return r.error_buffer;
    return curl_easy_strerror(code);
  }

  // Settles the outcome of a finished transfer (its handle already removed).
  void settle(Running& r, CURLcode code) const {
    long status = r.final_status();
    r.outcome.status = static_cast<std::uint16_t>(status > 0 && status <= 0xffff ? status : 0);
    if (code != CURLE_OK) r.outcome.error = error_text(r, code);
    if (!r.transfer.file) {
      if (code == CURLE_OK && !r.body_overflow) r.outcome.body = std::move(r.body);
      return;
    }
    if (code == CURLE_OK && !r.outcome.file_error) {
      r.open_file_if_success();  // a success answer whose body never started
      if (r.writer) {
        // Complete: handed over open, for the caller to finish off the runtime.
        r.outcome.written.emplace(std::move(r.writer), flush_file);
        return;
      }
    }
    if (r.writer && !r.outcome.too_large && !r.outcome.file_error) {
      r.outcome.part.emplace(std::move(r.writer), flush_file);
    }
    r.writer.reset();
    if (r.outcome.too_large) {
      std::error_code ignored;
      std::filesystem::remove(*r.transfer.file, ignored);
      r.outcome.file_created = false;
    }
  }
};

namespace {

void ClientRegistry::shutdown() {
  std::vector<std::weak_ptr<HttpClient::Impl>> clients;
  {
    std::lock_guard lock(mutex_);
    clients.swap(clients_);
  }
  for (const auto& c : clients) {
    if (auto client = c.lock()) client->context_ending(context());
  }
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return nullptr;
  auto impl = std::make_shared<Impl>();
  impl->multi = curl_multi_init();
  impl->share = curl_share_init();
  if (!impl->multi || !impl->share) return nullptr;
  // Name lookups and TLS sessions are shared like the connections; every curl call of the
  // client holds its lock, so the share needs none of its own.
  if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return nullptr;
  }
  if (curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket) != CURLM_OK ||
      curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get()) != CURLM_OK ||
      curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer_change) != CURLM_OK ||
      curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get()) != CURLM_OK) {
    return nullptr;
  }
  impl->send_agent = options.send_user_agent;
  impl->flush_file = std::move(options.flush_file);
  impl->roots = shared_root_store(options.extra_root_certificates);
  if (!impl->roots) return nullptr;
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

void HttpClient::start(HttpTransfer transfer, Handler handler, asio::any_io_executor executor) {
  auto& context = asio::query(executor, asio::execution::context);
  asio::use_service<ClientRegistry>(context).add(impl_);
  auto r = std::make_unique<Running>(std::move(handler));
  r->transfer = std::move(transfer);
  r->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  r->context = &context;
  impl_->start(std::move(r), executor);
}

}  // namespace kelvra_core::api
