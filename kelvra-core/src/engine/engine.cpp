#include "kelvra/core/engine/engine.hpp"

namespace kelvra_core::engine {

printing::PrintResult<std::vector<printing::Printer>> list_printers_blocking(printing::PrintBackend& backend) {
  return backend.list_printers();
}

boost::asio::awaitable<PrinterListing> start_local_printers_listing(Engine& engine) {
  // (The job is a named local: GCC 12 mishandles lambda temporaries inside co_await.)
  auto job = [backend = engine.backend] { return list_printers_blocking(*backend); };
  co_return co_await engine.blocking->start(std::move(job));
}

boost::asio::awaitable<std::vector<printing::Printer>> local_printers_of(PrinterListing listing) {
  // The backend logs its own fallbacks; a failure here is just an empty list.
  try {
    auto listed = co_await listing.result();
    if (listed.ok()) co_return std::move(listed).value();
  } catch (...) {
    // The listing task itself failed: treated like a failed listing.
  }
  co_return std::vector<printing::Printer>{};
}

boost::asio::awaitable<std::vector<printing::Printer>> list_local_printers(Engine& engine) {
  PrinterListing listing = co_await start_local_printers_listing(engine);
  co_return co_await local_printers_of(std::move(listing));
}

}  // namespace kelvra_core::engine
