#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "kelvra/agent/platform/system_info.hpp"

namespace kelvra_agent::platform {

namespace {

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> entry_of_file(const char* path, const char* key) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return key_value_file_entry(*text, key);
}

class LinuxSystemInfo final : public SystemInfo {
 public:
  std::optional<std::string> computer_name() const override {
    if (auto pretty = entry_of_file("/etc/machine-info", "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return pretty;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
  }

  std::optional<std::string> product_version() const override {
    if (auto v = entry_of_file("/etc/os-release", "VERSION_ID")) return v;
    return entry_of_file("/usr/lib/os-release", "VERSION_ID");
  }
};

}  // namespace

namespace {

// A value as systemd writes these files (shell-like): inside double quotes a backslash
// escapes `"`, `\`, `$` and the backquote and is kept before anything else; single quotes
// take everything as it stands; outside quotes a backslash escapes the next character.
// A quote that is never closed leaves the value as it was written.
std::string unquote(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '"') {
      size_t j = i + 1;
      std::string part;
      for (; j < raw.size() && raw[j] != '"'; ++j) {
        if (raw[j] == '\\' && j + 1 < raw.size() && std::string_view("\"\\$`").find(raw[j + 1]) != std::string_view::npos) {
          ++j;
        }
        part += raw[j];
      }
      if (j >= raw.size()) return std::string(raw);
      out += part;
      i = j + 1;
    } else if (c == '\'') {
      const size_t end = raw.find('\'', i + 1);
      if (end == std::string_view::npos) return std::string(raw);
      out.append(raw.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '\\' && i + 1 < raw.size()) {
      out += raw[i + 1];
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> key_value_file_entry(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    return unquote(std::string_view(line).substr(key.size() + 1));
  }
  return std::nullopt;
}

const SystemInfo& system_info() {
  static const LinuxSystemInfo info;
  return info;
}

}  // namespace kelvra_agent::platform
