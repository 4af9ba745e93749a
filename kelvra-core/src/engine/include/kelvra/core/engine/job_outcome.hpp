#pragma once
// How a job task's road ends: done (whatever the job's final status), or a failure whose text
// becomes the engine's last error.
#include <string>
#include <utility>

#include "kelvra/core/util/result.hpp"

namespace kelvra_core::engine {

// The shown text may hold the service error's display text, which is Turkish ("bağlantı
// hatası: ..."); the log is English throughout, so the failure carries its own log line.
struct JobFailure {
  JobFailure(std::string text) : shown(text), logged(std::move(text)) {}
  JobFailure(std::string shown_text, std::string logged_text)
      : shown(std::move(shown_text)), logged(std::move(logged_text)) {}
  std::string shown;   // the engine's last error
  std::string logged;  // after "job {id}: " in the log
};

using JobOutcome = util::Result<util::Unit, JobFailure>;

}  // namespace kelvra_core::engine
