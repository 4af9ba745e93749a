#pragma once
// Runs the fake Kelvra service (tests/fake_service/server.py) as a child process on a port
// the system picks, and drives its control interface over HTTP(S) (libcurl).
//
//   if (!FakeServiceProcess::available()) GTEST_SKIP() << "fake service not found";
//   FakeServiceProcess fake;
//   fake.control("POST", "/accounts", {{"email", "a@x.test"}});
//   BackendConfig{fake.base_url(), fake.anon_key()}
//
// With "--tls-cert <pem>" "--tls-key <pem>" among the extra arguments the service speaks HTTPS.
#include <curl/curl.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace kelvra_test {

class FakeServiceProcess {
 public:
  static std::filesystem::path server_script() {
    const char* source = std::getenv("KELVRA_SOURCE_DIR");
    std::filesystem::path root = source && *source
                                     ? std::filesystem::path(source)
                                     : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    return root / "tests" / "fake_service" / "server.py";
  }
  static bool available() { return std::filesystem::exists(server_script()); }

  explicit FakeServiceProcess(std::vector<std::string> extra_args = {}) {
    auto port_file = dir_ / "port";
    std::vector<std::string> args = {"/usr/bin/python3", server_script().string(), "--port", "0", "--port-file",
                                     port_file.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    for (std::size_t i = 0; i + 1 < extra_args.size(); ++i) {
      if (extra_args[i] == "--tls-cert") tls_cert_ = extra_args[i + 1];
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto log = (dir_ / "server.log").string();
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) throw std::runtime_error("could not create the fake service's log");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec. The server ends with this test process,
      // also when the test crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    ::close(log_fd);
    if (pid_ < 0) throw std::runtime_error("could not start the fake service");
    // Process start-up, not a timing rule: poll for the port file the server writes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(port_file)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("fake service ended at start: " + server_output());
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake service did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(port_file) >> port_;
    info_ = control("GET", "/info");
  }

  ~FakeServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  FakeServiceProcess(const FakeServiceProcess&) = delete;
  FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;

  std::string base_url() const { return info_.value("base_url", "http://127.0.0.1:" + std::to_string(port_)); }
  // The service's address under another name of this host (e.g. "localhost").
  std::string base_url(const std::string& host) const {
    return scheme() + "://" + host + ":" + std::to_string(port_);
  }
  std::string anon_key() const { return info_.value("anon_key", ""); }
  int port() const { return port_; }

  std::string server_output() const {
    std::ifstream in(dir_ / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A control request; the parsed answer (throws on a status outside 200..299).
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const {
    auto [status, text] = http(method, base_url("127.0.0.1") + "/_control" + path,
                               body.is_null() ? std::string() : body.dump(), tls_cert_);
    if (status < 200 || status > 299) {
      throw std::runtime_error("control " + method + " " + path + ": " + std::to_string(status) + " " + text);
    }
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }

 private:
  std::string scheme() const { return tls_cert_.empty() ? "http" : "https"; }

  static size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  static std::pair<long, std::string> http(const std::string& method, const std::string& url,
                                           const std::string& body, const std::string& tls_cert) {
    CURL* curl = curl_easy_init();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    if (!tls_cert.empty()) {
      // Only the service's own certificate is trusted; its names are the test's subject, and
      // control requests always go to 127.0.0.1.
      curl_easy_setopt(curl, CURLOPT_CAINFO, tls_cert.c_str());
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(rc));
    return {status, answer};
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  nlohmann::json info_;
  std::string tls_cert_;  // set when the service speaks HTTPS
};

}  // namespace kelvra_test
