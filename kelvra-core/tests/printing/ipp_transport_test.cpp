// ipp_post against a small server of our own that sends crafted bytes.
#include <gtest/gtest.h>

#include "kelvra/core/printing/ipp/ipp.hpp"
#include "support/crafted_server.hpp"
#include "support/cups_rig.hpp"
#include "support/ipp_builder.hpp"

namespace kelvra_core::printing::ipp {
namespace {

using kelvra_test::cups::CraftedServer;
using kelvra_test::cups::http_ok;
using kelvra_test::cups::IppReply;
using namespace std::string_literals;

IppEndpoint endpoint_of(const CraftedServer& server) {
  IppEndpoint e;
  e.port = server.port();
  return e;
}

const std::string kReply = IppReply(0).group(0x04).name("printer-name", "q").end().bytes();

TEST(IppPost, SendsTheExactRequestAndDecodesTheReply) {
  CraftedServer server({http_ok(kReply)});
  const std::string body = "\x01\x01\x40\x02\x00\x00\x00\x01\x03"s;
  auto r = ipp_post("/jobs", body, endpoint_of(server));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->printer_groups.size(), 1u);
  EXPECT_EQ(ipp_string_value(r->printer_groups[0], "printer-name"), "q");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /jobs HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\n" +
                body);
}

TEST(IppPost, HttpLayerOutcomes) {
  // Chunk sizes are hexadecimal.
  char size_hex[16];
  std::snprintf(size_hex, sizeof size_hex, "%zx", kReply.size() - 5);
  const std::string chunked = "5\r\n" + kReply.substr(0, 5) + "\r\n" + size_hex + "\r\n" + kReply.substr(5) + "\r\n0\r\n\r\n";
  struct Case {
    std::string reply;
    std::string error;  // empty: decodes to one printer group
  } cases[] = {
      {http_ok(kReply), ""},
      {"HTTP/1.0 200 OK\r\n\r\n" + kReply, ""},
      {"http/1.1 200 ok\r\n\r\n" + kReply, ""},
      {http_ok(chunked, "Transfer-Encoding: chunked\r\n"), ""},
      {http_ok(chunked, "TRANSFER-ENCODING: CHUNKED\r\n"), ""},
      // Not the exact header text: the body is taken as it stands.
      {http_ok(kReply, "Transfer-Encoding:chunked\r\n"), ""},
      {http_ok("5\r\nabc", "Transfer-Encoding: chunked\r\n"), "truncated chunk"},
      {http_ok("zz\r\n", "Transfer-Encoding: chunked\r\n"), "invalid digit found in string"},
      {http_ok("5\r\n\x01\x01\x00\x00\x00\r\n"s, "Transfer-Encoding: chunked\r\n"), "bad chunk"},
      {"HTTP/1.1 404 Not Found\r\n\r\n" + kReply, "CUPS HTTP error"},
      {"HTTP/1.1 2000\r\n\r\n", "short IPP response"},  // only the first 12 bytes are looked at
      {"HTTP/1.1 20\r\n\r\n", "CUPS HTTP error"},
      {"HTTP/2 200\r\n\r\n" + kReply, "CUPS HTTP error"},
      {"HTT", "bad HTTP response"},
      {"", "bad HTTP response"},
      {"HTTP/1.1 200 OK\r\n" + kReply, "bad HTTP response"},
      {http_ok("\x01\x01\x00\x00"s), "short IPP response"},
      {http_ok(IppReply(0).group(0x04).raw("\x42\x00\x09" "printer"s).bytes()), "truncated name"},
  };
  for (const auto& c : cases) {
    CraftedServer server({c.reply});
    auto r = ipp_post("/", "\x03"s, endpoint_of(server));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.reply << ": " << r.error().text();
      EXPECT_EQ(r->printer_groups.size(), 1u) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().text(), c.error) << c.reply;
    }
  }
}

TEST(IppPost, AReplyLongerThanTheCapFails) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // Up to the cap the reply is read (the bytes after the end tag are not looked at).
  CraftedServer fits({head + kReply + std::string(kMaxReplyBytes - head.size() - kReply.size(), '\0')});
  auto r = ipp_post("/", "\x03"s, endpoint_of(fits));
  ASSERT_TRUE(r) << r.error().text();

  CraftedServer endless({head + kReply + std::string(kMaxReplyBytes, '\0')});
  auto t = ipp_post("/", "\x03"s, endpoint_of(endless));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "CUPS reply too large");
}

