// Secrets in the Secret Service (GNOME Keyring, KWallet) through libsecret: one item per
// (service, account), like a generic password of the macOS keychain.
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "dbus_thread.hpp"
#include "kelvra/agent/platform/secret_store.hpp"

namespace kelvra_agent::platform {

namespace {

using kelvra_core::util::Err;
using kelvra_core::util::Result;
using kelvra_core::util::Status;
using kelvra_core::util::Unit;

// Items are matched by the two attributes alone, not by the schema name, so that an item
// stored by another tool with the same service and account is found as well.
const SecretSchema* item_schema() {
  static const SecretSchema* schema =
      secret_schema_new("com.dorvanek.kelvra.agent.Secret", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                        SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

// Attribute values travel as D-Bus strings: valid UTF-8 without NUL bytes.
bool valid_attribute(std::string_view value) {
  return g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr);
}

// One asynchronous libsecret call: `start` begins it, `finish` takes its result (or learns
// that the time limit cut it off).
struct SecretCall {
  using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
  using Finish = std::function<void(GAsyncResult*, bool timed_out)>;
  SecretCall(Start s, Finish f, std::chrono::milliseconds l) : start(std::move(s)), finish(std::move(f)), limit(l) {}

  Start start;
  Finish finish;
  std::chrono::milliseconds limit;

  GCancellable* cancellable = nullptr;
  GSource* timer = nullptr;
  bool timed_out = false;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

// libsecret keeps one connection to the service per process and delivers the service's
// signals to the main context it was first used from, so every call runs on the D-Bus thread and
// its caller waits for the call to end. A call the service has not answered within its limit (a
// locked keyring waiting for an unlock prompt that nobody answers) is cancelled, so no caller
// waits longer than that.
void on_call_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<SecretCall*>(data);
  g_source_destroy(call->timer);
  g_source_unref(call->timer);
  call->finish(result, call->timed_out);
  g_object_unref(call->cancellable);
  // The caller owns `call` and may destroy it as soon as it sees `done`.
  std::lock_guard lock(call->mutex);
  call->done = true;
  call->finished.notify_all();
}

void begin_call(SecretCall& call) {
  call.cancellable = g_cancellable_new();
  call.timer = g_timeout_source_new(static_cast<guint>(call.limit.count()));
  g_source_set_callback(call.timer, [](gpointer data) -> gboolean {
    auto* cut_off = static_cast<SecretCall*>(data);
    cut_off->timed_out = true;
    g_cancellable_cancel(cut_off->cancellable);
    return G_SOURCE_REMOVE;
  }, &call, nullptr);
  g_source_attach(call.timer, DbusThread::instance().context());
  call.start(call.cancellable, &on_call_done, &call);
}

void run_call(SecretCall& call) {
  DbusThread::instance().post([&call] { begin_call(call); });
  std::unique_lock lock(call.mutex);
  call.finished.wait(lock, [&] { return call.done; });
}

std::string error_text(GError* error, bool timed_out, std::chrono::milliseconds limit) {
  std::string text = timed_out ? "the Secret Service did not answer within " + std::to_string(limit.count()) + " ms"
                               : std::string(error->message);
  g_error_free(error);
  return text;
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string service, std::chrono::milliseconds limit)
      : service_(std::move(service)), limit_(limit) {}

  Result<std::string, std::string> read(std::string_view account) override {
    const std::string name(account);
    if (!valid_attribute(service_) || !valid_attribute(name)) return Err(std::string("invalid account name"));
    Result<std::string, std::string> out = Err(std::string());
    SecretCall call(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
          secret_password_lookup(item_schema(), cancellable, done, data, "service", service_.c_str(), "account",
                                 name.c_str(), nullptr);
        },
        [&](GAsyncResult* result, bool timed_out) {
          GError* error = nullptr;
          SecretValue* value = secret_password_lookup_binary_finish(result, &error);
          if (error != nullptr) {
            out = Err(error_text(error, timed_out, limit_));
          } else if (value == nullptr) {
            out = Err(std::string("no such item"));
          } else {
            gsize size = 0;
            const gchar* bytes = secret_value_get(value, &size);
            out = std::string(bytes, size);
            secret_value_unref(value);
          }
        },
        limit_);
    run_call(call);
    return out;
  }

  Status<std::string> write(std::string_view account, std::string_view secret) override {
    const std::string name(account);
    if (!valid_attribute(service_) || !valid_attribute(name)) return Err(std::string("invalid account name"));
    const std::string label = service_ + " " + name;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    Status<std::string> out = Unit{};
    SecretCall call(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
          secret_password_store_binary(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancellable,
                                       done, data, "service", service_.c_str(), "account", name.c_str(), nullptr);
        },
        [&](GAsyncResult* result, bool timed_out) {
          GError* error = nullptr;
          if (!secret_password_store_finish(result, &error)) out = Err(error_text(error, timed_out, limit_));
        },
        limit_);
    run_call(call);
    secret_value_unref(value);
    return out;
  }

  Status<std::string> remove(std::string_view account) override {
    const std::string name(account);
    if (!valid_attribute(service_) || !valid_attribute(name)) return Err(std::string("invalid account name"));
    Status<std::string> out = Unit{};
    SecretCall call(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
          secret_password_clear(item_schema(), cancellable, done, data, "service", service_.c_str(), "account",
                                name.c_str(), nullptr);
        },
        [&](GAsyncResult* result, bool timed_out) {
          GError* error = nullptr;
          if (secret_password_clear_finish(result, &error)) return;
          out = error != nullptr ? Err(error_text(error, timed_out, limit_)) : Err(std::string("no such item"));
        },
        limit_);
    run_call(call);
    return out;
  }

 private:
  const std::string service_;
  const std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store(std::string service, std::chrono::milliseconds answer_limit) {
  return std::make_shared<SecretServiceStore>(std::move(service), answer_limit);
}

}  // namespace kelvra_agent::platform
