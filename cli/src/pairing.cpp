#include "nimbolux/cli/pairing.hpp"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <memory>

#include "pairing_fs.hpp"

namespace nimbolux::cli::pairing {
namespace fs = std::filesystem;

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte: "é" (C3 A9)
// gives "%C3%A9", and a space gives "%20".
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The shift below needs an unsigned value: where char is signed, a byte above 0x7F would be
    // negative and index outside the digit table.
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

// The relay and room are free text and get escaped. The base64url letters, digits, '-' and '_'
// need no escaping. The kind is appended as it stands, so it must hold only characters that are
// valid in a query value.
std::string pairing_url(const PairingMaterial& material) {
  std::string url = "nimbolux://pair?relay=";
  url += percent_encode(material.relay);
  url += "&room=";
  url += percent_encode(material.room);
  url += "&pubkey=";
  url += crypto::base64url_encode(material.cli_public_key);
  url += "&token=";
  url += crypto::base64url_encode(material.token);
  url += "&kind=";
  url += material.kind;
  return url;
}

Result<QrCode> encode_qr(std::string_view text) {
  // libqrencode wants a C string; a NUL inside would silently cut the data.
  const std::string data(text);
  if (data.find('\0') != std::string::npos)
    return fail(Error("data contains a NUL byte").context("failed to build pairing QR code"));
  // Cleared first so that an error number left by an earlier call is not reported as the cause.
  errno = 0;
  // Version 0 lets libqrencode pick the smallest symbol that fits at error correction level M, and
  // the final 1 keeps upper and lower case apart, which base64url needs.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!qr) {
    const std::string cause = errno == ERANGE ? "data too long for a QR code"
                              : errno != 0    ? pairing_fs::os_error(errno)
                                              : "QR encoding failed";
    return fail(Error(cause).context("failed to build pairing QR code"));
  }
  QrCode code;
  code.size = qr->width;
  code.dark.resize(static_cast<std::size_t>(qr->width) * static_cast<std::size_t>(qr->width));
  // Each libqrencode byte carries several flags about its module; only the lowest bit says dark or
  // light.
  for (std::size_t i = 0; i < code.dark.size(); ++i) code.dark[i] = (qr->data[i] & 1) != 0;
  return code;
}

// One text line shows two module rows. A 25-module code has a total of 29 rows with the border, so
// y takes 0, 2, ... 28 and gives 15 lines, the last one holding a single row.
std::string render_qr_text(const QrCode& code) {
  constexpr int kBorder = 2;
  const int total = code.size + 2 * kBorder;
  // Takes coordinates that include the border and answers light for the border itself, so is_dark
  // is only asked about modules inside the code.
  auto dark_at = [&](int x, int y) {
    x -= kBorder;
    y -= kBorder;
    return x >= 0 && y >= 0 && x < code.size && y < code.size && code.is_dark(x, y);
  };
  // Background paints the upper module, the lower half block's foreground the lower one.
  static constexpr std::string_view kBgDark = "\x1b[40m", kBgLight = "\x1b[107m";
  static constexpr std::string_view kFgDark = "\x1b[30m", kFgLight = "\x1b[97m";
  static constexpr std::string_view kLowerHalf = "\u2584", kUpperHalf = "\u2580";
  static constexpr std::string_view kReset = "\x1b[0m";

  std::string out;
  for (int y = 0; y < total; y += 2) {
    for (int x = 0; x < total; ++x) {
      if (y + 1 < total) {
        out += dark_at(x, y) ? kBgDark : kBgLight;
        out += dark_at(x, y + 1) ? kFgDark : kFgLight;
        out += kLowerHalf;
      } else {
        // Odd height: the last row alone, in the upper half over the terminal's background.
        out += dark_at(x, y) ? kFgDark : kFgLight;
        out += kUpperHalf;
      }
    }
    // Without the reset, the last background colour could spill past the code and into later
    // output.
    out += kReset;
    out += '\n';
  }
  return out;
}

Result<std::string> render_pairing_qr(const PairingMaterial& material) {
  auto code = encode_qr(pairing_url(material));
  if (!code) return fail(std::move(code).error());
  return render_qr_text(*code);
}

