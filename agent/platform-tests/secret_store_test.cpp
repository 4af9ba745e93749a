#include "kelvra/agent/platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop_services.hpp"
#include "test_home.hpp"

namespace kelvra_agent::platform {
namespace {

using kelvra_test::ChildProcess;
using kelvra_test::session_bus;

const std::string kService = "com.dorvanek.kelvra.agent";

// libsecret keeps its connection to the Secret Service for the life of the process, so a
// process sees one kind of service. ctest runs every test in a process of its own; a run of
// the whole program skips the tests that need another kind than the first one set up.
enum class Service { Keyring, None, Silent };

bool use_service(Service wanted) {
  static std::optional<Service> kind;
  static std::unique_ptr<ChildProcess> process;
  if (kind) return *kind == wanted;
  kind = wanted;
  auto& bus = session_bus();
  const auto home = kelvra_test::test_home().path();
  if (wanted == Service::Keyring) {
    // Unlocked with a password on its standard input: no prompt can ever be needed.
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, "test-password");
    bus.wait_for_owner("org.freedesktop.secrets");
  } else if (wanted == Service::Silent) {
    // Owns the name and takes every call, but never answers one: a keyring waiting for its
    // unlock prompt looks like this to the agent.
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c",
                                 "import dbus, dbus.service, dbus.mainloop.glib, time\n"
                                 "from gi.repository import GLib\n"
                                 "dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)\n"
                                 "bus = dbus.SessionBus()\n"
                                 "name = dbus.service.BusName('org.freedesktop.secrets', bus)\n"
                                 "bus.add_message_filter(lambda b, m: time.sleep(3600))\n"
                                 "GLib.MainLoop().run()\n"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    bus.wait_for_owner("org.freedesktop.secrets");
  }
  return true;
}

#define NEEDS(service) \
  if (!use_service(service)) GTEST_SKIP() << "needs a process of its own (ctest gives each test one)"

TEST(SecretServiceStore, WritesReadsReplacesAndRemovesItems) {
  NEEDS(Service::Keyring);
  auto store = secret_service_store(kService);
  // Tokens are taken byte for byte: blanks and line ends are part of them.
  const std::string token = " tok\xc3\xa9n\twith blanks\n";
  ASSERT_TRUE(store->write("computer-1", token));
  EXPECT_EQ(store->read("computer-1").value(), token);

  ASSERT_TRUE(store->write("computer-1", "second"));
  EXPECT_EQ(store->read("computer-1").value(), "second");
  ASSERT_TRUE(store->write("computer-2", ""));
  EXPECT_EQ(store->read("computer-2").value(), "");

  ASSERT_TRUE(store->remove("computer-1"));
  auto gone = store->read("computer-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no such item");
  EXPECT_FALSE(store->remove("computer-1"));
  EXPECT_EQ(store->read("computer-2").value(), "");
}

TEST(SecretServiceStore, ItemsBelongToOneServiceAndAccount) {
  NEEDS(Service::Keyring);
  auto store = secret_service_store(kService);
  auto other = secret_service_store("com.example.other");
  ASSERT_TRUE(store->write("a.b/c", "mine"));
  ASSERT_TRUE(other->write("a.b/c", "theirs"));
  EXPECT_EQ(store->read("a.b/c").value(), "mine");
  EXPECT_FALSE(store->read("abc"));
  ASSERT_TRUE(other->remove("a.b/c"));
  EXPECT_EQ(store->read("a.b/c").value(), "mine");
}

// Secrets are asked for from several threads at once (start-up, pairing, removal).
TEST(SecretServiceStore, CallsFromSeveralThreadsEachGetTheirOwnAnswer) {
  NEEDS(Service::Keyring);
  auto store = secret_service_store(kService);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string account = "computer-t" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const std::string secret = account + "-" + std::to_string(i);
        if (!store->write(account, secret)) ++wrong;
        auto read = store->read(account);
        if (!read || *read != secret) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// Other Secret Service clients find the item by its two attributes.
TEST(SecretServiceStore, TheItemCarriesTheServiceAndAccountAttributes) {
  NEEDS(Service::Keyring);
  ASSERT_TRUE(secret_service_store(kService)->write("computer-9", "device-token"));
  const auto out = kelvra_test::test_home() / "lookup";
  ChildProcess lookup({"/bin/sh", "-c", "secret-tool lookup service " + kService + " account computer-9 > " + out.string() + "; echo done"},
                      {{"DBUS_SESSION_BUS_ADDRESS", session_bus().address()}});
  EXPECT_EQ(lookup.first_line(), "done");
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "device-token");
}

TEST(SecretServiceStore, NamesThatCannotBeAttributesAreRefused) {
  NEEDS(Service::Keyring);
  auto store = secret_service_store(kService);
  for (std::string_view account : {std::string_view("a\0b", 3), std::string_view("\xff\xfe")}) {
    EXPECT_FALSE(store->write(account, "x"));
    EXPECT_FALSE(store->read(account));
    EXPECT_FALSE(store->remove(account));
  }
}

// No Secret Service on the bus: every call fails with the bus's error, not by the time limit.
TEST(SecretServiceStore, WithoutAServiceEveryCallFailsAtOnce) {
  NEEDS(Service::None);
  auto store = secret_service_store(kService, std::chrono::minutes(10));
  auto read = store->read("computer-1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().find("did not answer"), std::string::npos) << read.error();
  auto written = store->write("computer-1", "t");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().find("did not answer"), std::string::npos) << written.error();
  EXPECT_FALSE(store->remove("computer-1"));
}

TEST(SecretServiceStore, WithoutAnyBusEveryCallFails) {
  // The process environment names a bus address where nothing listens.
  if (::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr ||
      std::string(::getenv("DBUS_SESSION_BUS_ADDRESS")).find("no-session-bus") == std::string::npos)
    GTEST_SKIP() << "needs a process of its own (ctest gives each test one)";
  auto store = secret_service_store(kService, std::chrono::minutes(10));
  EXPECT_FALSE(store->read("computer-1"));
  EXPECT_FALSE(store->write("computer-1", "t"));
  EXPECT_FALSE(store->remove("computer-1"));
}

TEST(SecretServiceStore, AServiceThatNeverAnswersFailsAtTheTimeLimit) {
  NEEDS(Service::Silent);
  auto store = secret_service_store(kService, std::chrono::milliseconds(300));
  auto read = store->read("computer-1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the Secret Service did not answer within 300 ms");
  auto written = store->write("computer-1", "t");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "the Secret Service did not answer within 300 ms");
}

}  // namespace
}  // namespace kelvra_agent::platform
