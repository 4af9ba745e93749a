/*
 * Drives the shell rig that starts spoolers and manages queues, plus small process, file, port and
 * environment helpers for the printing tests. Each rig call runs the script with arguments and
 * extra environment and returns its stdout. A start failure or non-zero exit is recorded as a test
 * failure and returns nothing. RigQueues resets its name prefix on creation and destruction, and
 * reads printed output from the directory the rig reports. LocalSpooler owns a temporary directory
 * and starts a cupsd there through the rig; the socket the rig prints is what tests put in
 * CUPS_SERVER.
 */
#include "cups_rig.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "kelvra/core/printing/cups/command.hpp"

namespace kelvra_test::cups {

namespace {

// Five parent_path calls climb from this file to the source root: support, printing, tests,
// kelvra-core, then the root. KELVRA_SOURCE_DIR, when set and non-empty, takes precedence.
std::filesystem::path rig_script() {
  if (const char* src = std::getenv("KELVRA_SOURCE_DIR"); src != nullptr && *src != '\0') {
    return std::filesystem::path(src) / "scripts/cups-rig/rig.sh";
  }
  // kelvra-core/tests/printing/support/cups_rig.cpp -> the source root
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path() /
         "scripts/cups-rig/rig.sh";
}

}  // namespace

// The failure message names the arguments and the script's stderr. Callers that ignore the result
// still make the test fail.
std::optional<std::string> rig(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  kelvra_core::printing::cups::Command cmd(rig_script().string());
  cmd.args(args);
  for (const auto& [k, v] : env) cmd.env(k, v);
  auto out = cmd.output();
  if (!out) {
    ADD_FAILURE() << "rig.sh could not start: " << out.error().message();
    return std::nullopt;
  }
  if (!out->status.success()) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    ADD_FAILURE() << "rig.sh" << joined << " failed: " << out->err;
    return std::nullopt;
  }
  return out->out;
}

// Decided once per process. A non-root user never runs the rig, and the answer is true only if
// "start" succeeded.
bool rig_available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    if (::geteuid() != 0) return;
    available = rig({"start"}).has_value();
  });
  return available;
}

// The reset clears queues with this prefix left behind by an earlier run, before the test adds its
// own.
RigQueues::RigQueues(std::string prefix, std::string cups_server)
    : prefix_(std::move(prefix)), server_(std::move(cups_server)) {
  (void)rig({"reset", prefix_}, env());  // a previous run's leftovers
}

RigQueues::~RigQueues() { (void)rig({"reset", prefix_}, env()); }

// An empty server means the rig uses the environment it inherits.
std::vector<std::pair<std::string, std::string>> RigQueues::env() const {
  if (server_.empty()) return {};
  return {{"CUPS_SERVER", server_}};
}

// The queue name is prefix plus suffix, so the destructor's reset removes it. It is returned even
// if the rig call failed.
std::string RigQueues::add(const std::string& suffix, const std::string& device_uri) {
  const std::string name = prefix_ + suffix;
  std::vector<std::string> args{"add-queue", name};
  if (!device_uri.empty()) args.push_back(device_uri);
  (void)rig(args, env());
  return name;
}

void RigQueues::set_mode(const std::string& queue, const std::string& mode) {
  (void)rig({"set-mode", queue, mode}, env());
}

void RigQueues::say(const std::string& queue, const std::vector<std::string>& lines) {
  std::vector<std::string> args{"say", queue};
  args.insert(args.end(), lines.begin(), lines.end());
  (void)rig(args, env());
}

void RigQueues::pause(const std::string& queue) { (void)rig({"pause", queue}, env()); }

void RigQueues::make_default(const std::string& queue) { (void)rig({"default", queue}, env()); }

// A failed rig call gives an empty path. Trailing newlines from the script's output are stripped.
std::filesystem::path RigQueues::out_dir(const std::string& queue) const {
  auto out = rig({"out-dir", queue});
  std::string dir = out.value_or("");
  while (!dir.empty() && dir.back() == '\n') dir.pop_back();
  return dir;
}

// A job's documents are files named "<id>-1", "<id>-2" and so on. Reading stops at the first
// missing number.
std::vector<std::string> RigQueues::documents(const std::string& queue, const std::string& job_id) const {
  std::vector<std::string> docs;
  const auto dir = out_dir(queue);
  for (int n = 1;; ++n) {
    const auto file = dir / (job_id + "-" + std::to_string(n));
    if (!std::filesystem::exists(file)) break;
    docs.push_back(read_file(file));
  }
  return docs;
}