namespace {

// Frees both libpng structures on every way out, also when only the first was created. libpng
// keeps this object's address as its error pointer, so it must not move while png is alive.
struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string error;
  ~PngWrite() { png_destroy_write_struct(&png, &info); }
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// The vector needs no flushing, but a null callback would make libpng use its default, which
// treats the I/O pointer as a FILE.
void png_flush_noop(png_structp) {}

// libpng requires that an error handler does not return. The message is stored before the jump,
// which lands at the setjmp in encode_png.
void png_fail(png_structp png, png_const_charp message) {
  static_cast<PngWrite*>(png_get_error_ptr(png))->error = message ? message : "PNG encoding failed";
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// Kept apart so that no object with a destructor lives in the frame that setjmp marks.
bool encode_png(PngWrite& w, const QrCode& code, int module_px, int border,
                std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& row) {
  const int side = (code.size + 2 * border) * module_px;
  // Gives 0 when the mark is set and 1 when png_fail jumps back here from a libpng call below;
  // w.error then holds the message.
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_set_write_fn(w.png, &out, png_append, png_flush_noop);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  for (int py = 0; py < side; ++py) {
    // With 16-pixel modules and a border of 4, pixel rows 0 to 63 map to -4 to -1, which is
    // border, and row 64 starts module row 0.
    const int my = py / module_px - border;
    for (int px = 0; px < side; ++px) {
      const int mx = px / module_px - border;
      const bool dark = mx >= 0 && my >= 0 && mx < code.size && my < code.size && code.is_dark(mx, my);
      row[static_cast<std::size_t>(px)] = dark ? 0 : 255;
    }
    png_write_row(w.png, row.data());
  }
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> qr_png_bytes(const QrCode& code) {
  constexpr int kBorder = 4;
  const int width_modules = code.size + 2 * kBorder;
  // Rounds up so the image is at least 512 pixels wide: 25 modules plus the border make 33, so
  // each module gets 16 pixels and the side is 528.
  const int module_px = std::max(1, (512 + width_modules - 1) / width_modules);
  PngWrite w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_fail, png_warn);
  if (!w.png) return fail("failed to start PNG encoder");
  w.info = png_create_info_struct(w.png);
  if (!w.info) return fail("failed to start PNG encoder");
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width_modules * module_px));
  if (!encode_png(w, code, module_px, kBorder, out, row)) return fail(w.error);
  return out;
}

Result<void> write_pairing_qr_png(const PairingMaterial& material, const fs::path& path) {
  auto code = encode_qr(pairing_url(material));
  if (!code) return fail(std::move(code).error());
  // Adds the target path to errors from the steps after QR encoding; an encoding error above
  // already has its own context.
  auto wrap = [&](Error cause) {
    return fail(std::move(cause).context("failed to write pairing QR PNG " + path.string()));
  };
  auto png = qr_png_bytes(*code);
  if (!png) return wrap(std::move(png).error());
  // A bare file name has an empty parent and means the current folder. The folder is not created
  // here.
  auto dir = pairing_fs::open_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path(),
                                  false);
  if (!dir) return wrap(std::move(dir).error());
  // open_dir reports a missing folder as an invalid descriptor, not as an error, so it is turned
  // into one here.
  if (!dir->valid()) return wrap(Error(pairing_fs::os_error(ENOENT)));
  auto written = pairing_fs::replace_file_at(dir->get(), path.filename().string(), *png, 0600);
  if (!written) return wrap(Error(written.error().cause));
  return {};
}

}  // namespace nimbolux::cli::pairing

namespace nimbolux::cli::relay::pairing {

// The private key stays in the returned key pair; the material receives only the public half. The
// 12 room bytes encode to 16 base64url characters.
std::pair<crypto::KeyPair, PairingMaterial> generate_pairing_material_for_run_attempt(
    std::string_view relay, const SessionKind& kind) {
  std::pair<crypto::KeyPair, PairingMaterial> out;
  out.first = crypto::KeyPair::generate();
  std::array<std::uint8_t, 12> room{};
  crypto::random_bytes(room);
  crypto::random_bytes(out.second.token);
  out.second.relay = std::string(relay);
  out.second.room = crypto::base64url_encode(room);
  out.second.kind = kind.str();
  out.second.cli_public_key = out.first.public_key;
  return out;
}

}  // namespace nimbolux::cli::relay::pairing

namespace nimbolux::cli::relay::messages {

std::string pairing_url_message(CliLanguage language, std::string_view url) {
  std::string out(tr(language, "Pairing URL", "配对链接"));
  out += ":\n  ";
  out += url;
  return out;
}

}  // namespace nimbolux::cli::relay::messages
