// One spooler listing for the engines that ask at the same moment, never one older than the
// request: a fake backend counts the listings, and holds them where a test needs one running.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvra/core/engine/shared_printer_listing.hpp"
#include "fake_print_backend.hpp"
#include "virtual_runtime.hpp"

namespace kelvra_core::engine::testing {
namespace {

using namespace std::chrono_literals;

struct ListingFixture {
  util::VirtualRuntime rt;
  std::shared_ptr<FakePrintBackend> backend = std::make_shared<FakePrintBackend>();
  std::shared_ptr<util::BlockingPool> pool = std::make_shared<util::BlockingPool>(2);
  std::shared_ptr<SharedPrinterListing> listing = std::make_shared<SharedPrinterListing>(backend, pool, rt.clock());

  ListingFixture() { rt.set_held_blocking_jobs([this] { return backend->held_listings(); }); }
  ~ListingFixture() {
    backend->release_listings();
    rt.poll();
  }

  // Asks now, as an engine does; the answer's first printer name lands in `out` ("" for none,
  // "error" for a failed listing).
  void ask(std::optional<std::string>& out) {
    auto task = [](std::shared_ptr<SharedPrinterListing> l, util::Clock::time_point at,
                   std::optional<std::string>& out) -> boost::asio::awaitable<void> {
      auto listed = co_await l->list(at);
      if (!listed.ok()) {
        out = "error";
      } else {
        out = listed.value().empty() ? std::string() : listed.value()[0].name;
      }
    };
    rt.spawn(task(listing, rt.clock()->now(), out));
    rt.poll();
  }
};

printing::PrintResult<std::vector<printing::Printer>> printers_named(const std::string& name) {
  return std::vector<printing::Printer>{make_printer(name)};
}

TEST(SharedPrinterListing, RequestsOfOneMomentShareOneListing) {
  ListingFixture f;
  f.backend->script_listings({printers_named("First"), printers_named("Second")});
  f.backend->hold_listings();
  std::optional<std::string> a, b;
  f.ask(a);
  f.ask(b);  // the same moment: joins the running listing
  f.backend->release_listings();
  f.rt.poll();
  EXPECT_EQ(a, "First");
  EXPECT_EQ(b, "First");
  EXPECT_EQ(f.backend->list_calls(), 1);

  // A finished listing still serves a request of the moment it started at.
  std::optional<std::string> c;
  f.ask(c);
  EXPECT_EQ(c, "First");
  EXPECT_EQ(f.backend->list_calls(), 1);
}

TEST(SharedPrinterListing, ALaterRequestNeverGetsAnOlderListing) {
  ListingFixture f;
  f.backend->script_listings({printers_named("Old"), printers_named("New"), printers_named("Newer")});
  f.backend->hold_listings();
  std::optional<std::string> first, later, same_later;
  f.ask(first);
  f.rt.run_for(1s);
  f.ask(later);       // the running listing started before it: it waits for the next one
  f.ask(same_later);  // joins that queued one rather than starting a third
  EXPECT_EQ(f.backend->list_calls(), 1);  // only one runs at a time
  f.backend->release_listings();
  f.rt.poll();
  EXPECT_EQ(first, "Old");
  EXPECT_EQ(later, "New");
  EXPECT_EQ(same_later, "New");
  EXPECT_EQ(f.backend->list_calls(), 2);

  // Once time has moved on, a finished listing is too old: a fresh one.
  f.rt.run_for(1s);
  std::optional<std::string> next;
  f.ask(next);
  EXPECT_EQ(next, "Newer");
  EXPECT_EQ(f.backend->list_calls(), 3);
}

TEST(SharedPrinterListing, AFailedListingAnswersEveryoneWithItsError) {
  ListingFixture f;
  f.backend->fail_listing("lpstat failed");
  std::optional<std::string> a;
  f.ask(a);
  EXPECT_EQ(a, "error");
}

}  // namespace
}  // namespace kelvra_core::engine::testing
