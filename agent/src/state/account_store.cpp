/*
 * Keeps the list of paired accounts in accounts.json under the data folder, and each device token
 * in the Secret Service or in a token file per computer. Reading falls back from accounts.json to
 * an older single-record device.json, which is moved into the list and removed once the list is
 * saved. A list that cannot be parsed is first set aside under a time-stamped name. Functions
 * ending in _locked expect the caller to hold the store lock, and their plain counterparts take it
 * themselves. A token's origin is recorded per computer so that errors can say where it came from.
 */
#include "kelvra/agent/state/account_store.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "kelvra/core/util/log.hpp"
#include "kelvra/core/util/read_file.hpp"
#include "kelvra/core/util/sanitize_id.hpp"
#include "kelvra/core/util/text.hpp"
#include "kelvra/core/util/write_atomic.hpp"
#include "log_target.hpp"

namespace kelvra_agent::state {

namespace fs = std::filesystem;
namespace json = kelvra_core::util::json;
namespace util = kelvra_core::util;
namespace log = kelvra_core::util::log;

namespace {

fs::path accounts_path(const fs::path& data_dir) { return data_dir / "accounts.json"; }

// A token file's text with white space removed at both ends; nothing when the file cannot be
// read as UTF-8 text.
std::optional<std::string> read_token_text(const fs::path& path) {
  auto bytes = util::read_file(path);
  // A missing file and bytes that are not valid UTF-8 both give nothing, so callers cannot tell
  // the two apart.
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(util::trim(*bytes));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// The device token is never among the written fields, and a missing account_email is written as
// null.
std::string accounts_json_text(const std::vector<Registration>& accounts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Registration& a : accounts) {
    nlohmann::ordered_json realtime = nlohmann::ordered_json::object();
    realtime["url"] = a.realtime.url;
    realtime["key"] = a.realtime.key;
    realtime["topic"] = a.realtime.topic;
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["computer_id"] = a.computer_id;
    record["computer_name"] = a.computer_name;
    record["realtime"] = std::move(realtime);
    record["account_email"] = a.account_email ? nlohmann::ordered_json(*a.account_email) : nullptr;
    list.push_back(std::move(record));
  }
  // The replace handler turns invalid UTF-8 in any string into the replacement character instead
  // of throwing while dumping.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

json::Decoded<std::vector<Registration>> parse_accounts_json(std::string_view text) {
  return json::decode_text<std::vector<Registration>>(text);
}

std::error_code save_accounts(const fs::path& data_dir, const std::vector<Registration>& accounts) {
  return util::write_atomic(accounts_path(data_dir), accounts_json_text(accounts));
}

namespace {

// The stored list, or the error of a file that exists but cannot be read. A missing or
// damaged file falls back to device.json and then to nothing, as at start-up.
util::Result<std::vector<Registration>, std::error_code> load_for_change(const fs::path& data_dir) {
  auto bytes = util::read_file(accounts_path(data_dir));
  // Only a read error other than a missing file stops the change; load_accounts then reads the
  // file again, and sets it aside if it is damaged.
  if (!bytes && bytes.error() != std::errc::no_such_file_or_directory) return util::Err(bytes.error());
  return load_accounts(data_dir);
}

}  // namespace

std::optional<fs::path> set_aside_damaged_list(const fs::path& data_dir, std::string_view why) {
  const fs::path path = accounts_path(data_dir);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  // The stamp is UTC, year first, with a trailing Z, so names of this form sort by time.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // The first free name of accounts.damaged-<time>[-n].json: link() never replaces a file.
  for (int n = 1; n < 100; ++n) {
    // The first try has no suffix, and a second damaged list in the same second becomes
    // ...-2.json; once 99 names are taken, nothing is kept aside and nothing is returned.
    const fs::path kept =
        data_dir / ("accounts.damaged-" + std::string(stamp) + (n == 1 ? "" : "-" + std::to_string(n)) + ".json");
    // After the hard link the damaged file has two names, and removing the old one leaves only the
    // kept name.
    if (::link(path.c_str(), kept.c_str()) == 0) {
      remove_quietly(path);
    } else if (errno == EEXIST) {
      continue;
    } else {
      // A file system without hard links: the free name is taken by a rename.
      std::error_code ec;
      // Checked before the rename, because a rename would replace a file already at that name.
      if (fs::exists(kept, ec)) continue;
      fs::rename(path, kept, ec);
      if (ec) {
        log::error(kTarget, "accounts.json could not be read ({}) nor kept aside as {}: {}", why, kept.string(),
                   ec.message());
        return std::nullopt;
      }
    }
    log::error(kTarget, "accounts.json could not be read ({}); it is kept as {}", why, kept.string());
    return kept;
  }
  return std::nullopt;
}

std::vector<Registration> load_accounts(const fs::path& data_dir, std::optional<fs::path>* kept_aside) {
  auto bytes = util::read_file(accounts_path(data_dir));
  if (bytes) {
    auto list = parse_accounts_json(*bytes);
    if (list) return std::move(list).value();
    // Kept under a name of its own before anything can write a new list over it.
    auto kept = set_aside_damaged_list(data_dir, list.error().message);
    // The kept path reaches the caller only when it asked for it; the log line is written either
    // way.
    if (kept_aside) *kept_aside = std::move(kept);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    log::warn(kTarget, "accounts.json: {}", bytes.error().message());
  }

  const fs::path device_json = data_dir / "device.json";
  auto old = util::read_file(device_json);
  // A damaged accounts.json also reaches this point, so device.json is still tried after the list
  // has been set aside.
  if (!old) return {};
  auto record = json::decode_text<Registration>(*old);
  if (!record) {
    log::warn(kTarget, "device.json unreadable: {}", record.error().message);
    return {};
  }
  std::vector<Registration> list{std::move(record).value()};
  // save_accounts returns an error_code, so the negation is true on success: device.json is
  // removed only once the list is written, and otherwise stays to be migrated again.
  if (!save_accounts(data_dir, list)) {
    remove_quietly(device_json);
  }
  return list;
}

std::error_code update_account_locked(const fs::path& data_dir, const Registration& account) {
  // The list is read fresh from the file; an account not listed leaves the file untouched and
  // returns no error.
  std::vector<Registration> list = load_accounts(data_dir);
  for (Registration& r : list) {
    if (r.computer_id == account.computer_id) {
      r = account;
      return save_accounts(data_dir, list);
    }
  }
  return {};
}

std::error_code update_account(AccountStore& store, const Registration& account) {
  std::lock_guard lock(store.lock);
  return update_account_locked(store.data_dir, account);
}

void remove_account_locked(AccountStore& store, std::string_view computer_id) {
  // The keychain item is removed only when the store uses the keychain; that result and a failed
  // file removal are both ignored.
  if (store.use_keychain && store.secrets) (void)store.secrets->remove(computer_id);
  remove_quietly(device_token_path(store.data_dir, computer_id));

  auto loaded = load_for_change(store.data_dir);
  if (!loaded) {
    log::warn(kTarget, "accounts.json left as it is: {}", loaded.error().message());
    return;
  }
  std::vector<Registration> list = std::move(loaded).value();
  // A list that is already empty, or empty after the erase, removes accounts.json and the older
  // shared .device_token instead of writing an empty list.
  if (!list.empty()) {
    std::erase_if(list, [&](const Registration& r) { return r.computer_id == computer_id; });
    if (!list.empty()) {
      (void)save_accounts(store.data_dir, list);
      return;
    }
  }
  remove_quietly(accounts_path(store.data_dir));
  remove_quietly(store.data_dir / ".device_token");
}

void remove_account(AccountStore& store, std::string_view computer_id) {
  std::lock_guard lock(store.lock);
  remove_account_locked(store, computer_id);
}

fs::path device_token_path(const fs::path& data_dir, std::string_view computer_id) {
  // The id goes through sanitize_id before it becomes part of the file name.
  return data_dir / (".device_token-" + util::sanitize_id(computer_id));
}

void note_token_origin(AccountStore& store, std::string_view computer_id, std::string origin) {
  std::lock_guard lock(store.origins_mutex);
  store.token_origins.insert_or_assign(std::string(computer_id), std::move(origin));
}

std::string token_origin(AccountStore& store, std::string_view computer_id) {
  std::lock_guard lock(store.origins_mutex);
  auto it = store.token_origins.find(computer_id);
  // A computer with no recorded origin is reported as having its token from the pairing answer.
  return it == store.token_origins.end() ? std::string("the pairing answer") : it->second;
}

std::string secret_item_origin(std::string_view computer_id) {
  return "the Secret Service item " + std::string(kSecretService) + " / " + std::string(computer_id);
}

std::vector<Registration> load_accounts_with_tokens(AccountStore& store) {
  std::lock_guard lock(store.lock);
  std::vector<Registration> list = load_accounts(store.data_dir, &store.damaged_list_kept_as);
  // The shared .device_token belonged to the one account of an older single-account store, so it
  // is tried only when exactly one account is listed.
  const bool single = list.size() == 1;
  for (Registration& r : list) {
    std::optional<std::string> token;
    // The Secret Service is read whenever it is present, even with use_keychain off, so a token
    // stored there earlier is still found before any file.
    if (store.secrets) {
      auto secret = store.secrets->read(r.computer_id);
      if (secret) {
        token = std::move(secret).value();
        note_token_origin(store, r.computer_id, secret_item_origin(r.computer_id));
      }
    }
    if (!token) {
      const fs::path own = device_token_path(store.data_dir, r.computer_id);
      if (auto file = read_token_text(own)) {
        // An empty token file is not passed over for the older .device_token.
        token = std::move(*file);
        note_token_origin(store, r.computer_id, token->empty() ? own.string() + " is empty" : own.string());
      } else if (single && (token = read_token_text(store.data_dir / ".device_token")) && !token->empty()) {
        note_token_origin(store, r.computer_id, (store.data_dir / ".device_token").string());
      } else {
        token.reset();
        note_token_origin(
            store, r.computer_id,
            own.string() + " is missing, unreadable or not UTF-8 text, and no Secret Service item holds it");
      }
    }
    // An account without a usable token is still listed, so its user sees what to do; its
    // engine ends at once and says so.
    r.device_token = token.value_or(std::string());
  }
  return list;
}

}  // namespace kelvra_agent::state
