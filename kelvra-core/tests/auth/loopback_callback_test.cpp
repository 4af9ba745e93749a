// The loopback callback: target parsing, the exact answers, and the listener on real sockets
// in virtual time (idle, empty, broken and oversized connections end only themselves).
#include "kelvra/core/auth/loopback_callback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "virtual_runtime.hpp"

namespace kelvra_core::auth {
namespace {

using namespace std::chrono_literals;

// request_target takes the second blank-separated piece of the first line. Leading blanks and tabs
// only separate pieces, so "  GET\t/a  b" gives "/a". Input with no second piece, including the
// empty string, gives "/".
TEST(CallbackTarget, SecondPieceOfTheRequestOrSlash) {
  EXPECT_EQ(request_target("GET /callback?code=x HTTP/1.1\r\nHost: a\r\n\r\n"), "/callback?code=x");
  EXPECT_EQ(request_target("GET"), "/");
  EXPECT_EQ(request_target("GET\r\n\r\n"), "/");
  EXPECT_EQ(request_target(""), "/");
  EXPECT_EQ(request_target("  GET\t/a  b"), "/a");
  EXPECT_EQ(request_target("GET /\xFF"), "/\xEF\xBF\xBD");  // invalid UTF-8 replaced
}

// Only the exact path /callback counts, with case kept and no trailing slash. The code is the
// first pair whose form-decoded name is code. Form decoding turns "+" into a space and %2B into
// "+". A bad escape like %zz is kept as written, and a bare "code" gives an empty code. Text after
// "#" is not part of the query.
TEST(CallbackTarget, PathAndFirstCodePair) {
  struct Case {
    std::string target;
    bool is_callback;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"/callback?code=a%2Bb", true, "a+b"},
      {"/callback?code=a+b", true, "a b"},
      {"/callback?state=1&code=abc&code=zzz", true, "abc"},
      {"/callback?error=access_denied&error_description=no", true, std::nullopt},
      {"/callback", true, std::nullopt},
      {"/callback?", true, std::nullopt},
      {"/callback?code", true, ""},
      {"/callback?c%6Fde=x", true, "x"},  // names are form-decoded too
      {"/callback#code=x", true, std::nullopt},
      {"/callback?code=%zz", true, "%zz"},
      {"/callback/", false, std::nullopt},
      {"/Callback?code=x", false, std::nullopt},
      {"/favicon.ico", false, std::nullopt},
      {"/", false, std::nullopt},
      {"*", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_callback_target(c.target);
    EXPECT_EQ(r.is_callback, c.is_callback) << c.target;
    EXPECT_EQ(r.code, c.code) << c.target;
  }
}

// The page is a complete HTTP/1.1 answer that closes the connection. The paragraph is left out
// when none is given.
TEST(CallbackPage, ExactBytes) {
  const std::string body =
      "<html><body style='font-family:-apple-system,Segoe UI,sans-serif;text-align:center;padding-top:80px'>"
      "<h2>Signed in</h2><p>Close me</p></body></html>";
  EXPECT_EQ(callback_page("Signed in", "Close me"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // The length counts bytes, not characters.
  const std::string page = callback_page("Giri\xC5\x9F", std::nullopt);
  // The body starts after the first blank line. "Giriş" has 5 characters but 6 bytes, and
  // Content-Length must say 6.
  const std::size_t body_at = page.find("\r\n\r\n") + 4;
  EXPECT_NE(page.find("Content-Length: " + std::to_string(page.size() - body_at) + "\r\n"), std::string::npos);
  EXPECT_EQ(callback_page("x", std::nullopt).find("<p>"), std::string::npos);
}

// The base address is followed by /auth/v1/authorize and four pairs in a fixed order, with
// redirect_to form-encoded. A base that is empty, has no scheme or has no host gives no address.
TEST(AuthorizeAddress, PairsInOrderFormEncoded) {
  auto a = authorize_address("https://x.supabase.co", "google", "http://127.0.0.1:5555/callback",
                             "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a,
            "https://x.supabase.co/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A5555%2F"
            "callback&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=s256");
  EXPECT_FALSE(authorize_address("", "apple", "r", "c"));
  EXPECT_FALSE(authorize_address("x.supabase.co", "apple", "r", "c"));
  EXPECT_FALSE(authorize_address("https://", "apple", "r", "c"));
  // A blank becomes "+", "~" is escaped as %7E, "*" is kept, and é becomes its two UTF-8 bytes.
  EXPECT_EQ(form_encode("a b~*é"), "a+b%7E*%C3%A9");
}

// A blocking test client on 127.0.0.1.
struct Client {
  // -1 marks a socket already closed by reset, so the destructor does not close it twice.
  int fd = -1;
  // A failed connect throws. The tests rely on this to show that nobody listens on an address or
  // port.
  explicit Client(std::uint16_t port, std::uint32_t host = INADDR_LOOPBACK) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    // The 5 s receive limit keeps a listener that never answers from hanging the test. In read_all
    // a time-out ends the loop just as a close does.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE.
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (;;) {
      // Reading stops at a close (0) or at an error or time-out (-1).
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the listener closed the connection without a byte (an end of input, not the
  // client's own receive time-out).
  bool closed_without_answer() {
    char byte;
    // recv returns 0 only on an orderly close. The 5 s time-out gives -1, so waiting alone cannot
    // make this true.
    return ::recv(fd, &byte, 1, 0) == 0;
  }
  void reset() {  // close with a reset, so the listener's write meets a dead peer
    // Linger on with a zero time makes close send a reset instead of an orderly end.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
  }
};

// Success heading, success paragraph and failure heading, in that order, read back below as
// success_heading and the other fields.
const CallbackPages kPages{"Signed in", "You can close this window.", "Not signed in"};

class Listener : public ::testing::Test {
 protected:
  // Each test gets a freshly bound listener. start is the virtual time that all deadlines are
  // counted from.
  void SetUp() override {
    auto bound = LoopbackCallback::bind(rt.executor());
    ASSERT_TRUE(bound) << bound.error();
    listener = *bound;
    start = rt.clock()->now();
    // Give the sockets' real events time to arrive before virtual time moves on.
    rt.set_real_io_grace(100ms);
  }
  // The deadline is absolute, start plus the given span, and the wait runs on the virtual runtime
  // until it has an outcome.
  CallbackOutcome wait(std::chrono::seconds deadline = 300s) {
    return rt.run(listener->wait(rt.clock(), start + deadline, kPages));
  }
  util::VirtualRuntime rt;
  std::shared_ptr<LoopbackCallback> listener;
  util::Clock::time_point start;
};

TEST_F(Listener, RedirectAddressNamesItsPortOnLoopback) {
  EXPECT_GT(listener->port(), 0);
  EXPECT_EQ(listener->redirect_address(), "http://127.0.0.1:" + std::to_string(listener->port()) + "/callback");
  // Bound to 127.0.0.1 alone: another address of the machine (here one of the loopback net's)
  // finds nobody on the port.
  EXPECT_THROW(Client other(listener->port(), INADDR_LOOPBACK + 1), std::runtime_error);
}

TEST_F(Listener, StrayConnectionsEndAloneAndTheCallbackStillArrives) {
  Client idle(listener->port());     // a browser's spare connection: never sends
  Client empty(listener->port());    // closes without a byte
  ::shutdown(empty.fd, SHUT_WR);
  Client favicon(listener->port());
  favicon.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Client no_target(listener->port());
  no_target.send("GET\r\n\r\n");
  Client gone(listener->port());     // asks, then vanishes before the answer
  gone.send("GET /other HTTP/1.1\r\n\r\n");
  gone.reset();
  Client huge(listener->port());     // a head that never ends: judged after 8 KiB
  huge.send("GET /big HTTP/1.1\r\nX: " + std::string(9000, 'a'));
  // The callback comes once the others have had their answers.
  std::string favicon_answer, no_target_answer, huge_answer, callback_answer;
  // The browser thread reads the three stray answers before it opens the callback connection. The
  // callback therefore arrives only after those answers were written.
  std::thread browser([&] {
    favicon_answer = favicon.read_all();
    no_target_answer = no_target.read_all();
    huge_answer = huge.read_all();
    Client callback(listener->port());
    callback.send("GET /callback?code=a%2Bb&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    callback_answer = callback.read_all();
  });

  // The wait runs on this thread while the browser thread blocks on its sockets.
  const auto outcome = wait();
  browser.join();
  EXPECT_EQ(outcome.kind, CallbackOutcome::Kind::Code);
  EXPECT_EQ(outcome.text, "a+b");
  EXPECT_EQ(favicon_answer, kNotFoundAnswer);
  EXPECT_EQ(no_target_answer, kNotFoundAnswer);
  EXPECT_EQ(huge_answer, kNotFoundAnswer);
  EXPECT_EQ(callback_answer, callback_page(kPages.success_heading, kPages.success_paragraph));
  EXPECT_EQ(idle.read_all(), "");  // closed once the sign-in went on
  // Under 10 s of virtual time: the stray connections did not make the wait sit out their own
  // limits.
  EXPECT_LT(rt.clock()->now() - start, 10s);
  // Once the code has arrived, the listener no longer accepts connections.
  EXPECT_THROW(Client late(listener->port()), std::runtime_error);  // no longer listening
}

// An error query on /callback gives NoCode and the failure page without a paragraph.
TEST_F(Listener, CallbackWithoutCodeShowsTheFailurePage) {
  Client callback(listener->port());
  callback.send("GET /callback?error=access_denied HTTP/1.1\r\n\r\n");
  const auto outcome = wait();
  EXPECT_EQ(outcome.kind, CallbackOutcome::Kind::NoCode);
  EXPECT_EQ(callback.read_all(), callback_page(kPages.failure_heading, std::nullopt));
}

TEST_F(Listener, RequestSplitOverSeveralWritesIsJudgedWhole) {
  // The first write ends mid-path with no blank line. The second follows after 50 ms of real time,
  // inside the real-I/O grace set in SetUp.
  Client callback(listener->port());
  callback.send("GET /call");
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    callback.send("back?code=xyz HTTP/1.1\r\n\r\n");
  });
  const auto outcome = wait();
  later.join();
  EXPECT_EQ(outcome.kind, CallbackOutcome::Kind::Code);
  EXPECT_EQ(outcome.text, "xyz");
}

// An idle connection does not hold the wait past its deadline. The clock stops exactly at start
// plus 300 s, and the idle peer is then closed.
TEST_F(Listener, DeadlinePassesWhileAConnectionIdles) {
  Client idle(listener->port());
  const auto outcome = wait(300s);
  EXPECT_EQ(outcome.kind, CallbackOutcome::Kind::TimedOut);
  EXPECT_EQ(rt.clock()->now() - start, 300s);
  EXPECT_EQ(idle.read_all(), "");
}

TEST_F(Listener, IdleConnectionIsClosedAfterItsReadLimit) {
  Client idle(listener->port());
  bool done = false;
  CallbackOutcome outcome;
  auto waiting = [&]() -> boost::asio::awaitable<void> {
    outcome = co_await listener->wait(rt.clock(), start + 300s, kPages);
    done = true;
  };
  // The wait is spawned rather than run, so virtual time can be moved by hand while it is pending.
  rt.spawn(waiting());
  rt.run_for(11s);
  EXPECT_FALSE(done);
  EXPECT_TRUE(idle.closed_without_answer());  // by its read limit, not by the end of the wait
  Client callback(listener->port());
  callback.send("GET /callback?code=c HTTP/1.1\r\n\r\n");
  // The wait must finish within 100 s of virtual time once the callback has been sent.
  ASSERT_TRUE(rt.run_until([&] { return done; }, 100s));
  EXPECT_EQ(outcome.text, "c");
}

}  // namespace
}  // namespace kelvra_core::auth
