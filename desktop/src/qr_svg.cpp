/*
 * Turns a text into a self-contained SVG image of a QR code. The input is first made valid UTF-8
 * and trimmed, and is refused if nothing is left. libqrencode then builds the symbol, and each
 * dark module becomes one square in a single path over a white background.
 */
#include "nimbolux/desktop/qr_svg.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::desktop {

Result<std::string> render_qr_svg(std::string_view data) {
  const std::string lossless = protocol::text::is_valid_utf8(data) ? std::string(data) : protocol::text::to_utf8_lossy(data);
  const std::string text(protocol::text::trim_unicode_space(lossless));
  if (text.empty()) return fail("empty QR payload");
  // Cleared first, so that ERANGE after a failed call comes from the encoder and not from earlier
  // code; it picks the error message.
  errno = 0;
  // The string encoder picks segment modes but stops at a NUL; a text that
  // holds one goes whole through the byte-mode encoder instead.
  QRcode* raw = text.find('\0') == std::string::npos
                    ? QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                    : QRcode_encodeData(static_cast<int>(text.size()),
                                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(raw, &QRcode_free);
  if (!qr) return fail(errno == ERANGE ? "data too long" : "failed to encode QR code");
  const int n = qr->width;
  // The division rounds up, so a module is a whole number of units wide and at least 1.
  const int u = std::max(1, (n + 8 + kQrTargetPixels - 1) / (n + 8));
  const std::string s = std::to_string(n * u);
  std::string out;
  out.reserve(512 + static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 12);
  out += "<?xml version=\"1.0\" standalone=\"yes\"?>";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + s + "\" height=\"" + s +
         "\" viewBox=\"0 0 " + s + " " + s + "\" shape-rendering=\"crispEdges\">";
  out += "<rect x=\"0\" y=\"0\" width=\"" + s + "\" height=\"" + s + "\" fill=\"#ffffff\"/>";
  out += "<path fill=\"#0d1117\" d=\"";
  const std::string us = std::to_string(u);
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      if (!(qr->data[row * n + col] & 1)) continue;
      const std::string x = std::to_string(col * u), y = std::to_string(row * u);
      // One square, clockwise from its top left corner: with u = 4, row 0 and column 2 give M8
      // 0h4v4H8V0.
      out += "M" + x + " " + y + "h" + us + "v" + us + "H" + x + "V" + y;
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace nimbolux::desktop
