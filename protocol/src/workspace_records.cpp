#include "nimbolux/protocol/workspace_records.hpp"

#include <sodium.h>

#include "nimbolux/protocol/hex.hpp"

namespace nimbolux::protocol {

namespace {

void update(crypto_hash_sha256_state& st, std::string_view s) {
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

std::string git_status_fingerprint(std::string_view branch, std::span<const GitChange> changes) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  update(st, branch);
  for (const GitChange& c : changes) {
    update(st, c.path);
    update(st, c.status);
    const unsigned char staged = c.staged ? 1 : 0;
    crypto_hash_sha256_update(&st, &staged, 1);
    if (c.old_path) update(st, *c.old_path);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return to_hex(Bytes(digest, sizeof digest));
}

void shell_descriptor_encoded_len(CountingWriter& c, const ShellDescriptor& d) {
  write_record(c, kShellDescriptor, d);
}

void git_history_item_encoded_len(CountingWriter& c, const GitHistoryItem& item) {
  write_record(c, kGitHistoryItem, item);
}

}  // namespace nimbolux::protocol
