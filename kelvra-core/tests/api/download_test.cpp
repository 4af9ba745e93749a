// The document download: streaming into the file, the size limit, what is left on disk after
// each kind of failure, the flush on the blocking pool, that none of the agent-API headers go
// along, and the status request that goes out with a download.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kelvra/core/api/api_client.hpp"
#include "run_sync.hpp"
#include "temp_dir.hpp"
#include "test_http_server.hpp"
#include "test_tls_identity.hpp"

namespace kelvra_core::api {
namespace {

using kelvra_test::http_filler_reply;
using kelvra_test::http_reply;
using kelvra_test::TestHttpReply;
using kelvra_test::TestHttpRequest;
using kelvra_test::TestHttpServer;
using testing::run_sync;

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class DownloadTest : public ::testing::Test {
 protected:
  void answer_with(TestHttpReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  ApiResult<DownloadedFile> download(const std::string& path, std::uint64_t limit = kMaxDownloadBytes) {
    return run_sync(client_.download_file_limited(server_.url(path), file_, limit, pool_));
  }

  std::mutex mutex_;
  TestHttpReply reply_ = http_reply(200, "%PDF-1.7 body", "application/pdf");
  TestHttpServer server_{[this](const TestHttpRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.target == "/moved") return http_reply(302, "", "", {"Location: /doc"});
    return reply_;
  }};
  kelvra_test::TempDir dir_;
  std::filesystem::path file_ = dir_ / "job.pdf";
  ApiClient client_ = ApiClient::create({"http://127.0.0.1:1", "anon"}, "device-token");
  std::shared_ptr<util::BlockingPool> pool_ = std::make_shared<util::BlockingPool>(2);
};

TEST_F(DownloadTest, WritesTheBodyOverAnExistingFileWithoutAgentApiHeaders) {
  write_file(file_, std::string(100, 'o'));
  auto r = run_sync(client_.download_file(server_.url("/doc?token=a%2Fb"), file_, pool_));  // the product entry
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(file_), "%PDF-1.7 body");
  auto request = server_.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/doc?token=a%2Fb");
  EXPECT_EQ(request.header("user-agent"), "KelvraAgent/0.2.3 (linux)");
  for (const char* name : {"apikey", "x-region", "authorization", "content-type"}) {
    EXPECT_FALSE(request.has_header(name)) << name;
  }
}

TEST_F(DownloadTest, NewFileGetsDefaultPermissions) {
  ASSERT_TRUE(download("/doc"));
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DownloadTest, FollowsRedirectsToTheDocument) {
  ASSERT_TRUE(download("/moved"));
  EXPECT_EQ(read_file(file_), "%PDF-1.7 body");
}

// The size, first bytes and digest come with the answer, worked out from the bytes as they
// arrived: they must be those of the file as it lies on the disk afterwards.
TEST_F(DownloadTest, TellsTheSizeHeadAndDigestOfWhatItWrote) {
  struct Case {
    const char* what;
    TestHttpReply reply;
    std::uint64_t size;
    std::string head;
  } cases[] = {
      {"small pdf", http_reply(200, "%PDF-1.7 body", "application/pdf"), 13, "%PDF-"},
      {"several chunks", http_filler_reply(200, 3 * 512 * 1024 + 17), 3 * 512 * 1024 + 17, "xxxxx"},
      {"shorter than the header", http_reply(200, "%PD", "application/pdf"), 3, "%PD"},
      {"empty", http_reply(200, "", "application/pdf"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file_, "an older, longer file that must not count");
    answer_with(c.reply);
    auto r = download("/doc");
    ASSERT_TRUE(r) << r.error();
    auto on_disk = summarize_file(file_);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(*r, *on_disk);
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(r->head, c.head);
  }
}

// The flush waits for the disk (seconds for a large document): it runs on the pool, never on the
// runtime that drives every account's transfers, and the download answers only once it is done.
TEST_F(DownloadTest, FlushesOnThePoolBeforeItAnswers) {
  std::mutex mutex;
  std::optional<std::thread::id> flushed_on;
  HttpClientOptions options;
  options.flush_file = [&](int fd) {
    std::lock_guard lock(mutex);
    flushed_on = std::this_thread::get_id();
    return ::fsync(fd);
  };
  auto client = ApiClient::create_with_options({"http://127.0.0.1:1", "anon"}, "device-token", options);
  bool flushed_at_answer = false;
  auto download = [&]() -> boost::asio::awaitable<ApiResult<DownloadedFile>> {
    auto r = co_await client.download_file(server_.url("/doc"), file_, pool_);
    std::lock_guard lock(mutex);
    flushed_at_answer = flushed_on.has_value();
    co_return r;
  };
  auto r = run_sync(download());  // the runtime: this thread
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(flushed_at_answer);
  ASSERT_TRUE(flushed_on);
  EXPECT_NE(*flushed_on, std::this_thread::get_id());
  EXPECT_EQ(read_file(file_), "%PDF-1.7 body");
}

// The file's writes run on the pool: a document whose file stops taking bytes (here a pipe that
// nobody reads, standing for a stuck disk) holds up only its own download, never the runtime
// thread that every account's calls share.
TEST_F(DownloadTest, AFileThatStopsTakingBytesHoldsUpOnlyItsOwnDownload) {
  using namespace std::chrono_literals;
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  const int reader = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int pipe_size = ::fcntl(reader, F_GETPIPE_SZ);
  constexpr std::uint64_t kLength = 8 * 1024 * 1024;
  answer_with(http_filler_reply(200, kLength));
  HttpClientOptions options;
  options.flush_file = [](int) { return 0; };  // a pipe has nothing to flush
  auto client = ApiClient::create_with_options({"http://127.0.0.1:1", "anon"}, "device-token", options);

  boost::asio::io_context io;
  std::optional<ApiResult<DownloadedFile>> result;
  std::atomic<bool> done{false};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result.emplace(co_await client.download_file(server_.url("/doc"), file_, pool_));
        done = true;
      },
      boost::asio::detached);
  std::thread runtime([&] { io.run(); });

