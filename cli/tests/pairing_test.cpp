/*
 * Checks the way from pairing material to something a phone can scan: fresh keys and tokens, the
 * pairing URL, the QR modules, and their drawing as terminal text or PNG. Most tests use
 * reference_material, whose fixed bytes make the URL predictable. The drawings are verified by
 * reading them back, with parse_terminal_qr for the text and decode_png for the pixels, and
 * comparing against the modules. One last check passes a written file to the external zbarimg tool
 * when it is installed.
 */
#include "nimbolux/cli/pairing.hpp"

#include <png.h>

#include <cstdio>
#include <regex>
#include <set>

#include "pairing_test_util.hpp"

namespace nimbolux::cli {
namespace {

using testing::TempProject;

// Only the relay varies. The token is the bytes 0 to 15 and the public key is derived from a fixed
// private key, so ReferenceUrl can spell out the whole result.
PairingMaterial reference_material(std::string relay) {
  PairingMaterial m;
  m.relay = std::move(relay);
  m.room = "AAECAwQFBgcICQoL";
  for (std::size_t i = 0; i < m.token.size(); ++i) m.token[i] = static_cast<std::uint8_t>(i);
  m.kind = "codex";
  crypto::Key32 alice{};
  const char* hex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  // Takes two hex digits per byte: for i = 0 the digits "77" give 0x77, which is 119.
  for (std::size_t i = 0; i < 32; ++i) alice[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  m.cli_public_key = crypto::KeyPair::from_private_key(alice).public_key;
  return m;
}

SessionKind pairing_codex() { return SessionKind::make("codex").value(); }

// Accepts only the url-safe base64 alphabet, so '+', '/' and the padding '=' all fail. An empty
// string passes, which is why the callers check lengths as well.
bool url_safe(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(PairingMaterialTest, FreshValuesOfTheRightShape) {
  // Two independent runs are needed to show that room, token and private key are drawn anew each
  // time and not reused.
  auto [keys_a, a] = relay::pairing::generate_pairing_material_for_run_attempt("ws://relay", pairing_codex());
  auto [keys_b, b] = relay::pairing::generate_pairing_material_for_run_attempt("ws://relay", pairing_codex());
  for (const auto* m : {&a, &b}) {
    EXPECT_EQ(m->room.size(), 16u);
    EXPECT_TRUE(url_safe(m->room)) << m->room;
    const std::string pubkey = crypto::base64url_encode(m->cli_public_key);
    const std::string token = crypto::base64url_encode(m->token);
    // Without padding, 32 bytes encode to 43 characters and 16 bytes to 22.
    EXPECT_EQ(pubkey.size(), 43u);
    EXPECT_EQ(token.size(), 22u);
    EXPECT_TRUE(url_safe(pubkey) && url_safe(token));
    EXPECT_EQ(m->relay, "ws://relay");
    EXPECT_EQ(m->kind, "codex");
  }
  EXPECT_EQ(a.cli_public_key, keys_a.public_key);
  EXPECT_EQ(crypto::KeyPair::from_private_key(keys_a.private_key).public_key, keys_a.public_key);
  EXPECT_NE(a.room, b.room);
  EXPECT_NE(a.token, b.token);
  EXPECT_NE(keys_a.private_key, keys_b.private_key);
}

TEST(PairingUrlTest, PercentEncoding) {
  // Encoding works on bytes, so the two UTF-8 bytes of one accented letter give two escapes. A
  // space becomes %20 and not '+', hex digits are upper case, and small values keep their leading
  // zero, as in %01.
  const std::pair<std::string, std::string> cases[] = {
      {"ws://192.168.1.12:8787", "ws%3A%2F%2F192.168.1.12%3A8787"},
      {"wss://r.example/x?a=1&b=2", "wss%3A%2F%2Fr.example%2Fx%3Fa%3D1%26b%3D2"},
      {"wss://caf\xc3\xa9.example", "wss%3A%2F%2Fcaf%C3%A9.example"},
      {"a b+c%d#e", "a%20b%2Bc%25d%23e"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"\x7f\x01", "%7F%01"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pairing::percent_encode(in), out) << in;
}

TEST(PairingUrlTest, ReferenceUrl) {
  EXPECT_EQ(pairing::pairing_url(reference_material("ws://192.168.1.12:8787")),
            "nimbolux://pair?relay=ws%3A%2F%2F192.168.1.12%3A8787&room=AAECAwQFBgcICQoL"
            "&pubkey=hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo&token=AAECAwQFBgcICQoLDA0ODw&kind=codex");
}

TEST(PairingUrlTest, QueryInRelayKeepsFiveKeys) {
  // The relay carries its own '?', '&' and '=' and even the names room and token. Left unescaped,
  // they would split into extra keys or override the real ones.
  const std::string url = pairing::pairing_url(reference_material("wss://r.example/j?room=x&token=y"));
  const std::string query = url.substr(url.find('?') + 1);
  EXPECT_EQ(url.find('?'), url.rfind('?'));
  std::vector<std::string> keys;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    // The last pair has no '&' after it, so it runs to the end and the loop stops only after
    // recording it.
    const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    keys.push_back(pair.substr(0, pair.find('=')));
    EXPECT_EQ(std::count(pair.begin(), pair.end(), '='), 1) << pair;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"relay", "room", "pubkey", "token", "kind"}));
}

// Reads the terminal drawing back into module colours (true = dark), border included.
std::vector<std::vector<bool>> parse_terminal_qr(const std::string& text, int total) {
  std::vector<std::vector<bool>> rows;
  // One character cell shows two modules: the background colour paints the upper half and the
  // foreground the lower half block. Codes 40 and 30 are black, 107 and 97 bright white.
  const std::regex pair_cell("\x1b\\[(40|107)m\x1b\\[(30|97)m\u2584");
  const std::regex last_cell("\x1b\\[(30|97)m\u2580");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a newline";
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::vector<bool> top, bottom;
    for (std::sregex_iterator it(line.begin(), line.end(), pair_cell), stop; it != stop; ++it) {
      top.push_back((*it)[1] == "40");
      bottom.push_back((*it)[2] == "30");
    }
    // A line without any two-module cell is the final one, which holds a single row drawn as upper
    // half blocks.
    if (top.empty()) {
      for (std::sregex_iterator it(line.begin(), line.end(), last_cell), stop; it != stop; ++it)
        top.push_back((*it)[1] == "30");
      rows.push_back(top);
    } else {
      rows.push_back(top);
      rows.push_back(bottom);
    }
    EXPECT_EQ(static_cast<int>(top.size()), total);
  }
  return rows;
}

TEST(PairingQrTest, TerminalDrawingShowsEveryModuleWithATwoModuleBorder) {
  auto code = pairing::encode_qr(pairing::pairing_url(reference_material("ws://192.168.1.12:8787")));
  ASSERT_TRUE(code.ok());
  const std::string text = pairing::render_qr_text(*code);
  const int total = code->size + 4;
  // QR sides are 17 + 4 * version, so adding a border of 2 on both sides leaves an odd number of
  // rows. Side 21 gives 25 rows on 13 lines, the last one half used.
  ASSERT_EQ(total % 2, 1);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), (total + 1) / 2);
  const auto rows = parse_terminal_qr(text, total);
  ASSERT_EQ(static_cast<int>(rows.size()), total);
  for (int y = 0; y < total; ++y) {
    for (int x = 0; x < total; ++x) {
      // Everything outside the shifted code must read as light, since scanners need a quiet
      // border.
      const bool inside = x >= 2 && y >= 2 && x < code->size + 2 && y < code->size + 2;
      const bool expected = inside && code->is_dark(x - 2, y - 2);
      ASSERT_EQ(rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], expected) << x << "," << y;
    }
  }
}

