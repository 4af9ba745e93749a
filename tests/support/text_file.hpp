#pragma once
// A whole file as text, and a file written from text: for tests that set up or check files.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kelvra_test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kelvra_test
