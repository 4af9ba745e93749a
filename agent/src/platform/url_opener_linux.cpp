#include <gio/gio.h>

#include "kelvra/agent/platform/desktop.hpp"

namespace kelvra_agent::platform {

namespace {

class GioUrlOpener final : public UrlOpener {
 public:
  kelvra_core::util::Status<std::string> open(std::string_view url) override {
    // GIO takes a C string: a NUL byte would open a shorter address than the one asked for.
    if (url.find('\0') != std::string_view::npos) return kelvra_core::util::Err(std::string("invalid url"));
    const std::string uri(url);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return kelvra_core::util::Unit{};
    std::string message = error->message;
    g_error_free(error);
    return kelvra_core::util::Err(std::move(message));
  }
};

}  // namespace

std::unique_ptr<UrlOpener> default_url_opener() { return std::make_unique<GioUrlOpener>(); }

}  // namespace kelvra_agent::platform