TEST(PairingQrTest, SmallestVersionAtLevelM) {
  // Version 1-M holds 14 bytes, version 2-M 26.
  auto v1 = pairing::encode_qr("nimbolux://p");
  auto v2 = pairing::encode_qr("nimbolux://pair?relay=ws");
  ASSERT_TRUE(v1.ok() && v2.ok());
  EXPECT_EQ(v1->size, 21);
  EXPECT_EQ(v2->size, 25);
}

TEST(PairingQrTest, TooLongForAnyVersion) {
  // Even the largest QR version holds fewer than 3000 bytes at any correction level. The renderer
  // must return the same top message as the encoder.
  auto code = pairing::encode_qr(std::string(3000, 'a'));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().message, "failed to build pairing QR code");
  ASSERT_EQ(code.error().causes.size(), 1u);
  auto text = pairing::render_pairing_qr(reference_material("ws://" + std::string(3000, 'a')));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "failed to build pairing QR code");
}

TEST(PairingMessageTest, LabelledUrlWithoutTrailingNewline) {
  EXPECT_EQ(relay::messages::pairing_url_message(CliLanguage::English, "nimbolux://pair?x"),
            "Pairing URL:\n  nimbolux://pair?x");
  EXPECT_EQ(relay::messages::pairing_url_message(CliLanguage::Chinese, "nimbolux://pair?x"),
            "配对链接:\n  nimbolux://pair?x");
}

