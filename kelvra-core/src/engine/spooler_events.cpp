#include "kelvra/core/engine/spooler_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kelvra/core/util/log.hpp"

namespace kelvra_core::engine {

namespace {
constexpr std::string_view kEventsLog = "kelvra_core::engine";
}

namespace detail {

using Impressions = std::optional<std::uint32_t>;

// Shared by the SpoolerEvents, its reader and every SpoolerJobWake.
class SpoolerEventsState {
 public:
  SpoolerEventsState(std::shared_ptr<util::Clock> clock, util::Clock::duration fast_for)
      : clock_(std::move(clock)), fast_for_(fast_for) {}

  void add(std::int32_t job_id, std::shared_ptr<util::Notify> notify) {
    {
      std::lock_guard lock(mutex_);
      wakes_.emplace(job_id, std::move(notify));
    }
    demand_.notify_one();
  }

  void remove(std::int32_t job_id, const std::shared_ptr<util::Notify>& notify) {
    std::lock_guard lock(mutex_);
    auto [from, to] = wakes_.equal_range(job_id);
    for (auto it = from; it != to; ++it) {
      if (it->second == notify) {
        wakes_.erase(it);
        break;
      }
    }
    if (wakes_.count(job_id) == 0) printing_.erase(job_id);
  }

  // Whether the job prints, by its latest event or its watch's latest query, and the
  // impressions its watch last saw; kept while someone watches the job. A job that begins
  // printing, or whose impressions move, is near its end for a while.
  void note_printing(std::int32_t job_id, bool printing, std::optional<Impressions> impressions = std::nullopt) {
    bool moved = false;
    {
      std::lock_guard lock(mutex_);
      if (printing && wakes_.count(job_id) != 0) {
        auto [it, began] = printing_.try_emplace(job_id);
        PrintingJob& job = it->second;
        moved = began;
        if (impressions && job.impressions != *impressions) {
          moved = moved || job.impressions.has_value();
          job.impressions = *impressions;
        }
        if (moved) job.near_end_until = clock_->now() + fast_for_;
      } else {
        printing_.erase(job_id);
      }
    }
    if (moved) end_near.notify_one();
  }

  // A watched job is near its end: it began printing or moved a short while ago.
  bool watched_job_near_end() const {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    return std::any_of(printing_.begin(), printing_.end(),
                       [now](const auto& job) { return job.second.near_end_until > now; });
  }

  void wake_job(std::int32_t job_id) {
    for (const auto& n : waiting(job_id)) n->notify_one();
  }

  void wake_all() {
    for (const auto& n : waiting(std::nullopt)) n->notify_one();
  }

  // Someone waits for events (and the reader is to go on).
  bool wanted() const {
    std::lock_guard lock(mutex_);
    return !stopping_ && !wakes_.empty();
  }

  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    demand_.notify_one();
  }

  // Until a first watch arrives or the reader is to stop.
  boost::asio::awaitable<void> demand() {
    co_await demand_.wait_ready();
    demand_.try_take_permit();
  }

  std::atomic<std::size_t> subscriptions{0};
  util::Notify end_near;  // a watched job began printing or its impressions moved

