#include "kelvra/core/auth/qr_code.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <memory>

namespace kelvra_core::auth {

namespace {

constexpr std::size_t kQuietZone = 4;
constexpr std::size_t kMinPicture = 220;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<QrGrid> encode_qr(std::string_view text) {
  std::unique_ptr<QRcode, QrFree> code;
  if (text.empty()) {
    // The segmenting encoder refuses an empty text; an input with no segment is a valid
    // version 1 symbol.
    QRinput* input = QRinput_new2(0, QR_ECLEVEL_M);
    if (!input) return std::nullopt;
    code.reset(QRcode_encodeInput(input));
    QRinput_free(input);
  } else if (text.find('\0') == std::string_view::npos) {
    // Numeric, alphanumeric and byte segments as the shortest stream needs them; the
    // case-sensitive form keeps lower-case letters out of alphanumeric mode.
    const std::string zero_terminated(text);
    code.reset(QRcode_encodeString(zero_terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    // A NUL byte would end the text early for the segmenting encoder: one byte segment.
    code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                 0, QR_ECLEVEL_M));
  }
  if (!code) return std::nullopt;
  QrGrid grid;
  grid.version = code->version;
  grid.size = static_cast<std::size_t>(code->width);
  grid.dark.resize(grid.size * grid.size);
  for (std::size_t i = 0; i < grid.dark.size(); ++i) grid.dark[i] = (code->data[i] & 1) != 0;
  return grid;
}

std::string qr_svg(const QrGrid& grid) {
  const std::size_t total = grid.size + 2 * kQuietZone;
  const std::size_t module = std::max<std::size_t>(1, (kMinPicture + total - 1) / total);
  const std::size_t width = total * module;
  std::string out = fmt::format(
      R"(<?xml version="1.0" standalone="yes"?>)"
      R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)"
      R"(<rect x="0" y="0" width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
      width);
  for (std::size_t row = 0; row < grid.size; ++row) {
    for (std::size_t column = 0; column < grid.size; ++column) {
      if (!grid.at(row, column)) continue;
      const std::size_t x = (column + kQuietZone) * module;
      const std::size_t y = (row + kQuietZone) * module;
      fmt::format_to(std::back_inserter(out), "M{0} {1}h{2}v{2}H{0}V{1}", x, y, module);
    }
  }
  out += R"("/></svg>)";
  return out;
}

}  // namespace kelvra_core::auth
