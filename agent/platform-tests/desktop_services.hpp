#pragma once
// Real desktop services for tests, each on a private D-Bus daemon: the tests never reach the
// buses of the machine they run on. GLib keeps one connection per bus and process, so the
// buses and services live as long as the test process.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace kelvra_test {

// A child process with extra environment variables; killed and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               const std::string& stdin_text = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls here. The child ends with the test process, even when
      // that one is killed or aborts: no daemon outlives its test.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (!stdin_text.empty() && ::write(in[1], stdin_text.data(), stdin_text.size()) < 0)
      throw std::runtime_error("write to " + argv[0]);
    ::close(in[1]);
    stdout_ = out[0];
  }
  ~ChildProcess() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first line the child writes to its standard output.
  std::string first_line(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    throw std::runtime_error("no output line from the child");
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

// A D-Bus daemon of our own. Nothing on it can be activated: a service is there only when a
// test starts it.
class PrivateBus {
 public:
  PrivateBus() {
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_.path().string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                                 "--print-address=1"},
        std::map<std::string, std::string>{});
    address_ = daemon_->first_line();
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) throw std::runtime_error(std::string("bus connection: ") + error->message);
  }
  ~PrivateBus() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A method call on this bus; the reply, or null with `error_text` set.
  GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                 GVariant* parameters, std::string* error_text = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, name, path, interface, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
      if (error_text != nullptr) *error_text = error->message;
      g_error_free(error);
    }
    return reply;
  }

  bool has_owner(const char* name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name));
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    return owned;
  }

  void wait_for_owner(const char* name, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!has_owner(name)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string("no owner of ") + name);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A python-dbusmock template on this bus, as its owner of `name`.
  std::unique_ptr<ChildProcess> start_mock(const char* template_name, const char* name, bool system,
                                           const std::string& parameters = "{}") {
    std::map<std::string, std::string> env{{system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address_}};
    auto mock = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", system ? "--system" : "--session", "--template",
                                 template_name, "--parameters", parameters},
        env);
    wait_for_owner(name);
    return mock;
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

// Both buses of this process, each made on first use and named in the process environment
// before any code under test connects. They end with the process.
inline PrivateBus& session_bus() {
  static PrivateBus bus;
  static bool named = ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0;
  (void)named;
  return bus;
}

inline PrivateBus& system_bus() {
  static PrivateBus bus;
  static bool named = ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1) == 0;
  (void)named;
  return bus;
}

}  // namespace kelvra_test
