#pragma once
// How an account leaves (revocation, unpair) and how a newer release is announced.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvra/agent/state/app_handle.hpp"
#include "kelvra/agent/state/shared.hpp"
#include "kelvra/core/api/pairing_records.hpp"

namespace kelvra_agent::state {

inline constexpr std::string_view kNotificationTitle = "Kelvra";

// Removes the entry of this engine run (only that generation) and, unless a newer pairing of
// the computer exists, its stored record and token; sets the notice, notifies, shows the
// window and publishes.
void handle_account_revoked(const std::shared_ptr<Shared>& shared, AppHandle& app, std::string_view computer_id,
                            std::uint64_t generation);

// Sets the offer and the tray's "update" item; announces each new version once.
void set_available_update(Shared& shared, AppHandle& app, std::optional<kelvra_core::api::Release> release);

// Every six hours: the first account's session, then its latest release.
boost::asio::awaitable<void> release_check_loop(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app);

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};
std::optional<SemVer> parse_release_version(std::string_view text);
// Orders two versions: pre-release by SemVer precedence, then build metadata.
int compare_versions(const SemVer& a, const SemVer& b);
bool is_newer_release(std::string_view version);

// The window command "unpair": tells the service (answer ignored), stops the engine and
// removes the account.
boost::asio::awaitable<void> unpair(std::shared_ptr<AppHandle> app, std::string computer_id);

}  // namespace kelvra_agent::state
