/*
 * Copies an identifier, keeping only ASCII letters, digits and hyphens, so "a/b c" becomes "abc";
 * every other byte is dropped.
 */
#include "kelvra/core/util/sanitize_id.hpp"

namespace kelvra_core::util {

std::string sanitize_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) out.push_back(c);
  }
  return out;
}

}  // namespace kelvra_core::util