  // Once the pipe is full, other work on the runtime still runs.
  int queued = 0;
  while (::ioctl(reader, FIONREAD, &queued) == 0 && queued < pipe_size) std::this_thread::sleep_for(1ms);
  std::atomic<bool> other_work_ran{false};
  boost::asio::post(io, [&] { other_work_ran = true; });
  // (Were the runtime held, the pipe is drained after a while all the same, so that the test ends.)
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!other_work_ran && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(other_work_ran);

  std::uint64_t drained = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(reader, buffer.data(), buffer.size());
    if (n > 0) {
      drained += static_cast<std::uint64_t>(n);
    } else if (n == 0 || done) {
      break;  // the writer has closed the pipe, or the download has answered with it drained
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  runtime.join();
  ::close(reader);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ((*result)->size, kLength);
  EXPECT_EQ(drained, kLength);
}

// A failed flush fails the download with the system's text; what was written stays.
TEST_F(DownloadTest, AFailedFlushIsANetworkErrorWithTheSystemsText) {
  HttpClientOptions options;
  options.flush_file = [](int) {
    errno = EIO;
    return -1;
  };
  auto client = ApiClient::create_with_options({"http://127.0.0.1:1", "anon"}, "device-token", options);
  auto r = run_sync(client.download_file(server_.url("/doc"), file_, pool_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError(ApiError::Network{std::system_category().message(EIO)}));
  EXPECT_EQ(read_file(file_), "%PDF-1.7 body");
}

TEST_F(DownloadTest, OutcomesByAnswer) {
  struct Case {
    std::string name;
    TestHttpReply reply;
    std::optional<std::string> existing;  // file content before the call
    std::string expected;                 // "ok" or the error as printed
    std::optional<std::string> after;     // file content after the call (none: no file)
  };
  TestHttpReply cut{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n%PDF-part", 0, "", true};
  const Case cases[] = {
      {"404, no file", http_reply(404, R"({"error":"not_found"})"), std::nullopt,
       R"(Http(404, "download_failed", null))", std::nullopt},
      {"403 leaves an older file", http_reply(403, "denied", "text/plain"), "older",
       R"(Http(403, "download_failed", null))", "older"},
      {"500 html", http_reply(500, "<html/>", "text/html"), std::nullopt, R"(Http(500, "download_failed", null))",
       std::nullopt},
      {"empty 200", http_reply(200, "", "application/pdf"), "older", "ok", ""},
      {"204", http_reply(204, "", ""), std::nullopt, "ok", ""},
      {"cut off keeps the part", cut, "older content", "network", "%PDF-part"},
      {"no answer leaves an older file", TestHttpReply{"", 0, "", true}, "older", "network", "older"},
      {"interim 103 then close", TestHttpReply{"HTTP/1.1 103 Early Hints\r\n\r\n", 0, "", true}, "older",
       "network", "older"},
      {"404 head cut", TestHttpReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n", 0, "", true}, "older",
       "network", "older"},
      {"200 head cut", TestHttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", 0, "", true}, "older",
       "network", "older"},
      {"redirect to nowhere", http_reply(302, "", "", {"Location: http://127.0.0.1:1/doc"}), "older", "network",
       "older"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    if (c.existing) write_file(file_, *c.existing);
    answer_with(c.reply);
    auto r = download("/doc");
    std::ostringstream printed;
    if (r) printed << "ok";
    else if (r.error().is<ApiError::Network>()) printed << "network";
    else printed << r.error();
    EXPECT_EQ(printed.str(), c.expected);
    EXPECT_EQ(read_file(file_), c.after);
  }
}

TEST_F(DownloadTest, SizeLimitIsExact) {
  constexpr std::uint64_t kLimit = 300000;  // several chunks
  answer_with(http_filler_reply(200, kLimit));
  ASSERT_TRUE(download("/doc", kLimit));
  EXPECT_EQ(std::filesystem::file_size(file_), kLimit);

  answer_with(http_filler_reply(200, kLimit + 1));
  auto r = download("/doc", kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError(ApiError::Http{413, "file_too_large", nullptr}));
  EXPECT_EQ(r.error().to_string(), "file_too_large");
  EXPECT_FALSE(std::filesystem::exists(file_));

  // An endless body stops at the limit too.
  answer_with(TestHttpReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", 5 * kLimit, "", true});
  r = download("/doc", kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError(ApiError::Http{413, "file_too_large", nullptr}));
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(DownloadTest, ADownloadOnHttpsNeverFollowsARedirectToHttp) {
  auto authority = kelvra_test::TestCertificate::authority("Kelvra Test Root");
  kelvra_test::TestTlsContext tls(kelvra_test::TestCertificate::issued_by(authority, "IP:127.0.0.1"));
  const std::string plain_doc = server_.url("/doc");
  kelvra_test::TestHttpServer secure(
      [&](const TestHttpRequest& r) {
        if (r.target == "/to-http") return http_reply(302, "", "", {"Location: " + plain_doc});
        if (r.target == "/to-https") return http_reply(302, "", "", {"Location: /doc"});
        return http_reply(200, "%PDF-secure", "application/pdf");
      },
      tls.get());
  HttpClientOptions options;
  options.extra_root_certificates = authority.pem();
  auto client = ApiClient::create_with_options({"http://127.0.0.1:1", "anon"}, "device-token", options);

  ASSERT_TRUE(run_sync(client.download_file(secure.url("/to-https"), file_, pool_)));
  EXPECT_EQ(read_file(file_), "%PDF-secure");

  std::filesystem::remove(file_);
  auto r = run_sync(client.download_file(secure.url("/to-http"), file_, pool_));
  ASSERT_FALSE(r);  // the redirect is the answer: Http(302, "download_failed")
  EXPECT_TRUE(server_.requests().empty()) << "the plain server was asked";
  EXPECT_FALSE(std::filesystem::exists(file_));

  // A download that starts on http may still be sent on to http.
  ASSERT_TRUE(download("/moved"));
}

TEST_F(DownloadTest, UnusableAddressesAndFilesAreNetworkErrors) {
  struct Case {
    std::string url;
    std::filesystem::path destination;
    std::string text_part;  // expected inside the error text
  };
  const Case cases[] = {
      {"not a url", file_, ""},
      {"file:///etc/hostname", file_, ""},
      {"http://127.0.0.1:1/doc", file_, ""},
      {server_.url("/doc"), dir_ / "missing" / "job.pdf", "No such file or directory"},
      {server_.url("/doc"), dir_.path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = run_sync(client_.download_file(c.url, c.destination, pool_));
    ASSERT_FALSE(r);
    const auto* network = r.error().get_if<ApiError::Network>();
    ASSERT_NE(network, nullptr) << r.error();
    EXPECT_NE(network->text.find(c.text_part), std::string::npos) << network->text;
    EXPECT_FALSE(std::filesystem::exists(file_));
  }
}

// A disk that refuses the bytes (/dev/full): the system's text, whether the refusal comes
// while the body still arrives (a piece written on the pool) or for the last bytes at the end.
TEST_F(DownloadTest, AFileThatRefusesItsBytesIsANetworkErrorWithTheSystemsText) {
  struct Case {
    std::string name;
    TestHttpReply reply;
  };
  const Case cases[] = {
      {"a few bytes, written at the end", http_reply(200, "%PDF-1.7 body", "application/pdf")},
      {"many pieces", http_filler_reply(200, 16 * 1024 * 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.reply);
    auto r = run_sync(client_.download_file(server_.url("/doc"), "/dev/full", pool_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError(ApiError::Network{std::system_category().message(ENOSPC)}));
  }
}

}  // namespace
}  // namespace kelvra_core::api
