#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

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

std::optional<std::string> key_value_file_entry(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

const SystemInfo& system_info() {
  static const LinuxSystemInfo info;
  return info;
}

}  // namespace kelvra_agent::platform
