#pragma once
// The QR code of a QR pairing: a standard symbol (model 2, error correction M, the smallest
// version that holds the text) and its SVG text.
//
//   auto grid = encode_qr(start.qr);      // nullopt: "data too long"
//   std::string svg = qr_svg(*grid);
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra_core::auth {

// The symbol's modules, without the quiet zone: `size` rows of `size` modules, row by row from
// the top, each from the left; true is dark.
struct QrGrid {
  int version = 0;
  std::size_t size = 0;
  std::vector<bool> dark;

  bool at(std::size_t row, std::size_t column) const { return dark[row * size + column]; }
};

// Encodes the bytes of `text` as they are (modes chosen for the shortest bit stream, letter
// case kept). Nullopt when they do not fit a version-40 symbol at level M.
std::optional<QrGrid> encode_qr(std::string_view text);

// One line of SVG: a 4-module quiet zone, modules of ceil(220 / (size + 8)) pixels, a white
// background and one black square per dark module.
std::string qr_svg(const QrGrid& grid);

}  // namespace kelvra_core::auth
