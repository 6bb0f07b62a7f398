/*
 * Lays out the wire records for directories, archives, databases, git and shells as constant
 * tables, and computes the fingerprint of a git status. A field table pairs a member with its key
 * and codec, and a descriptor adds the name used for the record. Descriptors also serve as
 * template arguments for nested records, so an inner record has to be defined before the one that
 * contains it. The two length functions at the end run a descriptor through a counting writer.
 */
#include "nimbolux/protocol/workspace_records.hpp"

#include <sodium.h>

#include "nimbolux/protocol/hex.hpp"

// ---- Codec tables and entry points (kept out of the header so that its users
// do not instantiate them) ----

namespace nimbolux::protocol {

// The order of entries is part of the format, as it sets the written order and the integer keys.
// Inserting a field in the middle therefore shifts the ones after it.
constinit const FieldOps kDirectoryEntryFields[] = {
    field<&DirectoryEntry::name, Text>("name"),
    field<&DirectoryEntry::path, Text>("path"),
    field<&DirectoryEntry::is_directory, Bool>("is_directory"),
    field<&DirectoryEntry::size, U64>("size"),
    omitted_optional_field<&DirectoryEntry::modified_unix_seconds, U64>("modified_unix_seconds"),
};
constinit const RecordDesc<DirectoryEntry> kDirectoryEntry{"struct DirectoryEntry", kDirectoryEntryFields};
// next_offset is a 16-bit value, so an offset above 65535 cannot be expressed in a page. It is
// separate from has_more, and the table does not tie the two together.
constinit const FieldOps kDirectoryPageFields[] = {
    field<&DirectoryPage::path, Text>("path"),
    field<&DirectoryPage::entries, DirectoryEntryList>("entries"),
    optional_field<&DirectoryPage::next_offset, U16>("next_offset"),
    field<&DirectoryPage::has_more, Bool>("has_more"),
    field<&DirectoryPage::capped, Bool>("capped"),
};
constinit const RecordDesc<DirectoryPage> kDirectoryPage{"struct DirectoryPage", kDirectoryPageFields};
// Shares the entry list codec with DirectoryPage but has no offset, so a change to DirectoryEntry
// affects both pages.
constinit const FieldOps kFileSearchPageFields[] = {
    field<&FileSearchPage::entries, DirectoryEntryList>("entries"),
    field<&FileSearchPage::capped, Bool>("capped"),
};
constinit const RecordDesc<FileSearchPage> kFileSearchPage{"struct FileSearchPage", kFileSearchPageFields};
// Close to DirectoryEntry but without a name, so the two tables are not interchangeable:
// is_directory is the second field here and the third there.
constinit const FieldOps kArchiveEntryFields[] = {
    field<&ArchiveEntry::path, Text>("path"),
    field<&ArchiveEntry::is_directory, Bool>("is_directory"),
    field<&ArchiveEntry::size, U64>("size"),
    omitted_optional_field<&ArchiveEntry::modified_unix_seconds, U64>("modified_unix_seconds"),
};
constinit const RecordDesc<ArchiveEntry> kArchiveEntry{"struct ArchiveEntry", kArchiveEntryFields};
constinit const FieldOps kDatabaseColumnFields[] = {
    field<&DatabaseColumn::name, Text>("name"),
    field<&DatabaseColumn::declared_type, Text>("declared_type"),
    field<&DatabaseColumn::nullable, Bool>("nullable"),
    field<&DatabaseColumn::primary_key, Bool>("primary_key"),
};
constinit const RecordDesc<DatabaseColumn> kDatabaseColumn{"struct DatabaseColumn", kDatabaseColumnFields};
// kind is plain text rather than an enum, so the codec accepts any string and the consumer must
// handle unknown ones. table_name uses omitted_optional_field, a different helper from the
// optional_field used for most other optional members here; keep that choice when editing.
constinit const FieldOps kDatabaseObjectFields[] = {
    field<&DatabaseObject::name, Text>("name"),
    field<&DatabaseObject::kind, Text>("kind"),
    omitted_optional_field<&DatabaseObject::table_name, Text>("table_name"),
    field<&DatabaseObject::columns, DatabaseColumnList>("columns"),
};
constinit const RecordDesc<DatabaseObject> kDatabaseObject{"struct DatabaseObject", kDatabaseObjectFields};
// All four members also feed git_status_fingerprint, so a new field here raises the question of
// whether the fingerprint should cover it.
constinit const FieldOps kGitChangeFields[] = {
    field<&GitChange::path, Text>("path"),
    optional_field<&GitChange::old_path, Text>("old_path"),
    field<&GitChange::status, Text>("status"),
    field<&GitChange::staged, Bool>("staged"),
};
constinit const RecordDesc<GitChange> kGitChange{"struct GitChange", kGitChangeFields};
// The fingerprint travels as ordinary text. Decoding does not recompute it from branch and
// changes.
constinit const FieldOps kGitStatusFields[] = {
    field<&GitStatus::branch, Text>("branch"),
    field<&GitStatus::changes, GitChangeList>("changes"),
    field<&GitStatus::fingerprint, Text>("fingerprint"),
};
constinit const RecordDesc<GitStatus> kGitStatus{"struct GitStatus", kGitStatusFields};
// Carries counts in place of the list of changes, along with a fingerprint as in GitStatus.
// upstream is optional, since a branch need not track another one.
constinit const FieldOps kGitSummaryFields[] = {
    field<&GitSummary::branch, Text>("branch"),
    optional_field<&GitSummary::upstream, Text>("upstream"),
    field<&GitSummary::ahead, U32>("ahead"),
    field<&GitSummary::behind, U32>("behind"),
    field<&GitSummary::staged_count, U32>("staged_count"),
    field<&GitSummary::unstaged_count, U32>("unstaged_count"),
    field<&GitSummary::untracked_count, U32>("untracked_count"),
    field<&GitSummary::fingerprint, Text>("fingerprint"),
};
constinit const RecordDesc<GitSummary> kGitSummary{"struct GitSummary", kGitSummaryFields};
// parent_oids is a list because a git commit may have no parent (a root commit), one, or several
// (a merge). The time here is in milliseconds by its key, whereas directory and archive entries
// use seconds.
constinit const FieldOps kGitHistoryItemFields[] = {
    field<&GitHistoryItem::oid, Text>("oid"),
    field<&GitHistoryItem::short_oid, Text>("short_oid"),
    field<&GitHistoryItem::subject, Text>("subject"),
    field<&GitHistoryItem::author, Text>("author"),
    field<&GitHistoryItem::authored_at_unix_ms, U64>("authored_at_unix_ms"),
    field<&GitHistoryItem::decorations, List<Text>>("decorations"),
    field<&GitHistoryItem::parent_oids, List<Text>>("parent_oids"),
};
// Used as a template argument by the history page and the commit detail below, so it has to stay
// above them.
constinit const RecordDesc<GitHistoryItem> kGitHistoryItem{"struct GitHistoryItem", kGitHistoryItemFields};
// The content is a byte string, not text, so it need not be valid UTF-8. The cursor that goes with
// it is text.
constinit const FieldOps kContentPageFields[] = {
    field<&ContentPage::bytes, ByteString>("bytes"),
    optional_field<&ContentPage::next_cursor, Text>("next_cursor"),
    field<&ContentPage::truncated, Bool>("truncated"),
};
constinit const RecordDesc<ContentPage> kContentPage{"struct ContentPage", kContentPageFields};
constinit const FieldOps kGitHistoryPageFields[] = {
    field<&GitHistoryPage::items, List<Record<kGitHistoryItem>>>("items"),
    optional_field<&GitHistoryPage::next_cursor, Text>("next_cursor"),
};
constinit const RecordDesc<GitHistoryPage> kGitHistoryPage{"struct GitHistoryPage", kGitHistoryPageFields};
// Nests a whole history item and a content page. The diff therefore brings its own next_cursor and
// truncated flag, separate from the other members.
constinit const FieldOps kGitCommitDetailFields[] = {
    field<&GitCommitDetail::item, Record<kGitHistoryItem>>("item"),
    field<&GitCommitDetail::body, Text>("body"),
    field<&GitCommitDetail::changed_paths, GitChangeList>("changed_paths"),
    field<&GitCommitDetail::diff, Record<kContentPage>>("diff"),
};
constinit const RecordDesc<GitCommitDetail> kGitCommitDetail{"struct GitCommitDetail", kGitCommitDetailFields};
constinit const FieldOps kGitRefFields[] = {
    field<&GitRef::name, Text>("name"),
    field<&GitRef::short_name, Text>("short_name"),
    field<&GitRef::kind, Text>("kind"),
    field<&GitRef::current, Bool>("current"),
    field<&GitRef::oid, Text>("oid"),
};
constinit const RecordDesc<GitRef> kGitRef{"struct GitRef", kGitRefFields};
// Embeds a full GitSummary, so a change to that table alters this record on the wire as well.
constinit const FieldOps kGitMutationResultFields[] = {
    field<&GitMutationResult::operation_id, Text>("operation_id"),
    field<&GitMutationResult::summary, Record<kGitSummary>>("summary"),
};
constinit const RecordDesc<GitMutationResult> kGitMutationResult{"struct GitMutationResult",
                                                                  kGitMutationResultFields};
// exited and exit_code are independent: a shell can be marked as exited with no code present. The
// code is signed, so negative values fit.
constinit const FieldOps kShellDescriptorFields[] = {
    field<&ShellDescriptor::shell_id, Text>("shell_id"),
    field<&ShellDescriptor::title, Text>("title"),
    field<&ShellDescriptor::cols, U16>("cols"),
    field<&ShellDescriptor::rows, U16>("rows"),
    field<&ShellDescriptor::last_output_seq, U64>("last_output_seq"),
    field<&ShellDescriptor::exited, Bool>("exited"),
    optional_field<&ShellDescriptor::exit_code, I32>("exit_code"),
};
constinit const RecordDesc<ShellDescriptor> kShellDescriptor{"struct ShellDescriptor", kShellDescriptorFields};
// last_output_seq occurs twice, once inside the nested descriptor and once here. They are separate
// fields, and the table does not check that they agree.
constinit const FieldOps kShellSnapshotFields[] = {
    field<&ShellSnapshot::descriptor, Record<kShellDescriptor>>("descriptor"),
    field<&ShellSnapshot::first_output_seq, U64>("first_output_seq"),
    field<&ShellSnapshot::last_output_seq, U64>("last_output_seq"),
    field<&ShellSnapshot::bytes, ByteString>("bytes"),
    field<&ShellSnapshot::complete_screen, Bool>("complete_screen"),
};
constinit const RecordDesc<ShellSnapshot> kShellSnapshot{"struct ShellSnapshot", kShellSnapshotFields};

}  // namespace nimbolux::protocol

