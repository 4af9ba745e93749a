#pragma once
// The records that cross the PrintBackend interface: printers as the spooler reports them,
// what to print, and the spooler's view of a submitted job. Plain values, freely copied.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kelvra/core/util/one_of.hpp"

namespace kelvra_core::printing {

enum class PrinterState : std::uint8_t { Idle = 0, Printing = 1, Stopped = 2, Offline = 3, Unknown = 4 };

// "idle", "printing", "stopped", "offline" or "unknown": the form in the printer report
// and the window state.
std::string_view printer_state_to_json(PrinterState state);

enum class AlertSeverity : std::uint8_t { Error, Warning };

// "error" or "warning".
std::string_view alert_severity_to_json(AlertSeverity severity);

// One current problem of a queue. Codes produced here: "paused", "offline", "paper_jam",
// "paper_out", "door_open", "toner_low", "toner_empty", "supply_low", "supply_empty",
// "output_full" and the catch-all "error".
struct PrinterAlert {
  std::string code;
  AlertSeverity severity = AlertSeverity::Error;
  friend bool operator==(const PrinterAlert&, const PrinterAlert&) = default;
};

// One consumable with a known level.
struct Supply {
  std::string name;                  // the marker name, else "Sarf {n}" (1-based)
  std::string kind;                  // "ink", "toner" or "other"
  std::optional<std::string> color;  // only a text beginning with "#"
  std::uint8_t level = 0;            // percent, 0..100
  friend bool operator==(const Supply&, const Supply&) = default;
};

struct PrinterCapabilities {
  std::optional<bool> color;   // absent = unknown
  std::optional<bool> duplex;  // absent = unknown
  std::vector<std::string> papers;  // at most 40, in the spooler's order
  std::optional<std::uint32_t> max_copies;
  friend bool operator==(const PrinterCapabilities&, const PrinterCapabilities&) = default;
};

// One print queue of the spooler.
struct Printer {
  std::string name;  // the queue's system name; every other operation addresses it by this
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> driver_name;
  bool is_default = false;
  PrinterCapabilities capabilities;
  PrinterState state = PrinterState::Unknown;
  std::vector<PrinterAlert> alerts;  // never two with the same code
  std::optional<std::vector<Supply>> supplies;  // absent rather than empty
  friend bool operator==(const Printer&, const Printer&) = default;
};

enum class ColorMode : std::uint8_t { Color, Monochrome, PrinterDefault };
enum class Sides : std::uint8_t { OneSided, TwoSidedLongEdge, TwoSidedShortEdge };

struct Paper {
  std::optional<std::string> name;
  double width_mm = 0;
  double height_mm = 0;
  friend bool operator==(const Paper&, const Paper&) = default;
};

// What submit_job prints.
struct PrintRequest {
  std::string printer;          // the queue's system name
  std::filesystem::path path;   // the PDF in the account's temporary print folder
  std::string title;            // shown by the spooler
  std::uint32_t copies = 1;     // 1..999 (the builder clamps)
  ColorMode color = ColorMode::PrinterDefault;
  std::optional<Sides> sides;   // absent = the queue's default
  std::optional<Paper> paper;   // absent = the queue's default
  // Marks the spooler job of this hand-over (an attribute of its own), so that a job left by
  // a hand-over that failed half-way can be found again. Letters and digits only.
  std::optional<std::string> handover_tag;
};

// What the spooler holds of one tagged hand-over.
struct HandedOverJob {
  std::string id;        // the spooler's job id
  bool complete = false;  // every document of the hand-over arrived, or it completed: it prints (or printed)
  friend bool operator==(const HandedOverJob&, const HandedOverJob&) = default;
};

// The spooler's view of one submitted job.
//   JobState s = JobState::Printing{3, std::nullopt};
//   if (auto* p = s.get_if<JobState::Printing>()) ... ;  or std::visit(..., s.value)
struct JobStateCases {
  // Queued, held or otherwise not yet printing.
  struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  // Being processed. `impressions`: completed so far (absent when the spooler gives none or
  // a negative one); `total`: never filled by the CUPS back end.
  struct Printing {
    std::optional<std::uint32_t> impressions;
    std::optional<std::uint32_t> total;
    friend bool operator==(const Printing&, const Printing&) = default;
  };
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  // Stopped by the spooler or printer; the job's state reasons joined with "," (may be empty).
  struct Aborted {
    std::string reasons;
    friend bool operator==(const Aborted&, const Aborted&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  // Unknown to the spooler (any more), or its state could not be read.
  struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
};

struct JobState : JobStateCases,
    util::OneOf<JobStateCases::Pending, JobStateCases::Printing, JobStateCases::Completed,
                JobStateCases::Aborted, JobStateCases::Cancelled, JobStateCases::NotFound> {
  using OneOf::OneOf;
  JobState() : OneOf(NotFound{}) {}
};

// A short readable form for logs and test output, e.g. "Printing(3/-)", "Aborted(a,b)".
std::string describe(const JobState& state);

}  // namespace kelvra_core::printing
