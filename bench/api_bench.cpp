// Agent-API client benchmarks, run by hand (see bench/README.md and bench/api_download.sh).
//
//   api_bench heartbeat [CALLS]      sequential heartbeats against an in-process server:
//                                    ApiClient beside a plain libcurl loop, median per call
//   api_bench serve                  serves GET /bytes/N (N bytes) on 127.0.0.1, prints the
//                                    port, runs until standard input closes
//   api_bench download URL PATH      one ApiClient::download_file; prints time, rate, peak RSS
//   api_bench documents N [BYTES]    N downloads of BYTES (1 MiB) one after another from an
//                                    in-process server, with the agent's malloc settings;
//                                    median and quartiles per download, and the process's
//                                    minor page faults per download
#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "kelvra/core/api/api_client.hpp"
#include "test_http_server.hpp"

namespace asio = boost::asio;
using namespace kelvra_core::api;
using Clock = std::chrono::steady_clock;

namespace {

// The heartbeat route, used to build the URL the plain libcurl loop posts to, so both clients hit
// the same server path.
constexpr const char* kPrefix = "/functions/v1/kelvra/agent-api";

DeviceInfo device() { return {"linux", "bench-host", "Linux 12", "0.2.3", "00000000-0000-4000-8000-000000000000", "bench-host"}; }

// The vector is taken by value and sorted, and needs at least one value. With an even count this
// gives the upper middle: for 4 values it is index 2.
double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// The index is p*(n-1), truncated. For 3000 values and p=0.99, 0.99*2999 = 2969.01, so index 2969.
double percentile_us(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// Reports every byte as consumed so libcurl keeps the transfer going while the body is thrown
// away.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The same request as the heartbeat, on one reused easy handle.
std::vector<double> plain_curl_loop(const std::string& url, int calls) {
  CURL* curl = curl_easy_init();
  std::string body = device_info_to_json(device()).dump();
  curl_slist* headers = nullptr;
  for (const char* h : {"apikey: anon", "x-region: eu-central-1", "authorization: Bearer device-token",
                        "content-type: application/json", "Expect:"}) {
    headers = curl_slist_append(headers, h);
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "KelvraAgent/0.2.3 (linux)");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  // Keeps libcurl from using signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  std::vector<double> times;
  // The same easy handle is reused for every call, so libcurl can keep one connection open across
  // the loop. Any failed call aborts the run.
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    if (curl_easy_perform(curl) != CURLE_OK) std::abort();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return times;
}

std::vector<double> api_client_loop(const BackendConfig& config, int calls) {
  auto api = ApiClient::create(config).with_token("device-token");
  std::vector<double> times;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < calls; ++i) {
          auto start = Clock::now();
          auto reply = co_await api.send_heartbeat(device());
          if (!reply) std::abort();
          times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      },
      asio::detached);
  io.run();
  return times;
}

int heartbeat(int calls) {
  kelvra_test::TestHttpServer server(
      [](const kelvra_test::TestHttpRequest&) { return kelvra_test::http_reply(200, R"({"queued":0,"cancel_job_ids":[]})"); });
  BackendConfig config{server.url(), "anon"};
  std::string url = server.url(std::string(kPrefix) + "/heartbeat");
  std::vector<double> plain, api;
  std::size_t api_connections = 0;
  // Connections are counted only around the ApiClient loop, as a before-and-after difference on
  // the server, and the value printed is the last round's.
  for (int round = 0; round < 3; ++round) {  // interleaved rounds even out warm-up and noise
    auto p = plain_curl_loop(url, calls);
    auto before = server.connections();
    auto a = api_client_loop(config, calls);
    api_connections = server.connections() - before;
    plain.insert(plain.end(), p.begin(), p.end());
    api.insert(api.end(), a.begin(), a.end());
  }
  // A ratio above 1 means ApiClient's median call is slower than the plain loop's.
  double pm = median_us(plain), am = median_us(api);
  std::printf("%d sequential heartbeats x 3 rounds\n", calls);
  std::printf("%-22s %10s %10s %10s\n", "client", "median us", "p90 us", "p99 us");
  std::printf("%-22s %10.1f %10.1f %10.1f\n", "plain libcurl loop", pm, percentile_us(plain, 0.9),
              percentile_us(plain, 0.99));
  std::printf("%-22s %10.1f %10.1f %10.1f\n", "ApiClient", am, percentile_us(api, 0.9), percentile_us(api, 0.99));
  std::printf("ratio of medians: %.2f; connections opened by one ApiClient run of %d calls: %zu\n", am / pm, calls,
              api_connections);
  return 0;
}

