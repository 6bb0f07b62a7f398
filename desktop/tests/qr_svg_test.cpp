/*
 * Checks the SVG that render_qr_svg draws by turning it back into a module grid. read_back accepts
 * one exact document layout, takes the side from the head and the cells from the path, and
 * rebuilds a cli::QrCode. The size test measures that grid, and the scan test passes it to
 * zbar_read, which needs the zbarimg program to decode it as a PNG. The last test covers texts
 * that give an error instead of a drawing.
 */
#include "nimbolux/desktop/qr_svg.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "nimbolux/cli/pairing.hpp"

namespace nimbolux::desktop {
namespace {

// side and unit are in pixels and code.size is side / unit, so 147 / 7 gives 21 modules. unit
// stays 0 when no rectangle was read.
struct Drawn {
  int side = 0;
  int unit = 0;
  cli::QrCode code;
};

// Reads the document back: the image side from the root element and the
// modules from the path's rectangles, checking each rectangle's shape.
Drawn read_back(const std::string& svg) {
  Drawn d;
  // std::regex recurses per character; the path of a large symbol is read by hand.
  const std::string path_open = "<path fill=\"#0d1117\" d=\"", tail = "\"/></svg>";
  const auto path_at = svg.find(path_open);
  EXPECT_NE(path_at, std::string::npos);
  EXPECT_EQ(svg.substr(svg.size() - tail.size()), tail);
  // A failed EXPECT does not end the function, and the substr calls below need a real position.
  if (path_at == std::string::npos) return d;
  const std::string head = svg.substr(0, path_at);
  std::smatch m;
  const std::regex head_re(
      R"re(<\?xml version="1\.0" standalone="yes"\?><svg xmlns="http://www\.w3\.org/2000/svg" version="1\.1" )re"
      R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)" shape-rendering="crispEdges">)re"
      R"re(<rect x="0" y="0" width="(\d+)" height="(\d+)" fill="#ffffff"/>)re");
  EXPECT_TRUE(std::regex_match(head, m, head_re)) << head;
  if (m.empty()) return d;
  d.side = std::stoi(m[1]);
  for (int i = 2; i <= 6; ++i) EXPECT_EQ(std::stoi(m[i]), d.side);
  const std::string path = svg.substr(path_at + path_open.size(), svg.size() - tail.size() - path_at - path_open.size());
  std::vector<std::pair<int, int>> cells;
  std::size_t pos = 0;
  auto number = [&] {
    std::size_t used = 0;
    // stoi stops at the first non-digit and reports how far it got. The eight-character window
    // spares copying the rest of a long path for each number.
    const int v = std::stoi(path.substr(pos, 8), &used);
    pos += used;
    return v;
  };
  auto expect = [&](char c) {
    EXPECT_EQ(path[pos], c) << "at " << pos;
    ++pos;
  };
  while (pos < path.size()) {
    // One rectangle reads like M14 7h7v7H14V7: start at (14, 7), go 7 right, 7 down, back to x =
    // 14 and up to y = 7.
    expect('M');
    const int x = number();
    expect(' ');
    const int y = number();
    expect('h');
    const int u = number();
    expect('v');
    EXPECT_EQ(number(), u);
    expect('H');
    EXPECT_EQ(number(), x);
    expect('V');
    EXPECT_EQ(number(), y);
    // After a mismatch pos may no longer sit on a number, where stoi would throw.
    if (::testing::Test::HasFailure()) return d;
    d.unit = u;
    cells.emplace_back(x, y);
  }
  if (d.unit == 0) return d;
  d.code.size = d.side / d.unit;
  d.code.dark.assign(static_cast<std::size_t>(d.code.size * d.code.size), false);
  // Row by row: with unit 7 and size 21, the rectangle at (14, 7) sets index 1 * 21 + 2 = 23.
  for (auto [x, y] : cells) d.code.dark[static_cast<std::size_t>((y / d.unit) * d.code.size + x / d.unit)] = true;
  return d;
}

// The drawn symbol as a PNG read by a real decoder.
std::string zbar_read(const cli::QrCode& code) {
  testing::TempDir dir;
  const auto png = cli::pairing::qr_png_bytes(code);
  EXPECT_TRUE(png.ok());
  const auto file = dir.path() / "qr.png";
  testing::write_file(file, std::string(png->begin(), png->end()));
  const auto out = dir.path() / "out.txt";
  const std::string cmd = "zbarimg --quiet --raw -Sbinary '" + file.string() + "' > '" + out.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string text = testing::read_file(out);
  return text;
}

TEST(RenderQr, SizesFollowTheVersion) {
  const struct {
    std::string data;
    // A symbol has 17 + 4 * version modules a side, so 21 is version 1 and 177 is version 40. A 0
    // skips the exact checks.
    int modules, unit;
  } cases[] = {
      {"hello", 21, 7},
      {std::string(2331, 'a'), 177, 1},  // byte mode at level M tops out in version 40
      {"nimbolux://pair?relay=wss%3A%2F%2Frelay.example%2Fws&room=abcdefgh&pubkey=" + std::string(43, 'K') +
           "&token=" + std::string(22, 'T') + "&kind=codex",
       0, 0},
  };
  for (const auto& c : cases) {
    auto svg = render_qr_svg(c.data);
    ASSERT_TRUE(svg.ok()) << c.data.size();
    const Drawn d = read_back(*svg);
    if (c.modules) {
      EXPECT_EQ(d.code.size, c.modules);
      EXPECT_EQ(d.unit, c.unit);
      // The image holds the symbol without its quiet zone: 21 * 7 = 147 pixels.
      EXPECT_EQ(d.side, c.modules * c.unit);
    }
    // The smallest unit at which symbol plus quiet zone reaches 180 pixels.
    EXPECT_GE((d.code.size + 8) * d.unit, kQrTargetPixels);
    // For 21 modules, 29 * 7 = 203 reaches the target and 29 * 6 = 174 does not.
    EXPECT_LT((d.code.size + 8) * (d.unit - 1), kQrTargetPixels);
    EXPECT_TRUE(d.code.is_dark(0, 0)) << "the finder pattern's corner comes first";
  }
}

TEST(RenderQr, ScannedTextIsTheTrimmedInput) {
  const std::pair<std::string, std::string> cases[] = {
      {"hello", "hello"},
      {"  \n hello\t\u3000", "hello"},
      {"nimbolux://pair?relay=ws%3A%2F%2F127.0.0.1&kind=shell", "nimbolux://pair?relay=ws%3A%2F%2F127.0.0.1&kind=shell"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // a NUL is encoded, not a cut
  };
  for (const auto& [input, scanned] : cases) {
    auto svg = render_qr_svg(input);
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(zbar_read(read_back(*svg).code), scanned);
  }
  EXPECT_EQ(*render_qr_svg(" hello\n"), *render_qr_svg("hello"));
}

TEST(RenderQr, RefusesBlankAndOversizedTexts) {
  for (const char* blank : {"", "   ", "\n\t", "\u00a0\u2003"}) EXPECT_EQ(render_qr_svg(blank).error().message, "empty QR payload");
  // One byte more than the longest text drawn above.
  EXPECT_EQ(render_qr_svg(std::string(2332, 'a')).error().message, "data too long");
}

}  // namespace
}  // namespace nimbolux::desktop