// A job counts once, through its "-1" file, and hidden names are skipped. For example, "42-1"
// yields 42. The ids come out sorted.
std::vector<int> RigQueues::printed_jobs(const std::string& queue) const {
  std::vector<int> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(out_dir(queue), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "-1") == 0 && name[0] != '.') {
      ids.push_back(std::stoi(name.substr(0, name.size() - 2)));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool RigQueues::started(const std::string& queue, const std::string& job_id) const {
  return std::filesystem::exists(out_dir(queue) / (job_id + ".started"));
}

// A failed mkdtemp leaves dir_ empty and the spooler not started, so ok() can report it.
LocalSpooler::LocalSpooler(std::optional<int> port, std::string conf) : port_(port), conf_(std::move(conf)) {
  char templ[] = "/tmp/kelvra-printing-cupsd-XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = templ;
  start();
}

// running_ is set before the rig call, so stop() still asks the rig to stop after a failed start.
// The configuration reaches the script through KELVRA_CUPS_RIG_LOCAL_CONF. The socket is taken
// from stdout without its newline.
bool LocalSpooler::start() {
  std::vector<std::string> args{"local-start", dir_.string()};
  if (port_) args.push_back(std::to_string(*port_));
  running_ = true;
  auto out = rig(args, {{"KELVRA_CUPS_RIG_LOCAL_CONF", conf_}});
  if (!out) return false;
  socket_ = *out;
  while (!socket_.empty() && socket_.back() == '\n') socket_.pop_back();
  return true;
}

// The spooler keeps its directory and port, so a restart comes back on the same settings.
bool LocalSpooler::restart() {
  stop();
  return start();
}

// stop() is safe to call twice: only the first call reaches the rig.
void LocalSpooler::stop() {
  if (running_) (void)rig({"local-stop", dir_.string()});
  running_ = false;
}

LocalSpooler::~LocalSpooler() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// The old value is kept so the destructor restores it. A variable that was unset before is unset
// again.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {
// The lowest port the system hands out by itself (to bind(0) and connect()).
int first_automatic_port() {
  // Reads the lower bound of the automatic port range. An unreadable file or a bound of 1024 or
  // lower falls back to 32768.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (range >> low && low > 1024) return low;
  return 32768;
}

// A port on 127.0.0.1 that nothing listens on now and that the system will not hand to anyone
// else: it lies below the automatic range. A port taken from that range and let go is soon
// handed to another test's listener or connection, which then answers in place of the server
// meant to start there, or holds the port it should have bound.
int unused_port() {
  // The generator and the lock are shared by all callers in the process. The seed mixes the pid
  // with the clock, so parallel test processes draw different ports.
  static std::mutex mutex;
  static std::minstd_rand random(static_cast<unsigned>(::getpid()) ^
                                 static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::lock_guard lock(mutex);
  const int high = first_automatic_port();
  // Ports are drawn from [low, high). With high 32768, low is 16384 and ports run from 16384 to
  // 32767.
  const int low = std::min(20000, high / 2);
  for (;;) {
    const int port = low + static_cast<int>(random() % static_cast<unsigned>(high - low));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // A successful bind means nothing holds the port now. The socket is closed at once, so the
    // port is free again for the caller.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}
}  // namespace

// closed_port and free_port return the same kind of port; only the name says how a test uses it.
int closed_port() { return unused_port(); }
int free_port() { return unused_port(); }

// The condition is always checked at least once, even with a zero limit, and then every 20 ms
// until it holds or the deadline has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TempDir::TempDir() {
  char templ[] = "/tmp/kelvra-printing-XXXXXX";
  if (::mkdtemp(templ) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// The fake tools' directory comes first on PATH, so a script added there is found before the
// system tool of the same name.
FakeTools::FakeTools() {
  const char* path = std::getenv("PATH");
  path_ = dir_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// Each tool is a /bin/sh script made executable with mode 0755.
void FakeTools::add(const std::string& name, const std::string& body) {
  const auto file = dir_.path() / name;
  write_file(file, "#!/bin/sh\n" + body + "\n");
  ::chmod(file.c_str(), 0755);
}

}  // namespace kelvra_test::cups