namespace nimbolux::protocol {

namespace {

// Passes an explicit length, so the view needs no terminator and embedded zero bytes are hashed
// too. The cast only changes the character type to the one libsodium takes.
void update(crypto_hash_sha256_state& st, std::string_view s) {
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

// Hashes the branch and then the changes in the order given, so the same changes in another order
// give another fingerprint. With no changes, the result depends on the branch alone. The returned
// text is the 32-byte SHA-256 digest in hex, 64 characters long.
std::string git_status_fingerprint(std::string_view branch, std::span<const GitChange> changes) {
  crypto_hash_sha256_state st;
  // The state is uninitialised until this call, so it must precede the first update.
  crypto_hash_sha256_init(&st);
  update(st, branch);
  for (const GitChange& c : changes) {
    update(st, c.path);
    update(st, c.status);
    // Turns the flag into a definite byte, 0 or 1, with an address that can be hashed. Staging a
    // file thus changes the fingerprint even when its path and status stay the same.
    const unsigned char staged = c.staged ? 1 : 0;
    crypto_hash_sha256_update(&st, &staged, 1);
    // A missing old path adds nothing to the hash; dereferencing the optional is valid only after
    // this test.
    if (c.old_path) update(st, *c.old_path);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  // Ends the hash and writes the digest. The state cannot take further updates without a new init.
  crypto_hash_sha256_final(&st, digest);
  // sizeof gives the full 32 bytes because digest is a local array here; on a pointer it would
  // give the pointer's size.
  return to_hex(Bytes(digest, sizeof digest));
}

// Returns nothing: the length is accumulated in the caller's counter, so several records can be
// added up in one CountingWriter.
void shell_descriptor_encoded_len(CountingWriter& c, const ShellDescriptor& d) {
  write_record(c, kShellDescriptor, d);
}

// Works like the shell version, adding one item to `c`. A caller can use it to size a list of
// items piece by piece.
void git_history_item_encoded_len(CountingWriter& c, const GitHistoryItem& item) {
  write_record(c, kGitHistoryItem, item);
}

}  // namespace nimbolux::protocol
