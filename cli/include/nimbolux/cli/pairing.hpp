// Pairing material of one run attempt and the ways it reaches the phone: the
// nimbolux://pair URL, its QR code drawn for a terminal and as a PNG image.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/cli/i18n.hpp"
#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::cli {

using PairingToken = std::array<std::uint8_t, 16>;

// What the phone must learn to join the run's room. The run's private key is
// kept beside it, never in it.
struct PairingMaterial {
  std::string relay;  // as the user gave it
  std::string room;   // URL-safe Base64 of 12 random bytes, 16 characters
  PairingToken token{};
  std::string kind;   // a SessionKind's text
  crypto::Key32 cli_public_key{};

  PairingMaterial() = default;
  PairingMaterial(const PairingMaterial&) = default;
  PairingMaterial& operator=(const PairingMaterial&) = default;
  ~PairingMaterial() { crypto::wipe(token); }
};

// A QR symbol: size x size modules, row-major, true = dark.
struct QrCode {
  int size = 0;
  std::vector<bool> dark;
  bool is_dark(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

}  // namespace nimbolux::cli

namespace nimbolux::cli::pairing {

// Keeps A-Z a-z 0-9 - . _ ~ of the UTF-8 bytes; every other byte becomes %XX.
std::string percent_encode(std::string_view text);

// "nimbolux://pair?relay=…&room=…&pubkey=…&token=…&kind=…"
std::string pairing_url(const PairingMaterial& material);

// Level M, smallest version that holds the bytes, segment modes chosen by the encoder.
Result<QrCode> encode_qr(std::string_view text);

// Two module rows per line with half blocks, a two-module light border.
std::string render_qr_text(const QrCode& code);
Result<std::string> render_pairing_qr(const PairingMaterial& material);

// 8-bit greyscale PNG with a four-module light border and modules of
// max(1, ceil(512 / (size + 8))) pixels, so every version is at least 512 pixels wide.
Result<std::vector<std::uint8_t>> qr_png_bytes(const QrCode& code);

// Written 0600 through a temporary file and a rename; the file and the folders
// from ".nimbolux" on are never followed through symbolic links.
Result<void> write_pairing_qr_png(const PairingMaterial& material, const std::filesystem::path& path);

}  // namespace nimbolux::cli::pairing

namespace nimbolux::cli::relay::pairing {

// A fresh key pair, room and token; the random source failing aborts the process.
std::pair<crypto::KeyPair, PairingMaterial> generate_pairing_material_for_run_attempt(
    std::string_view relay, const SessionKind& kind);

}  // namespace nimbolux::cli::relay::pairing

namespace nimbolux::cli::relay::messages {

// "Pairing URL:\n  {url}" (Chinese label "配对链接"), no trailing newline.
std::string pairing_url_message(CliLanguage language, std::string_view url);

}  // namespace nimbolux::cli::relay::messages
