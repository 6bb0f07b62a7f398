// A stand-in inner message for the secure session tests: a kind name and an
// opaque body, written {kind: bin body}, heartbeat as the bare string. The
// session only needs a writer, a kind name and a reader from its codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/cli/secure.hpp"
#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/protocol/hex.hpp"

namespace nimbolux::cli::testing {

// The defaulted comparison covers both kind and body, so one equality check is enough to prove
// that a message survived a round trip.
struct TestMsg {
  std::string kind;
  std::vector<std::uint8_t> body;
  bool operator==(const TestMsg&) const = default;
};

inline TestMsg heartbeat() { return TestMsg{"heartbeat", {}}; }

// read is the inverse of write. For kind "ping" and body 01 02, write gives 81, a4, the four
// letters, c6, 00 00 00 02, 01 02, which is 13 bytes.
struct TestCodec {
  using Message = TestMsg;

  static Result<SecureBytes> write(const TestMsg& m) {
    SecureBytes out;
    // The length shares one byte with the marker 0xa0 and has five bits there, so 31 is the
    // largest value that fits; 32 would spill into the marker bits.
    if (m.kind.empty() || m.kind.size() > 31) return fail("kind name too long");
    if (m.kind == "heartbeat") {
      // 0xa9 is 0xa0 | 9, the header of a nine-letter string. No body is written in this form, and
      // read leaves the body empty.
      out.push_back(0xa9);
      out.insert(out.end(), m.kind.begin(), m.kind.end());
      return out;
    }
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(0xa0 | m.kind.size()));
    out.insert(out.end(), m.kind.begin(), m.kind.end());
    const auto n = static_cast<std::uint32_t>(m.body.size());
    out.insert(out.end(), {0xc6, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), m.body.begin(), m.body.end());
    return out;
  }

  // The view points into the message, so it must not outlive it.
  static std::string_view kind_name(const TestMsg& m) { return m.kind; }

  static Result<TestMsg> read(SecureByteView b) {
    // Reads a short string whose header byte sits at the given offset: the top three bits must be
    // 101 and the low five are the length, so 0xa4 means four letters. It returns false instead of
    // reading past the end.
    auto fixstr = [&](std::size_t at, std::string& out) -> bool {
      if (at >= b.size() || (b[at] & 0xe0) != 0xa0) return false;
      const std::size_t n = b[at] & 0x1f;
      if (at + 1 + n > b.size()) return false;
      out.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 1), b.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
      return true;
    };
    TestMsg m;
    if (!b.empty() && b[0] == 0xa9) {
      if (!fixstr(0, m.kind) || m.kind != "heartbeat") return fail("unknown bare kind");
      return m;
    }
    if (b.empty() || b[0] != 0x81 || !fixstr(1, m.kind)) return fail("not a test message");
    // Skips the map byte, the string header and the name. For "ping" this is 6, where 0xc6 must
    // stand; the length is then in bytes 7 to 10 and the body starts at 11.
    const std::size_t at = 2 + m.kind.size();
    if (at + 5 > b.size() || b[at] != 0xc6) return fail("missing body");
    // Widening each byte before the shift keeps a high bit in the top byte from landing in the
    // sign of an int.
    const std::size_t n = (std::size_t{b[at + 1]} << 24) | (std::size_t{b[at + 2]} << 16) |
                          (std::size_t{b[at + 3]} << 8) | b[at + 4];
    // Equality refuses both a cut-off body and trailing bytes.
    if (at + 5 + n != b.size()) return fail("body length mismatch");
    m.body.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 5), b.end());
    return m;
  }
};

using TestSession = BasicSecureSession<TestCodec>;

// Pass exactly 64 hex digits: the copy takes its length from the decoded bytes, and a shorter
// value would leave the end of the key zero.
inline crypto::Key32 key_from_hex(std::string_view hex) {
  crypto::Key32 k{};
  const auto bytes = protocol::parse_hex(hex).value();
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

// The reference run: token 00..0f, room "AAECAwQFBgcICQoL", the RFC 7748
// section 6.1 key pairs (desktop = Alice, phone = Bob), salts 32x11 and 32x22.
inline constexpr std::string_view kRoom = "AAECAwQFBgcICQoL";
inline constexpr std::string_view kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
inline constexpr std::string_view kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
inline constexpr std::string_view kKeyCliToApp = "a501d158208f4f8835ed8ea439573e4e3dc25bfa0f224634044ca5714d838a97";
inline constexpr std::string_view kKeyAppToCli = "a5bbdb44e17e275be9fb2f9038558d48b51b732f3e2fe376df860e19a68d4a88";

inline PairingToken reference_token() {
  PairingToken t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i);
  return t;
}

// Returns the keys from literals, independent of derive_session_keys, so they can serve as
// expected values for it.
inline crypto::SessionKeys reference_keys() {
  crypto::SessionKeys keys;
  keys.cli_to_app = key_from_hex(kKeyCliToApp);
  keys.app_to_cli = key_from_hex(kKeyAppToCli);
  return keys;
}

// filled(0x11) and filled(0x22) give the two salts of the reference run.
inline crypto::Key32 filled(std::uint8_t b) {
  crypto::Key32 k{};
  k.fill(b);
  return k;
}

}  // namespace nimbolux::cli::testing