 private:
  // Woken outside the lock: notify_one posts, but the list may be long.
  std::vector<std::shared_ptr<util::Notify>> waiting(std::optional<std::int32_t> job_id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<util::Notify>> out;
    if (job_id) {
      auto [from, to] = wakes_.equal_range(*job_id);
      for (auto it = from; it != to; ++it) out.push_back(it->second);
    } else {
      for (const auto& [id, n] : wakes_) out.push_back(n);
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::multimap<std::int32_t, std::shared_ptr<util::Notify>> wakes_;
  struct PrintingJob {
    std::optional<Impressions> impressions;  // as its watch last saw them (none: not yet)
    util::Clock::time_point near_end_until;
  };
  std::shared_ptr<util::Clock> clock_;
  util::Clock::duration fast_for_;
  std::map<std::int32_t, PrintingJob> printing_;  // watched jobs whose latest news said printing
  bool stopping_ = false;
  util::Notify demand_;  // a watch arrived, or stop
};

}  // namespace detail

namespace {

using printing::JobEventBatch;
using printing::PrintError;
using printing::PrintResult;

template <class R, class F>
boost::asio::awaitable<PrintResult<R>> on_pool(util::BlockingPool& pool, F fn) {
  try {
    co_return co_await pool.run(std::move(fn));
  } catch (const std::exception& e) {
    co_return util::Err(PrintError(e.what()));
  }
}

// While a watched job's end is near the next read comes sooner, so that the end is seen soon
// after it. A job found printing or moving meanwhile (by its watch) brings the read forward.
boost::asio::awaitable<void> until_next_read(detail::SpoolerEventsState& state, util::Clock& clock,
                                             const SpoolerEventsConfig& config) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto last_read = clock.now();
  for (;;) {
    state.end_near.try_take_permit();
    if (state.watched_job_near_end()) {
      co_await clock.sleep_until(last_read + config.printing_read_interval);
      co_return;
    }
    const auto due = last_read + config.read_interval;
    co_await (clock.sleep_until(due, util::cancel_quietly) || state.end_near.wait_ready(util::cancel_quietly));
    if (clock.now() >= due) co_return;
  }
}

boost::asio::awaitable<void> read_events(std::shared_ptr<detail::SpoolerEventsState> state,
                                         std::shared_ptr<printing::JobEventFeed> feed,
                                         std::shared_ptr<util::Clock> clock,
                                         std::shared_ptr<util::BlockingPool> blocking, SpoolerEventsConfig config) {
  std::optional<std::int32_t> subscription;
  std::int32_t next = 1;       // the number of the first event not yet seen
  bool maybe_missed = false;   // a read failed: events may have come and gone meanwhile
  bool said_unavailable = false;
  for (;;) {
    if (state->stopping()) co_return;
    if (!state->wanted()) {
      co_await state->demand();
      continue;
    }

    if (!subscription) {
      auto subscribe = [feed] { return feed->subscribe(); };
      auto made = co_await on_pool<std::int32_t>(*blocking, std::move(subscribe));
      if (!made) {
        if (!said_unavailable) {
          util::log::info(kEventsLog, "spooler job events unavailable ({}); polling alone", made.error().text());
          said_unavailable = true;
        }
        co_await clock->sleep_for(config.retry_after);
        continue;
      }
      said_unavailable = false;
      subscription = *made;
      next = 1;
      ++state->subscriptions;
      // Whatever happened before the subscription went unseen: every watch asks once.
      state->wake_all();
    }

    const std::int32_t id = *subscription;
    auto read = [feed, id, next] { return feed->events_since(id, next); };
    auto batch = co_await on_pool<JobEventBatch>(*blocking, std::move(read));
    if (!batch) {
      maybe_missed = true;
      co_await clock->sleep_for(config.retry_after);
      continue;
    }
    if (batch->subscription_lost) {
      subscription.reset();
      continue;
    }
    const auto& events = batch->events;
    // The spooler keeps a limited number of events; when it dropped some, anyone may have had one.
    if (std::exchange(maybe_missed, false) || (!events.empty() && events.front().sequence > next)) state->wake_all();
    for (const auto& event : events) {
      if (event.job_id) {
        state->note_printing(*event.job_id, event.printing);
        state->wake_job(*event.job_id);
      }
      next = std::max(next, event.sequence + 1);
    }
    co_await until_next_read(*state, *clock, config);
  }
}

}  // namespace

SpoolerJobWake::SpoolerJobWake(std::shared_ptr<detail::SpoolerEventsState> state, std::int32_t job_id,
                               std::shared_ptr<util::Notify> notify)
    : state_(std::move(state)), job_id_(job_id), notify_(std::move(notify)) {}

SpoolerJobWake::~SpoolerJobWake() {
  if (state_) state_->remove(job_id_, notify_);
}

void SpoolerJobWake::clear() const { notify_->try_take_permit(); }

void SpoolerJobWake::note_state(const printing::JobState& state) const {
  const auto* printing = state.get_if<printing::JobState::Printing>();
  state_->note_printing(job_id_, printing != nullptr,
                        printing ? std::optional<detail::Impressions>(printing->impressions) : std::nullopt);
}

boost::asio::awaitable<void> SpoolerJobWake::changed() const { return notify_->wait_ready(util::cancel_quietly); }

SpoolerEvents::SpoolerEvents(boost::asio::any_io_executor executor, std::shared_ptr<printing::JobEventFeed> feed,
                             std::shared_ptr<util::Clock> clock, std::shared_ptr<util::BlockingPool> blocking,
                             SpoolerEventsConfig config)
    : state_(std::make_shared<detail::SpoolerEventsState>(clock, config.printing_fast_for)) {
  boost::asio::co_spawn(executor,
                        read_events(state_, std::move(feed), std::move(clock), std::move(blocking), config),
                        boost::asio::detached);
}

SpoolerEvents::~SpoolerEvents() { state_->stop(); }

SpoolerJobWake SpoolerEvents::wake_for(std::int32_t spooler_job_id) {
  auto notify = std::make_shared<util::Notify>();
  state_->add(spooler_job_id, notify);
  return SpoolerJobWake(state_, spooler_job_id, std::move(notify));
}

std::size_t SpoolerEvents::subscriptions() const { return state_->subscriptions.load(); }

}  // namespace kelvra_core::engine
