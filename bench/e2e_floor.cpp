// The floor beside which bench/engine_e2e.py measures the engine: one job's required steps
// done one after another on one thread, each as directly as a native program can:
//
//   claim -> journal write -> printer check -> download with the flush -> size, header and
//   SHA-256 check -> "sending" -> journal write -> lp
//
//   e2e_floor --api-url URL --anon-key K --token T --data-dir D
//
// For every line on standard input it claims one job and does the steps, then prints one JSON
// line: the wall-clock start ("t0", seconds), each step's milliseconds and the job's id. Before
// that line the job is given a final status (after the timed steps) so the next claim finds the
// next job. The HTTP connection stays open between calls, as the engine's does. lp is found on the
// PATH, like the engine's, so both go through the same wrapper.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelvra/core/printing/cups/cups_backend.hpp"
#include "kelvra/core/util/write_atomic.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ms_since(Clock::time_point& t) {
  const auto now = Clock::now();
  const double d = std::chrono::duration<double, std::milli>(now - t).count();
  t = now;
  return d;
}

[[noreturn]] void die(const std::string& what) {
  std::cerr << "e2e_floor: " << what << "\n";
  std::exit(1);
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t write_fd(char* data, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  size_t left = size * count;
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n <= 0) return 0;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return size * count;
}

struct Api {
  std::string url;
  curl_slist* headers = nullptr;
  CURL* easy = curl_easy_init();

  json post(const std::string& path, const json& body) {
    std::string reply;
    const std::string text = body.dump();
    curl_easy_setopt(easy, CURLOPT_URL, (url + path).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    if (CURLcode rc = curl_easy_perform(easy); rc != CURLE_OK) die(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) die(path + ": HTTP " + std::to_string(status) + " " + reply);
    return json::parse(reply);
  }
};

// The journal's own writer, so that the floor's two journal writes are exactly as durable as
// the engine's: a private temporary file, written, flushed to the device, renamed over the
// journal, and the folder flushed so that the rename survives a power cut too.
void write_journal(const std::filesystem::path& path, const std::string& bytes) {
  if (auto failed = kelvra_core::util::write_atomic(path, bytes, kelvra_core::util::FileAccess::Private)) {
    die("journal write failed: " + failed.message());
  }
}

std::string journal_text(const json& job, const char* phase) {
  json entry = {{"job_id", job["id"]}, {"claim_token", job["claim_token"]}, {"phase", {{"phase", phase}}},
                {"printer", job["printer_system_name"]}, {"updated_at", wall_now()}};
  return json{{job["id"].get<std::string>(), entry}}.dump();
}

// Size, the first five bytes and the SHA-256, with plain reads into one buffer.
bool check_document(const std::string& path, uint64_t size, const std::string& sha256, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
  char head[5] = {};
  ok = ok && ::pread(fd, head, 5, 0) == 5 && std::memcmp(head, "%PDF-", 5) == 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (ssize_t n; ok && (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return ok && sha256 == hex;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* name : {"--api-url", "--anon-key", "--token", "--data-dir"})
    if (!opt.count(name)) die(std::string(name) + " is required");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  Api api;
  api.url = opt["--api-url"];
  for (const std::string& h : {"apikey: " + opt["--anon-key"], std::string("x-region: eu-central-1"),
                               "authorization: Bearer " + opt["--token"], std::string("content-type: application/json"),
                               std::string("Expect:")})
    api.headers = curl_slist_append(api.headers, h.c_str());
  CURL* download = curl_easy_init();
  curl_easy_setopt(download, CURLOPT_BUFFERSIZE, 512L * 1024);
  const std::filesystem::path data_dir = opt["--data-dir"];
  const auto journal = data_dir / "journal-floor.json";
  kelvra_core::printing::cups::CupsBackend backend;
  std::vector<char> buffer(1 << 20);

  for (std::string line; std::getline(std::cin, line);) {
    const double t0 = wall_now();
    auto t = Clock::now();
    json row;

    json job = api.post("/jobs/claim", json::object())["job"];
    if (!job.is_object()) die("no job to claim");
    row["claim"] = ms_since(t);

    write_journal(journal, journal_text(job, "claimed"));
    row["journal_claimed"] = ms_since(t);

    const std::string printer = job["printer_system_name"];
    auto printers = backend.list_printers();
    bool found = false;
    if (printers)
      for (const auto& p : *printers) found = found || p.name == printer;
    if (!found) die("printer " + printer + " not found");
    row["printer_check"] = ms_since(t);

    const std::string id = job["id"];
    const std::string document = (data_dir / ("floor-" + id + ".pdf")).string();
    int fd = ::open(document.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot create " + document);
    curl_easy_setopt(download, CURLOPT_URL, job["download_url"].get<std::string>().c_str());
    curl_easy_setopt(download, CURLOPT_WRITEFUNCTION, &write_fd);
    curl_easy_setopt(download, CURLOPT_WRITEDATA, &fd);
    if (CURLcode rc = curl_easy_perform(download); rc != CURLE_OK) die(curl_easy_strerror(rc));
    if (::fsync(fd) != 0 || ::close(fd) != 0) die("flush failed");
    row["download"] = ms_since(t);

    if (!check_document(document, job["file_size"], job["file_sha256"], buffer)) die("document check failed");
    row["checks"] = ms_since(t);

    const json claim_token = job["claim_token"];
    api.post("/jobs/" + id + "/status", {{"claim_token", claim_token}, {"status", "sending"}, {"detail", json::object()}});
    row["sending"] = ms_since(t);

    write_journal(journal, journal_text(job, "submitting"));
    row["journal_submitting"] = ms_since(t);

    kelvra_core::printing::PrintRequest request;
    request.printer = printer;
    request.path = document;
    request.title = "Kelvra";
    request.copies = job["copies"].is_number_unsigned() ? job["copies"].get<uint32_t>() : 1;
    auto submitted = backend.submit_job(request);
    if (!submitted) die("lp: " + submitted.error().text());
    row["lp"] = ms_since(t);
    row["t0"] = t0;
    row["t_end"] = wall_now();
    row["job_id"] = id;

    ::unlink(document.c_str());
    api.post("/jobs/" + id + "/status",
             {{"claim_token", claim_token},
              {"status", "failed"},
              {"detail", {{"error_code", "printer_error"}, {"error_message", "bench floor"}}}});
    std::cout << row.dump() << std::endl;  // once everything of this job is done
  }
  curl_easy_cleanup(download);
  curl_easy_cleanup(api.easy);
  curl_slist_free_all(api.headers);
  return 0;
}
