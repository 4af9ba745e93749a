#pragma once
// Tests of one job's life, the spooler watch and the final reports: an engine (not started)
// from EngineFixture, with scripted answers of the fake service and helpers to read what was
// sent, when (in virtual seconds) and what the journal holds.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelvra/core/engine/engine.hpp"
#include "kelvra/core/engine/journal.hpp"
#include "engine_fixture.hpp"
#include "log_capture.hpp"

namespace kelvra_core::engine::testing {

using nlohmann::json;

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers handed out in order; once used up, `fallback` answers.
template <class T>
std::function<T(const json&)> in_order(std::vector<T> answers, std::function<T(const json&)> fallback) {
  auto queue = std::make_shared<std::deque<T>>(answers.begin(), answers.end());
  return [queue, fallback](const json& args) {
    if (queue->empty()) return fallback(args);
    T answer = std::move(queue->front());
    queue->pop_front();
    return answer;
  };
}

struct JobRig {
  using StatusAnswer = api::ApiResult<api::JobAck>;

  JobRig() { f.make_engine(); }

  Engine& engine() { return *f.engine; }
  JobTask task() { return f.engine->job_task(); }

  // The service's answers to the status calls, in order; then it accepts.
  void script_status(std::vector<StatusAnswer> answers) {
    f.api->on_status = in_order<StatusAnswer>(std::move(answers), [](const json& a) {
      return StatusAnswer(api::JobAck{a["status"].get<std::string>(), false});
    });
  }

  // The document the fake service serves, and failures of the first downloads.
  void serve_document(std::string content, std::vector<api::ApiError> failures = {}) {
    std::vector<api::ApiStatus> answers;
    for (auto& e : failures) answers.emplace_back(util::Err(std::move(e)));
    auto writer = [content](const json& a) {
      std::ofstream(a["destination"].get<std::string>(), std::ios::binary) << content;
      return api::ApiStatus(util::Unit{});
    };
    f.api->on_download_file = in_order<api::ApiStatus>(std::move(answers), writer);
  }

  // Status calls as (job, status, detail).
  struct Sent {
    std::string job_id, status;
    json detail;
    friend bool operator==(const Sent&, const Sent&) = default;
    friend std::ostream& operator<<(std::ostream& o, const Sent& s) {
      return o << s.job_id << " " << s.status << " " << s.detail.dump();
    }
  };
  std::vector<Sent> sent(const std::string& job_id = "") const {
    std::vector<Sent> out;
    for (const auto& c : f.api->calls("status")) {
      auto id = c.args["job_id"].get<std::string>();
      if (job_id.empty() || id == job_id) out.push_back({id, c.args["status"].get<std::string>(), c.args["detail"]});
    }
    return out;
  }
  std::vector<std::string> statuses(const std::string& job_id = "") const {
    std::vector<std::string> out;
    for (const auto& s : sent(job_id)) out.push_back(s.status);
    return out;
  }

  // Virtual seconds since the runtime started.
  static double secs(util::Clock::time_point t) {
    return std::chrono::duration<double>(t - util::VirtualClock::kDefaultStart).count();
  }
  double now() const { return secs(f.rt.clock()->now()); }
  std::vector<double> times(const std::string& op, const std::string& status = "") const {
    std::vector<double> out;
    for (const auto& c : f.api->calls(op))
      if (status.empty() || c.args["status"] == status) out.push_back(secs(c.at));
    return out;
  }

  // Does `what` at `at` seconds of virtual time (from the runtime's start).
  void at(double at, std::function<void()> what) {
    f.rt.spawn([](std::shared_ptr<util::Clock> clock, double at, std::function<void()> what)
                   -> boost::asio::awaitable<void> {
      co_await clock->sleep_until(util::VirtualClock::kDefaultStart +
                                  std::chrono::duration_cast<util::Clock::duration>(std::chrono::duration<double>(at)));
      what();
    }(f.rt.clock(), at, std::move(what)));
  }

  Journal journal_on_disk() const { return journal_load(f.journal_file()); }
  std::optional<Phase> phase_on_disk(const std::string& id) const {
    auto j = journal_on_disk();
    auto it = j.entries().find(id);
    if (it == j.entries().end()) return std::nullopt;
    return it->second.phase;
  }
  bool reported_on_disk(const std::string& id) const {
    auto p = phase_on_disk(id);
    return p && p->is<Phase::Done>() && p->get_if<Phase::Done>()->reported;
  }

  void journal(const std::string& id, Phase phase, json detail = json::object()) {
    auto held = engine().journal().try_hold();
    ASSERT_TRUE(held.owns());
    ASSERT_FALSE(held.record_phase(make_job(id), std::move(phase), std::move(detail)));
  }

  EngineFixture f;
  util::log::Capture logs;
};

class JobFixture : public ::testing::Test, public JobRig {};

}  // namespace kelvra_core::engine::testing
