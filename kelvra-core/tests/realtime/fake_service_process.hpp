/*
 * Starts the fake service's Python script as a child process, passing --port 0, and learns the
 * real port from a file the server writes. It then sends JSON control requests to that server with
 * libcurl, over plain HTTP or TLS. The child's output goes to a log in the object's temporary
 * folder, which is read back when start-up fails. run_openssl and TestPki make a throwaway root
 * and a server certificate signed by it. The resulting TlsFiles can be handed to
 * FakeServiceProcess to serve HTTPS.
 */
#pragma once
// Runs the fake Kelvra service (tests/fake_service/server.py) as a child process on 127.0.0.1
// and drives its control interface over HTTP(S) with libcurl.
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace kelvra_core::realtime::testing {

// A non-empty KELVRA_SOURCE_DIR wins. Otherwise four parent_path steps climb from this header's
// compiled path to the folder that holds kelvra-core.
inline std::filesystem::path source_root() {
  if (const char* dir = std::getenv("KELVRA_SOURCE_DIR"); dir && *dir) return dir;
  // kelvra-core/tests/realtime/<this file>
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

inline std::filesystem::path fake_service_script() {
  return source_root() / "tests" / "fake_service" / "server.py";
}

struct TlsFiles {
  std::filesystem::path cert, key;
};

class FakeServiceProcess {
 public:
  // Plain HTTP, or TLS with the given certificate.
  explicit FakeServiceProcess(std::optional<TlsFiles> tls = std::nullopt) : tls_(std::move(tls)) {
    // The server is asked for port 0 and reports the port it got by writing this file, which the
    // constructor waits for.
    const auto port_file = dir_ / "port";
    std::vector<std::string> args = {"/usr/bin/python3", fake_service_script().string(), "--port",
                                     "0", "--port-file", port_file.string()};
    if (tls_) {
      args.insert(args.end(), {"--tls-cert", tls_->cert.string(), "--tls-key", tls_->key.string()});
    }
    // The argument strings are all built before the fork, so the child only points into them
    // before execv.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no server left behind by a crashed test
      // stdout is reopened onto server.log and stderr is joined to it, so the start-up error
      // message contains both streams.
      const std::string log = (dir_ / "server.log").string();
      if (FILE* f = std::freopen(log.c_str(), "w", stdout)) (void)f;
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      // execv needs writable char pointers and a null terminator, which is why args is not const.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Starting Python takes a moment; the port file appears once the server listens.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(port_file)) {
      int status = 0;
      // A child that already exited (for example execv failing with 127) is reaped here. pid_ is
      // cleared so the destructor neither signals nor waits on that pid again.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("fake service did not start: " + read(dir_ / "server.log"));
      }
      if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("fake service start timed out");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // std::stoi throws if the file holds no number.
    port_ = std::stoi(read(port_file));
  }

  // The blocking waitpid reaps the child, so it returns only once the server has exited after
  // SIGTERM.
  ~FakeServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  FakeServiceProcess(const FakeServiceProcess&) = delete;
  FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;

  int port() const { return port_; }
  std::string base_url(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
  }

  // A control request; throws on a transport failure or a status other than 200.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const {
    // Each call makes and frees its own curl handle, so calls share no curl state.
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::string response;
    // Control requests always go to the default host. For example, path "/reset" becomes
    // base_url() + "/_control/reset".
    const std::string url = base_url() + "/_control" + path;
    const std::string payload = body.is_null() ? std::string() : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Only non-GET requests carry the body. A null body sends an empty payload.
    if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    // The server is verified against the certificate it was started with.
    if (tls_) curl_easy_setopt(curl, CURLOPT_CAINFO, tls_->cert.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // The unary + turns the captureless lambda into a plain function pointer, as curl's variadic
    // setopt needs. Returning size * n tells curl that every byte was taken.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(data, size * n);
      return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // When the transport failed, status stays 0, but rc is checked first.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Headers and the handle are freed before either throw.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(rc));
    if (status != 200) throw std::runtime_error("control " + path + " answered " + std::to_string(status) + ": " + response);
    // nlohmann::json::parse throws on a body that is not JSON, including an empty one.
    return nlohmann::json::parse(response);
  }

  // A missing file yields an empty string, because the failed stream gives no characters.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // Members are destroyed after the destructor body, so this folder, with its log and port file,
  // is removed only after the child has been killed and reaped.
  kelvra_test::TempDir dir_;
  std::optional<TlsFiles> tls_;
  // -1 means there is no child to signal or wait for.
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs the openssl command; true when it succeeded.
inline bool run_openssl(const std::string& args) {
  // Output is discarded, so only the exit status reaches the caller. std::system returns 0 only
  // when the command succeeded.
  const std::string cmd = "openssl " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A test root and a server certificate it signed, for the given subjectAltName.
struct TestPki {
  // The three commands are chained with &&, so the first failure skips the rest and leaves ok
  // false. The steps are: a self-signed root with CA:TRUE, then a server key and CSR, then that
  // CSR signed by the root using the ext file.
  explicit TestPki(const std::filesystem::path& dir, const std::string& alt_names) {
    ca_cert = dir / "ca.pem";
    ca_key = dir / "ca.key";
    server = {dir / "server.pem", dir / "server.key"};
    const auto csr = dir / "server.csr";
    const auto ext = dir / "server.ext";
    // The temporary stream is flushed and closed at the end of this statement, before openssl
    // reads the file.
    std::ofstream(ext) << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\n";
    ok = run_openssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=Kelvra-Test-Root "
                     "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
                     "-keyout " + ca_key.string() + " -out " + ca_cert.string()) &&
         run_openssl("req -newkey rsa:2048 -nodes -sha256 -subj /CN=kelvra-test-server -keyout " +
                     server.key.string() + " -out " + csr.string()) &&
         run_openssl("x509 -req -sha256 -days 2 -in " + csr.string() + " -CA " + ca_cert.string() +
                     " -CAkey " + ca_key.string() + " -CAcreateserial -extfile " + ext.string() +
                     " -out " + server.cert.string());
  }
  std::filesystem::path ca_cert, ca_key;
  TlsFiles server;
  // false when any of the three openssl steps failed. Files written before that step may still
  // exist in dir.
  bool ok = false;
};

}  // namespace kelvra_core::realtime::testing