int serve() {
  kelvra_test::TestHttpServer server([](const kelvra_test::TestHttpRequest& r) {
    // For a target under "/bytes/", the text after the 7-character prefix is the body size, parsed
    // with std::stoull.
    if (r.target.rfind("/bytes/", 0) == 0) return kelvra_test::http_filler_reply(200, std::stoull(r.target.substr(7)));
    return kelvra_test::http_reply(404, "{}");
  });
  std::printf("%u\n", server.port());
  // Flushed at once so a reading script gets the port before the server starts waiting.
  std::fflush(stdout);
  std::string line;
  // Blocks until standard input closes, so the server lives until then.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int download(const std::string& url, const std::string& path) {
  auto api = ApiClient::create({"http://127.0.0.1:1", "anon"}, "device-token");
  auto pool = std::make_shared<kelvra_core::util::BlockingPool>(1);
  std::optional<ApiResult<DownloadedFile>> result;
  asio::io_context io;
  auto start = Clock::now();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await api.download_file(url, path, pool)); },
      asio::detached);
  io.run();
  // The time covers the whole io.run, including starting the coroutine.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::error_code ec;
  // If file_size fails, bytes and rate print as 0.
  auto size = std::filesystem::file_size(path, ec);
  std::ostringstream outcome;
  if (*result) outcome << "ok";
  else outcome << result->error();
  std::printf("result=%s bytes=%llu seconds=%.3f MiB/s=%.1f peak_rss_mib=%.1f\n", outcome.str().c_str(),
              ec ? 0ull : static_cast<unsigned long long>(size), seconds,
              ec ? 0.0 : static_cast<double>(size) / (1 << 20) / seconds, usage.ru_maxrss / 1024.0);
  // Exits 1 when download_file returned an error.
  return *result ? 0 : 1;
}

// A job's document at a time, as the agent fetches it: what each download costs beyond the
// bytes themselves (its buffers, their mapping and first touch).
int documents(int count, std::size_t bytes) {
  mallopt(M_ARENA_MAX, 1);  // as agent/app/kelvra_agent.cpp sets them
  // Under glibc's mallopt, blocks of 128 KiB or more get their own mapping, so a 1 MiB document's
  // buffers are mapped and unmapped on each download. Those first touches are what the minor-fault
  // count shows.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  kelvra_test::TestHttpServer server(
      [&](const kelvra_test::TestHttpRequest&) { return kelvra_test::http_filler_reply(200, bytes); });
  auto api = ApiClient::create({"http://127.0.0.1:1", "anon"}, "device-token");
  auto pool = std::make_shared<kelvra_core::util::BlockingPool>(1);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/document";
  // The process id in the name keeps runs that happen at the same time apart. The one path is
  // overwritten on every download and removed at the end.
  const auto path = std::filesystem::temp_directory_path() / ("api-bench-document-" + std::to_string(::getpid()));
  std::vector<double> micros;
  bool ok = true;
  long faults = 0;
  // Stops at the first failed download. The first three rounds are run but not recorded.
  for (int i = 0; i < count + 3 && ok; ++i) {  // three warm-up rounds
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    asio::io_context io;
    auto start = Clock::now();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ok = static_cast<bool>(co_await api.download_file(url, path, pool)); },
        asio::detached);
    io.run();
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    if (i >= 3) {
      micros.push_back(took);
      // Faults are process-wide, so those taken by the in-process server during the round are
      // counted too.
      faults += after.ru_minflt - before.ru_minflt;
    }
  }
  std::filesystem::remove(path);
  if (!ok || micros.empty()) {
    std::fprintf(stderr, "a download failed\n");
    return 1;
  }
  std::sort(micros.begin(), micros.end());
  // Same truncating index as percentile_us: for 200 downloads, 0.25*199 = 49.75 gives index 49.
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  std::printf("downloads=%zu bytes=%zu median_us=%.0f p25_us=%.0f p75_us=%.0f minor_faults_per_download=%.1f\n",
              micros.size(), bytes, at(0.5), at(0.25), at(0.75), static_cast<double>(faults) / static_cast<double>(micros.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // The defaults are 1000 heartbeats, and 200 documents of 2^20 bytes.
  if (mode == "heartbeat") return heartbeat(argc > 2 ? std::atoi(argv[2]) : 1000);
  if (mode == "serve") return serve();
  // download needs exactly two arguments after the mode. Any other mode or count prints the usage
  // line and exits 2.
  if (mode == "download" && argc == 4) return download(argv[2], argv[3]);
  if (mode == "documents") {
    return documents(argc > 2 ? std::atoi(argv[2]) : 200, argc > 3 ? std::stoul(argv[3]) : std::size_t{1} << 20);
  }
  std::fprintf(stderr, "usage: api_bench heartbeat [CALLS] | serve | download URL PATH | documents [N] [BYTES]\n");
  return 2;
}
