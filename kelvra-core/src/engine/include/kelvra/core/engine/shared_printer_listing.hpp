#pragma once
// One spooler listing for every engine of the agent that asks at the same moment: each engine
// still compares and reports on its own, but the spooler is asked once.
//
// Guarantees:
// - list(asked_at) answers with a listing that started at or after `asked_at`, never an older
//   one: it takes the last finished listing or joins the running one when that started late
//   enough; otherwise it waits for the next listing.
// - At most one listing runs (on the blocking pool) and at most one more is queued behind it;
//   every request that cannot use the running one joins the queued one, which starts when the
//   running one ends.
// - A listing that cannot start (no pool thread) or throws answers with an error.
// - Thread-safe; callers resume on their own executor.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kelvra/core/printing/print_backend.hpp"
#include "kelvra/core/util/async/blocking_pool.hpp"
#include "kelvra/core/util/async/clock.hpp"
#include "kelvra/core/util/async/watch.hpp"

namespace kelvra_core::engine {

class SharedPrinterListing : public std::enable_shared_from_this<SharedPrinterListing> {
 public:
  using Listed = printing::PrintResult<std::vector<printing::Printer>>;

  SharedPrinterListing(std::shared_ptr<printing::PrintBackend> backend, std::shared_ptr<util::BlockingPool> blocking,
                       std::shared_ptr<util::Clock> clock);

  // The printers of a listing that started at or after `asked_at` (see above).
  boost::asio::awaitable<Listed> list(util::Clock::time_point asked_at);

 private:
  struct Round;
  static boost::asio::awaitable<void> run_rounds(std::shared_ptr<SharedPrinterListing> self,
                                                 std::shared_ptr<Round> round);
  std::shared_ptr<Round> new_round();

  const std::shared_ptr<printing::PrintBackend> backend_;
  const std::shared_ptr<util::BlockingPool> blocking_;
  const std::shared_ptr<util::Clock> clock_;

  std::mutex mutex_;
  std::shared_ptr<Round> running_;
  std::shared_ptr<Round> queued_;
  std::shared_ptr<Round> last_;  // the last finished one
};

}  // namespace kelvra_core::engine
