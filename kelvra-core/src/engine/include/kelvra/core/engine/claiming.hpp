#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kelvra_core::engine {

class Engine;

// Claims jobs from the service while fewer than max_concurrent_jobs job tasks run, starting a
// job task for each. Stops at the first answer without a job or with an error; a revocation
// also wakes revoke_notify. Runs only in the engine loop's task.
boost::asio::awaitable<void> claim_jobs(std::shared_ptr<Engine> engine);

}  // namespace kelvra_core::engine
