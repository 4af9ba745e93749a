#pragma once
// The window state: one snapshot of Shared that the page renders and the tray follows.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/agent/state/shared.hpp"
#include "kelvra/core/api/pairing_records.hpp"

namespace kelvra_agent::state {

inline constexpr std::string_view kAgentVersion = "0.2.3";

struct UiAccount {
  std::string computer_id;
  std::string computer_name;
  std::optional<std::string> email;
  bool connected = false;
  std::optional<std::string> last_error;
  std::vector<std::string> members;
  bool needs_action = false;  // nothing retries: `last_error` says what the user has to do
};

struct UiPrinter {
  std::string name;
  std::optional<std::string> model;
  std::string state;  // "idle", "printing", "stopped", "offline" or "unknown"
  std::vector<std::string> alerts;
  bool has_error = false;
};

struct UiJob {
  std::string id;
  std::optional<std::string> title;
  std::string printer;
  std::string phase;
};

struct UiReverse {
  std::string code;
  std::string qr_svg;
  std::string expires_at;
};

struct UiState {
  bool configured = false;
  bool paired = false;
  std::vector<UiAccount> accounts;
  std::string lang;
  bool connected = false;
  std::vector<UiPrinter> printers;
  std::vector<UiJob> active_jobs;
  std::optional<std::string> last_error;
  std::optional<std::string> notice;
  std::optional<UiReverse> reverse;
  bool autostart = false;
  std::optional<kelvra_core::api::Release> update;
  std::string version{kAgentVersion};
};

// The two built-in tray pictures (44 x 44 RGBA PNG).
std::string_view tray_picture_normal();
std::string_view tray_picture_alert();

bool backend_configured(const kelvra_core::api::BackendConfig& config);

// Snapshot under `view` (the login-item query included). `lang` is ui_language().
UiState build_ui_state(Shared& shared, AppHandle& app);
TrayLook tray_look(const UiState& state);

// Compact JSON, keys in declaration order, the poll secret never written.
std::string serialize_ui_state(const UiState& state);

// Rebuilds the snapshot, posts the tray's new look to the main thread (no lock held, no waiting;
// the latest look wins) and emits "state".
void publish_state(AppHandle& app, Shared& shared);

}  // namespace kelvra_agent::state