TEST(IppPost, ANonSuccessIppStatusIsNotAnError) {
  CraftedServer server({http_ok(IppReply(0x0406).group(0x01).end().bytes())});
  auto r = ipp_post("/", "\x03"s, endpoint_of(server));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0x0406);
}

TEST(IppPost, TransportFailuresCarryTheSystemText) {
  IppEndpoint refused;
  refused.port = static_cast<std::uint16_t>(kelvra_test::cups::closed_port());
  auto r = ipp_post("/", "\x03"s, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Connection refused");
  EXPECT_TRUE(r.error().cause().has_value());

  // A spooler that accepts and then says nothing: the receive time limit (shortened here).
  CraftedServer silent({CraftedServer::kSilence});
  IppEndpoint slow = endpoint_of(silent);
  slow.receive_timeout = std::chrono::milliseconds(100);
  auto t = ipp_post("/", "\x03"s, slow);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "Resource temporarily unavailable");
}

std::string with_length(const std::string& body, const std::string& status_line = "HTTP/1.1 200 OK",
                        const std::string& extra_headers = "") {
  return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

std::string chunked(const std::string& body) {
  char size_hex[16];
  std::snprintf(size_hex, sizeof size_hex, "%zx", body.size());
  return http_ok(std::string(size_hex) + "\r\n" + body + "\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n");
}

// Whether a connection is used again follows the reply: framed by its length or its chunks,
// HTTP/1.1, and not closed by the server's word. The server here keeps every connection open.
TEST(IppClient, KeepsTheConnectionOnlyWhereTheReplyAllows) {
  struct Case {
    const char* what;
    std::string reply;
    std::size_t connections;  // for three requests
  } cases[] = {
      {"length", with_length(kReply), 1},
      {"chunks", chunked(kReply), 1},
      {"chunks with a trailer", http_ok("4\r\n" + kReply.substr(0, 4) + "\r\n" + [] {
         char h[16];
         std::snprintf(h, sizeof h, "%zx", kReply.size() - 4);
         return std::string(h);
       }() + "\r\n" + kReply.substr(4) + "\r\n0\r\nX-Trailer: 1\r\n\r\n", "Transfer-Encoding: chunked\r\n"), 1},
      {"Connection: close", with_length(kReply, "HTTP/1.1 200 OK", "Connection: close\r\n"), 3},
      {"HTTP/1.0", with_length(kReply, "HTTP/1.0 200 OK"), 3},
      // More than the length says: the connection is out of step and not used again.
      {"bytes beyond the length", with_length(kReply) + "HTTP/1.1 200 OK\r\n", 3},
  };
  for (const auto& c : cases) {
    CraftedServer server({c.reply}, true);
    IppClient client(endpoint_of(server));
    for (int i = 0; i < 3; ++i) {
      auto r = client.post("/", "\x03"s);
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(r->printer_groups.size(), 1u) << c.what;
    }
    EXPECT_EQ(server.connections(), c.connections) << c.what;
    ASSERT_EQ(server.requests().size(), 3u) << c.what;
    EXPECT_EQ(server.requests()[0],
              "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\nContent-Length: 1\r\n\r\n\x03"s)
        << c.what;
  }
}

TEST(IppClient, AReplyWithoutLengthEndsWithTheConnection) {
  CraftedServer server({http_ok(kReply) + CraftedServer::kThenClose}, true);
  IppClient client(endpoint_of(server));
  ASSERT_TRUE(client.post("/", "\x03"s));
  ASSERT_TRUE(client.post("/", "\x03"s));
  EXPECT_EQ(server.connections(), 2u);
}

// A kept connection the server ended, before the request or after reading it without a
// reply: the request goes on a new connection and the caller sees nothing of it. On a new
// connection the same failure is the caller's.
TEST(IppClient, AKeptConnectionTheServerEndedIsReplacedTransparently) {
  const std::string ok = with_length(kReply);
  {
    CraftedServer server({ok + CraftedServer::kThenClose, ok}, true);
    IppClient client(endpoint_of(server));
    ASSERT_TRUE(client.post("/", "\x03"s));
    auto r = client.post("/", "\x03"s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(server.requests().size(), 2u);
  }
  {
    CraftedServer server({ok, CraftedServer::kHangUp, ok}, true);
    IppClient client(endpoint_of(server));
    ASSERT_TRUE(client.post("/", "\x03"s));
    auto r = client.post("/", "\x03"s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(server.requests().size(), 3u);  // the lost one and its repetition
  }
  {
    CraftedServer server({CraftedServer::kHangUp}, true);
    IppClient client(endpoint_of(server));
    auto r = client.post("/", "\x03"s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad HTTP response");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(IppClient, ALocalSocketThatDoesNotAnswerLeavesTcp) {
  CraftedServer server({with_length(kReply)}, true);
  IppEndpoint e = endpoint_of(server);
  e.local_socket = "/nonexistent-kelvra/cups.sock";
  IppClient client(e);
  auto r = client.post("/", "\x03"s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server.connections(), 1u);
}

// A spooler named by its socket alone that does not answer is down: no other spooler is asked.
TEST(IppClient, ALocalSocketOnlyNeverLeavesForTcp) {
  CraftedServer server({with_length(kReply)}, true);
  struct Case {
    std::string socket;
    std::string error;
  } cases[] = {
      {"/nonexistent-kelvra/cups.sock", "No such file or directory"},
      {"/" + std::string(200, 'k'), "File name too long"},
      {"", "Invalid argument"},
  };
  for (const auto& c : cases) {
    IppEndpoint e = endpoint_of(server);
    e.local_socket = c.socket;
    e.local_socket_only = true;
    IppClient client(e);
    auto r = client.post("/", "\x03"s);
    ASSERT_FALSE(r) << c.socket;
    EXPECT_EQ(r.error().text(), c.error) << c.socket;
    auto once = ipp_post("/", "\x03"s, e);
    ASSERT_FALSE(once) << c.socket;
    EXPECT_EQ(once.error().text(), c.error) << c.socket;
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(SpoolerEndpoint, FollowsALocalSocketInCupsServer) {
  struct Case {
    const char* cups_server;
    std::string local_socket;
    bool only;
  } cases[] = {
      {nullptr, kSpoolerLocalSocket, false},
      {"", kSpoolerLocalSocket, false},
      {"/tmp/spool/cups.sock", "/tmp/spool/cups.sock", true},
      {"/run/cups/cups.sock", "/run/cups/cups.sock", true},
      // Host names are not followed: the standard spooler, as before.
      {"localhost", kSpoolerLocalSocket, false},
      {"127.0.0.1:8631", kSpoolerLocalSocket, false},
      {"printhost.example:631/version=1.1", kSpoolerLocalSocket, false},
      {"relative/cups.sock", kSpoolerLocalSocket, false},
  };
  for (const auto& c : cases) {
    const IppEndpoint e = spooler_endpoint(c.cups_server);
    const std::string what = c.cups_server ? c.cups_server : "(unset)";
    EXPECT_EQ(e.local_socket, c.local_socket) << what;
    EXPECT_EQ(e.local_socket_only, c.only) << what;
    EXPECT_EQ(e.host, "127.0.0.1") << what;
    EXPECT_EQ(e.port, 631) << what;
  }
}

TEST(HttpChunkedLength, FindsTheEndOrAsksForMore) {
  struct Case {
    std::string body;
    std::optional<std::size_t> length;
  } cases[] = {
      {"0\r\n\r\n", 5},
      {"0\r\n\r\nextra", 5},
      {"3\r\nabc\r\n0\r\n\r\n", 13},
      {"3;ext=1\r\nabc\r\n0\r\nT: 1\r\n\r\n", 25},
      {"A\r\n0123456789\r\n0\r\n\r\n", 20},
      {"", std::nullopt},
      {"3\r\nab", std::nullopt},
      {"3\r\nabc\r", std::nullopt},
      {"3\r\nabc\r\n0\r\n", std::nullopt},
      {"3\r\nabc\r\n0\r\nT: 1\r\n", std::nullopt},
      {"ffffffffffffffff\r\nab", std::nullopt},
      {"zz\r\nmore", 8},  // not a size: the bytes as they are, for the decoder to refuse
  };
  for (const auto& c : cases) EXPECT_EQ(http_chunked_length(c.body), c.length) << c.body;
}

}  // namespace
}  // namespace kelvra_core::printing::ipp
