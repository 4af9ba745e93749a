/*
 * Compares release versions by semantic-version rules and handles the ways an account leaves this
 * computer or a release is offered: a revocation reported for one engine run, a user-driven
 * unpair, and a six-hourly check for a newer release. Each change edits `view` under view_mutex
 * and then publishes a fresh snapshot. Stored records are dropped under the account store lock,
 * taken before view_mutex, and only when no other run of the same computer is still listed. Runs
 * are told apart by computer_id plus generation, so a pairing made while a removal is under way
 * keeps its entry, record and token.
 */
#include "kelvra/agent/state/notices.hpp"

#include "kelvra/core/util/text.hpp"
#include <utility>

#include "kelvra/agent/state/texts.hpp"
#include "kelvra/agent/state/ui_state.hpp"
#include "kelvra/core/util/read_file.hpp"
#include "kelvra/core/util/write_atomic.hpp"

namespace kelvra_agent::state {

namespace api = kelvra_core::api;
namespace engine = kelvra_core::engine;
namespace util = kelvra_core::util;

namespace {

// Callers erase the departing entry first, so any entry still carrying this id belongs to another
// run.
bool has_other_run(const ViewState& view, std::string_view computer_id) {
  for (const AccountEntry& e : view.accounts) {
    if (e.computer_id == computer_id) return true;
  }
  return false;
}

// Removes the stored record and token unless another run of the computer is listed (a newer
// pairing whose record and token they are now). Store lock, then view.
void forget_unless_paired_again(Shared& shared, std::string_view computer_id) {
  // The view lock is held only for the check and released before remove_account_locked, so the
  // view is never held during the store work.
  std::lock_guard store_lock(shared.account_store.lock);
  {
    std::lock_guard view_lock(shared.view_mutex);
    if (has_other_run(shared.view, computer_id)) return;
  }
  remove_account_locked(shared.account_store, computer_id);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are refused ("07" fails, "0" passes), and so is any value above UINT64_MAX.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Overflow guard for v * 10 + d: with v = 1844674407370955161 and d = 6, (UINT64_MAX - 6) / 10
    // = 1844674407370955160 < v, so it fails; with d = 5 it passes and gives exactly UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Splits on dots, and an empty part fails (a leading, trailing or doubled dot, or an empty text).
// Numeric pre-release parts may not have leading zeros, while build parts may.
std::optional<std::vector<std::string>> split_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> parts;
  for (;;) {
    const auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (!identifier_chars(part)) return std::nullopt;
    if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// Numeric identifiers by value, then the longer (more leading zeros) later.
int compare_numeric(const std::string& a, const std::string& b) {
  // Compares with leading zeros stripped: a shorter digit run is smaller ("9" < "10"), and equal
  // values fall back to total length ("7" < "007").
  const auto ta = a.find_first_not_of('0'), tb = b.find_first_not_of('0');
  std::string_view va = ta == std::string::npos ? "" : std::string_view(a).substr(ta);
  std::string_view vb = tb == std::string::npos ? "" : std::string_view(b).substr(tb);
  if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
  if (int c = va.compare(vb)) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c = 0;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      // A numeric identifier ranks below an alphanumeric one.
      c = na ? -1 : 1;
    } else {
      // Non-numeric identifiers compare byte by byte, in ASCII order.
      const int r = a[i].compare(b[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c) return c;
  }
  // When every shared identifier matches, the longer list is later: ["alpha"] < ["alpha", "1"].
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::optional<SemVer> parse_release_version(std::string_view text) {
  // Surrounding space and any number of leading 'v' or 'V' are dropped.
  std::string_view s = util::trim(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  SemVer v;
  // The build is cut off at '+' first, and the pre-release at the first '-' of what remains;
  // identifiers may contain '-', so "1.0.0-rc-1" gives the pre-release ["rc-1"].
  const auto plus = s.find('+');
  if (plus != std::string_view::npos) {
    auto build = split_identifiers(s.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    s = s.substr(0, plus);
  }
  const auto dash = s.find('-');
  if (dash != std::string_view::npos) {
    auto pre = split_identifiers(s.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    s = s.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(s.substr(0, dot));
    if (!n) return std::nullopt;
    *fields[i] = *n;
    if (i < 2) s.remove_prefix(dot + 1);
  }
  return v;
}

// A version without a pre-release ranks above the same numbers with one (1.0.0-rc.1 < 1.0.0);
// build identifiers are compared last, with no build ranking first (1.0.0 < 1.0.0+1).
int compare_versions(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

// False when either text fails to parse, so a version the service sends that cannot be read is
// never offered.
bool is_newer_release(std::string_view version) {
  auto release = parse_release_version(version);
  auto own = parse_release_version(kAgentVersion);
  return release && own && compare_versions(*release, *own) > 0;
}

void handle_account_revoked(const std::shared_ptr<Shared>& shared, AppHandle& app, std::string_view computer_id,
                            std::uint64_t generation) {
  std::optional<AccountEntry> removed;
  bool others_remain = false;
  {
    std::lock_guard lock(shared->view_mutex);
    auto& accounts = shared->view.accounts;
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
      // Only the entry with both this id and this generation is taken; a revocation for an earlier
      // run finds nothing and returns with no notice.
      if (it->computer_id == computer_id && it->generation == generation) {
        removed.emplace(std::move(*it));
        accounts.erase(it);
        break;
      }
    }
    if (!removed) return;
    // Decides the wording: with other accounts left, the notice names the removed account instead
    // of saying the whole computer was removed.
    others_remain = !accounts.empty();
  }

  // Runs after the view lock is released, because forget_unless_paired_again takes the store lock
  // before the view lock.
  forget_unless_paired_again(*shared, computer_id);

  std::string long_text, short_text;
  if (others_remain) {
    // The e-mail when it is present and non-empty, otherwise the computer name.
    const std::string& label = removed->account_email && !removed->account_email->empty() ? *removed->account_email
                                                                                          : removed->computer_name;
    long_text = tr_args("{account} hesabı bu bilgisayardan kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.",
                        {{"account", isolated(label)}});
    short_text = tr_args("{account} hesabı bu bilgisayardan kaldırıldı.", {{"account", isolated(label)}});
  } else {
    long_text = tr("Bu bilgisayar Kelvra hesabından kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.");
    short_text = tr("Bu bilgisayar Kelvra hesabından kaldırıldı.");
  }
  {
    std::lock_guard lock(shared->view_mutex);
    // The long text stays in the window as the notice; the desktop notification gets the short
    // one.
    shared->view.notice = std::move(long_text);
  }
  app.notifier().show(kNotificationTitle, short_text);
  app.show_window();
  publish_state(app, *shared);
}

void set_available_update(Shared& shared, AppHandle& app, std::optional<api::Release> release) {
  {
    std::lock_guard lock(shared.view_mutex);
    // An empty `release` clears any earlier offer.
    shared.view.update = release;
  }
  TrayHandles tray;
  {
    std::lock_guard lock(shared.tray_mutex);
    // The handles are copied under tray_mutex, and the main-thread task works on that copy without
    // any lock.
    if (shared.tray) tray = *shared.tray;
  }
  if (tray) {
    const bool offered = release.has_value();
    std::string text = offered ? tr_args("Yeni sürüm hazır ({version}) – İndir", {{"version", release->version}})
                               : tr_args("Sürüm {version}", {{"version", kAgentVersion}});
    app.run_on_main_thread([tray, offered, text = std::move(text)] {
      tray->set_item_enabled("update", offered);
      tray->set_item_text("update", text);
    });
  }
  // With no release there is nothing to announce.
  if (!release) return;

  // Two engines starting together must not both announce the same version.
  std::lock_guard lock(shared.notified_version_mutex);
  // The file keeps the last announced version, so an unchanged version stays silent across
  // restarts.
  const auto path = shared.data_dir / "notified_version";
  auto notified = util::read_file(path);
  if (notified && *notified == release->version) return;
  app.notifier().show(kNotificationTitle, tr("Kelvra Agent'ın yeni sürümü hazır."));
  // A failed write only means the version is announced again next time.
  (void)util::write_atomic(path, release->version);
}

boost::asio::awaitable<void> release_check_loop(std::shared_ptr<Shared> shared, std::shared_ptr<AppHandle> app) {
  for (;;) {
    // The first check comes only after the first 21600 s (six hours) of sleep, not at start.
    co_await shared->services.clock->sleep_for(std::chrono::seconds(21600));
    std::optional<std::string> token;
    {
      std::lock_guard lock(shared->view_mutex);
      if (!shared->view.accounts.empty()) token = shared->view.accounts.front().device_token;
    }
    // With no paired account this round is skipped.
    if (!token) continue;
    auto service = shared->services.connect(shared->backend_config, std::move(*token));
    auto session = co_await service->fetch_session();
    // A failed session fetch waits for the next round.
    if (!session) continue;
    std::optional<api::Release> offer;
    const auto& latest = session.value().latest_release;
    // `offer` stays empty when no release is given or it is not newer than kAgentVersion, which
    // clears an earlier offer.
    if (latest && is_newer_release(latest->version)) offer = latest;
    auto offer_it = [shared, app, offer = std::move(offer)]() mutable {
      set_available_update(*shared, *app, std::move(offer));
    };
    // Runs on the blocking pool because set_available_update reads and writes the notified_version
    // file.
    co_await shared->services.blocking->run(std::move(offer_it));
    publish_state(*app, *shared);
  }
}

boost::asio::awaitable<void> unpair(std::shared_ptr<AppHandle> app, std::string computer_id) {
  std::shared_ptr<Shared> shared = shared_state(*app);
  std::string token;
  util::Sender<engine::EngineCommand> commands;
  std::uint64_t generation = 0;
  bool found = false;
  {
    std::lock_guard lock(shared->view_mutex);
    // Takes the token, command sender and generation of the first entry with this id; later steps
    // act on that run only.
    for (const AccountEntry& e : shared->view.accounts) {
      if (e.computer_id == computer_id) {
        token = e.device_token;
        commands = e.command_tx;
        generation = e.generation;
        found = true;
        break;
      }
    }
  }
  // An unknown id changes nothing but still refreshes the window.
  if (!found) {
    publish_state(*app, *shared);
    co_return;
  }
  auto service = shared->services.connect(shared->backend_config, std::move(token));
  (void)co_await service->unpair_computer();  // removed here whatever the service says
  (void)co_await commands.send(engine::EngineCommand::Stop{});

  // On the pool: the keyring and the files may take long, and the store lock may be held by a
  // pairing that waits for the keyring; the runtime thread carries every engine.
  auto forget = [shared, computer_id, generation] {
    // Only the run this removal started with goes; a pairing made meanwhile stays, with its
    // stored record and token.
    std::lock_guard store_lock(shared->account_store.lock);
    bool paired_again = false;
    {
      std::lock_guard view_lock(shared->view_mutex);
      auto& accounts = shared->view.accounts;
      // Only the run this removal started with is erased.
      std::erase_if(accounts, [&](const AccountEntry& e) {
        return e.computer_id == computer_id && e.generation == generation;
      });
      paired_again = has_other_run(shared->view, computer_id);
    }
    if (!paired_again) remove_account_locked(shared->account_store, computer_id);
  };
  co_await shared->services.blocking->run(std::move(forget));
  // Drops this copy of the engine's command sender once the removal is done.
  commands = {};
  publish_state(*app, *shared);
}

}  // namespace kelvra_agent::state
