#pragma once
// How a job task's road ends: done (whatever the job's final status), or an error text that
// becomes the engine's last error.
#include <string>

#include "kelvra/core/util/result.hpp"

namespace kelvra_core::engine {

using JobOutcome = util::Result<util::Unit, std::string>;

}  // namespace kelvra_core::engine