// Zero sizes or empty pixels stand for a failed decode, which the size assertions in the test then
// catch.
struct DecodedPng {
  png_uint_32 width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

DecodedPng decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  DecodedPng out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_COLOR, 0u) << "greyscale";
  // The stored format has to be checked before this line overwrites it with the wanted one.
  // PNG_IMAGE_SIZE depends on the new format, so the buffer is sized afterwards: one byte per
  // pixel.
  image.format = PNG_FORMAT_GRAY;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) out.pixels.clear();
  return out;
}

TEST(PairingPngTest, SizesAndPixelsFollowTheModules) {
  struct Case {
    int modules, module_px, side;
  };
  // The side is (modules + 8) * module_px, with 4 light modules on each edge: 29 * 18 = 522, 49 *
  // 11 = 539 and 185 * 3 = 555. In each case one pixel less per module would fall below 512.
  for (const Case c : {Case{21, 18, 522}, Case{41, 11, 539}, Case{177, 3, 555}}) {
    QrCode code;
    code.size = c.modules;
    code.dark.resize(static_cast<std::size_t>(c.modules * c.modules));
    // The pattern treats x and y differently, so an image with rows and columns swapped would not
    // match.
    for (int y = 0; y < c.modules; ++y)
      for (int x = 0; x < c.modules; ++x) code.dark[static_cast<std::size_t>(y * c.modules + x)] = (x * 7 + y * 3) % 5 < 2;
    auto png = pairing::qr_png_bytes(code);
    ASSERT_TRUE(png.ok());
    const DecodedPng img = decode_png(*png);
    ASSERT_EQ(img.width, static_cast<png_uint_32>(c.side));
    ASSERT_EQ(img.height, static_cast<png_uint_32>(c.side));
    ASSERT_EQ(img.pixels.size(), static_cast<std::size_t>(c.side * c.side));
    for (int py = 0; py < c.side; ++py) {
      for (int px = 0; px < c.side; ++px) {
        // Dividing before subtracting keeps the border negative. At 18 pixels per module, pixel 71
        // gives 3 - 4 = -1 and pixel 72 gives 0, the first real module.
        const int mx = px / c.module_px - 4, my = py / c.module_px - 4;
        const bool dark = mx >= 0 && my >= 0 && mx < c.modules && my < c.modules && code.is_dark(mx, my);
        ASSERT_EQ(img.pixels[static_cast<std::size_t>(py * c.side + px)], dark ? 0 : 255)
            << c.modules << " modules, pixel " << px << "," << py;
      }
    }
  }
}

using PairingPngFileTest = TempProject;

std::string run_zbarimg(const std::filesystem::path& image) {
  // With --raw the tool prints only the decoded text, without the symbol type in front. The
  // newline it adds is stripped below so the result can be compared with the URL.
  const std::string command = "zbarimg --raw -q '" + image.string() + "' 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(PairingPngFileTest, DecodesBackToThePairingUrl) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg missing (scripts/setup installs it)";
  // The second relay adds a non-ASCII letter and query characters. Both rounds write to the same
  // path, so the second also covers replacing an existing image.
  for (const std::string relay : {"ws://192.168.1.12:8787", "wss://relay.example.com/join?x=caf\xc3\xa9&y=2"}) {
    const PairingMaterial material = reference_material(relay);
    const auto path = root / "qr.png";
    ASSERT_TRUE(pairing::write_pairing_qr_png(material, path).ok());
    EXPECT_EQ(testing::mode_of(path), 0600u);
    EXPECT_EQ(run_zbarimg(path), pairing::pairing_url(material));
  }
}

TEST_F(PairingPngFileTest, MissingFolderIsAnError) {
  // This function does not create folders, so the caller has to make the parent first.
  auto written = pairing::write_pairing_qr_png(reference_material("ws://r"), root / "missing" / "qr.png");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "failed to write pairing QR PNG " + (root / "missing" / "qr.png").string());
}

}  // namespace
}  // namespace nimbolux::cli
