// The records that workspace responses and events carry: directory and
// search pages, archive and database listings, git status, summary,
// history, refs, mutation results and content pages, and shells.
//
// Each record is a plain struct with its wire field names and one field
// table; the table drives the writer (map form, fields in declaration
// order), the direct reader and the held reader:
//
//   Decoded<GitStatus> s = read_record(reader, kGitStatus);      // direct
//   Decoded<GitStatus> h = read_record(held, kGitStatus);        // held
//   write_record(writer, kGitStatus, status);
//
// Presence on the wire: `modified_unix_seconds` and `table_name` are left
// out when absent; every other absent optional is written as nil.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/protocol/codec.hpp"

namespace nimbolux::protocol {

// ---- Directory and search ------------------------------------------------------------

struct DirectoryEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_seconds;
  bool operator==(const DirectoryEntry&) const = default;
};
inline constexpr FieldOps kDirectoryEntryFields[] = {
    field<&DirectoryEntry::name, Text>("name"),
    field<&DirectoryEntry::path, Text>("path"),
    field<&DirectoryEntry::is_directory, Bool>("is_directory"),
    field<&DirectoryEntry::size, U64>("size"),
    omitted_optional_field<&DirectoryEntry::modified_unix_seconds, U64>("modified_unix_seconds"),
};
inline constexpr RecordDesc<DirectoryEntry> kDirectoryEntry{"struct DirectoryEntry", kDirectoryEntryFields};
using DirectoryEntryList = List<Record<kDirectoryEntry>>;

struct DirectoryPage {
  std::string path;
  std::vector<DirectoryEntry> entries;
  std::optional<std::uint16_t> next_offset;
  bool has_more = false;
  bool capped = false;
  bool operator==(const DirectoryPage&) const = default;
};
inline constexpr FieldOps kDirectoryPageFields[] = {
    field<&DirectoryPage::path, Text>("path"),
    field<&DirectoryPage::entries, DirectoryEntryList>("entries"),
    optional_field<&DirectoryPage::next_offset, U16>("next_offset"),
    field<&DirectoryPage::has_more, Bool>("has_more"),
    field<&DirectoryPage::capped, Bool>("capped"),
};
inline constexpr RecordDesc<DirectoryPage> kDirectoryPage{"struct DirectoryPage", kDirectoryPageFields};

struct FileSearchPage {
  std::vector<DirectoryEntry> entries;
  bool capped = false;
  bool operator==(const FileSearchPage&) const = default;
};
inline constexpr FieldOps kFileSearchPageFields[] = {
    field<&FileSearchPage::entries, DirectoryEntryList>("entries"),
    field<&FileSearchPage::capped, Bool>("capped"),
};
inline constexpr RecordDesc<FileSearchPage> kFileSearchPage{"struct FileSearchPage", kFileSearchPageFields};

// ---- Archive and database listings (inside file previews) ------------------------------

struct ArchiveEntry {
  std::string path;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_seconds;
  bool operator==(const ArchiveEntry&) const = default;
};
inline constexpr FieldOps kArchiveEntryFields[] = {
    field<&ArchiveEntry::path, Text>("path"),
    field<&ArchiveEntry::is_directory, Bool>("is_directory"),
    field<&ArchiveEntry::size, U64>("size"),
    omitted_optional_field<&ArchiveEntry::modified_unix_seconds, U64>("modified_unix_seconds"),
};
inline constexpr RecordDesc<ArchiveEntry> kArchiveEntry{"struct ArchiveEntry", kArchiveEntryFields};
using ArchiveEntryList = List<Record<kArchiveEntry>>;

struct DatabaseColumn {
  std::string name;
  std::string declared_type;
  bool nullable = false;
  bool primary_key = false;
  bool operator==(const DatabaseColumn&) const = default;
};
inline constexpr FieldOps kDatabaseColumnFields[] = {
    field<&DatabaseColumn::name, Text>("name"),
    field<&DatabaseColumn::declared_type, Text>("declared_type"),
    field<&DatabaseColumn::nullable, Bool>("nullable"),
    field<&DatabaseColumn::primary_key, Bool>("primary_key"),
};
inline constexpr RecordDesc<DatabaseColumn> kDatabaseColumn{"struct DatabaseColumn", kDatabaseColumnFields};
using DatabaseColumnList = List<Record<kDatabaseColumn>>;

struct DatabaseObject {
  std::string name;
  std::string kind;  // "table", "view" or "index"; free text to a reader
  std::optional<std::string> table_name;
  std::vector<DatabaseColumn> columns;
  bool operator==(const DatabaseObject&) const = default;
};
inline constexpr FieldOps kDatabaseObjectFields[] = {
    field<&DatabaseObject::name, Text>("name"),
    field<&DatabaseObject::kind, Text>("kind"),
    omitted_optional_field<&DatabaseObject::table_name, Text>("table_name"),
    field<&DatabaseObject::columns, DatabaseColumnList>("columns"),
};
inline constexpr RecordDesc<DatabaseObject> kDatabaseObject{"struct DatabaseObject", kDatabaseObjectFields};
using DatabaseObjectList = List<Record<kDatabaseObject>>;

// ---- Git ----------------------------------------------------------------------------------

struct GitChange {
  std::string path;
  std::optional<std::string> old_path;
  std::string status;  // "added", "modified", ..., or git's letter in lower case
  bool staged = false;
  bool operator==(const GitChange&) const = default;
};
inline constexpr FieldOps kGitChangeFields[] = {
    field<&GitChange::path, Text>("path"),
    optional_field<&GitChange::old_path, Text>("old_path"),
    field<&GitChange::status, Text>("status"),
    field<&GitChange::staged, Bool>("staged"),
};
inline constexpr RecordDesc<GitChange> kGitChange{"struct GitChange", kGitChangeFields};
using GitChangeList = List<Record<kGitChange>>;

struct GitStatus {
  std::string branch;
  std::vector<GitChange> changes;
  std::string fingerprint;
  bool operator==(const GitStatus&) const = default;
};
inline constexpr FieldOps kGitStatusFields[] = {
    field<&GitStatus::branch, Text>("branch"),
    field<&GitStatus::changes, GitChangeList>("changes"),
    field<&GitStatus::fingerprint, Text>("fingerprint"),
};
inline constexpr RecordDesc<GitStatus> kGitStatus{"struct GitStatus", kGitStatusFields};

struct GitSummary {
  std::string branch;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::uint32_t staged_count = 0;
  std::uint32_t unstaged_count = 0;
  std::uint32_t untracked_count = 0;
  std::string fingerprint;
  bool operator==(const GitSummary&) const = default;
};
inline constexpr FieldOps kGitSummaryFields[] = {
    field<&GitSummary::branch, Text>("branch"),
    optional_field<&GitSummary::upstream, Text>("upstream"),
    field<&GitSummary::ahead, U32>("ahead"),
    field<&GitSummary::behind, U32>("behind"),
    field<&GitSummary::staged_count, U32>("staged_count"),
    field<&GitSummary::unstaged_count, U32>("unstaged_count"),
    field<&GitSummary::untracked_count, U32>("untracked_count"),
    field<&GitSummary::fingerprint, Text>("fingerprint"),
};
inline constexpr RecordDesc<GitSummary> kGitSummary{"struct GitSummary", kGitSummaryFields};

// SHA-256 of the branch followed, per change in list order, by its path,
// its status, one byte 1 (staged) or 0, and its old path when it has one;
// nothing between the pieces. 64 lower-case hexadecimal digits.
std::string git_status_fingerprint(std::string_view branch, std::span<const GitChange> changes);

struct GitHistoryItem {
  std::string oid;
  std::string short_oid;
  std::string subject;
  std::string author;
  std::uint64_t authored_at_unix_ms = 0;
  std::vector<std::string> decorations;
  std::vector<std::string> parent_oids;
  bool operator==(const GitHistoryItem&) const = default;
};
inline constexpr FieldOps kGitHistoryItemFields[] = {
    field<&GitHistoryItem::oid, Text>("oid"),
    field<&GitHistoryItem::short_oid, Text>("short_oid"),
    field<&GitHistoryItem::subject, Text>("subject"),
    field<&GitHistoryItem::author, Text>("author"),
    field<&GitHistoryItem::authored_at_unix_ms, U64>("authored_at_unix_ms"),
    field<&GitHistoryItem::decorations, List<Text>>("decorations"),
    field<&GitHistoryItem::parent_oids, List<Text>>("parent_oids"),
};
inline constexpr RecordDesc<GitHistoryItem> kGitHistoryItem{"struct GitHistoryItem", kGitHistoryItemFields};

struct ContentPage {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> next_cursor;
  bool truncated = false;
  bool operator==(const ContentPage&) const = default;
};
inline constexpr FieldOps kContentPageFields[] = {
    field<&ContentPage::bytes, ByteString>("bytes"),
    optional_field<&ContentPage::next_cursor, Text>("next_cursor"),
    field<&ContentPage::truncated, Bool>("truncated"),
};
inline constexpr RecordDesc<ContentPage> kContentPage{"struct ContentPage", kContentPageFields};

struct GitHistoryPage {
  std::vector<GitHistoryItem> items;
  std::optional<std::string> next_cursor;
  bool operator==(const GitHistoryPage&) const = default;
};
inline constexpr FieldOps kGitHistoryPageFields[] = {
    field<&GitHistoryPage::items, List<Record<kGitHistoryItem>>>("items"),
    optional_field<&GitHistoryPage::next_cursor, Text>("next_cursor"),
};
inline constexpr RecordDesc<GitHistoryPage> kGitHistoryPage{"struct GitHistoryPage", kGitHistoryPageFields};

struct GitCommitDetail {
  GitHistoryItem item;
  std::string body;
  std::vector<GitChange> changed_paths;
  ContentPage diff;
  bool operator==(const GitCommitDetail&) const = default;
};
inline constexpr FieldOps kGitCommitDetailFields[] = {
    field<&GitCommitDetail::item, Record<kGitHistoryItem>>("item"),
    field<&GitCommitDetail::body, Text>("body"),
    field<&GitCommitDetail::changed_paths, GitChangeList>("changed_paths"),
    field<&GitCommitDetail::diff, Record<kContentPage>>("diff"),
};
inline constexpr RecordDesc<GitCommitDetail> kGitCommitDetail{"struct GitCommitDetail", kGitCommitDetailFields};

struct GitRef {
  std::string name;
  std::string short_name;
  std::string kind;  // "local", "remote" or "tag"; free text to a reader
  bool current = false;
  std::string oid;
  bool operator==(const GitRef&) const = default;
};
inline constexpr FieldOps kGitRefFields[] = {
    field<&GitRef::name, Text>("name"),
    field<&GitRef::short_name, Text>("short_name"),
    field<&GitRef::kind, Text>("kind"),
    field<&GitRef::current, Bool>("current"),
    field<&GitRef::oid, Text>("oid"),
};
inline constexpr RecordDesc<GitRef> kGitRef{"struct GitRef", kGitRefFields};
using GitRefList = List<Record<kGitRef>>;

struct GitMutationResult {
  std::string operation_id;
  GitSummary summary;
  bool operator==(const GitMutationResult&) const = default;
};
inline constexpr FieldOps kGitMutationResultFields[] = {
    field<&GitMutationResult::operation_id, Text>("operation_id"),
    field<&GitMutationResult::summary, Record<kGitSummary>>("summary"),
};
inline constexpr RecordDesc<GitMutationResult> kGitMutationResult{"struct GitMutationResult",
                                                                  kGitMutationResultFields};

// ---- Shells ---------------------------------------------------------------------------------

struct ShellDescriptor {
  std::string shell_id;
  std::string title;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t last_output_seq = 0;
  bool exited = false;
  std::optional<std::int32_t> exit_code;
  bool operator==(const ShellDescriptor&) const = default;
};
inline constexpr FieldOps kShellDescriptorFields[] = {
    field<&ShellDescriptor::shell_id, Text>("shell_id"),
    field<&ShellDescriptor::title, Text>("title"),
    field<&ShellDescriptor::cols, U16>("cols"),
    field<&ShellDescriptor::rows, U16>("rows"),
    field<&ShellDescriptor::last_output_seq, U64>("last_output_seq"),
    field<&ShellDescriptor::exited, Bool>("exited"),
    optional_field<&ShellDescriptor::exit_code, I32>("exit_code"),
};
inline constexpr RecordDesc<ShellDescriptor> kShellDescriptor{"struct ShellDescriptor", kShellDescriptorFields};
using ShellDescriptorList = List<Record<kShellDescriptor>>;

struct ShellSnapshot {
  ShellDescriptor descriptor;
  std::uint64_t first_output_seq = 0;
  std::uint64_t last_output_seq = 0;
  std::vector<std::uint8_t> bytes;
  bool complete_screen = false;
  bool operator==(const ShellSnapshot&) const = default;
};
inline constexpr FieldOps kShellSnapshotFields[] = {
    field<&ShellSnapshot::descriptor, Record<kShellDescriptor>>("descriptor"),
    field<&ShellSnapshot::first_output_seq, U64>("first_output_seq"),
    field<&ShellSnapshot::last_output_seq, U64>("last_output_seq"),
    field<&ShellSnapshot::bytes, ByteString>("bytes"),
    field<&ShellSnapshot::complete_screen, Bool>("complete_screen"),
};
inline constexpr RecordDesc<ShellSnapshot> kShellSnapshot{"struct ShellSnapshot", kShellSnapshotFields};

// ---- Writers and sizes ------------------------------------------------------------------------

// "exit_code" (map form only), then nil or the code in its shortest form.
template <class S>
void write_exit_code_field(Writer<S>& w, std::optional<std::int32_t> exit_code) {
  w.key("exit_code");
  if (exit_code) w.sint(*exit_code);
  else w.nil();
}
// "bytes" (map form only), then the byte string (empty: 90).
template <class S>
void write_bytes_field(Writer<S>& w, Bytes bytes) {
  w.key("bytes");
  write_byte_string(w, bytes);
}

// Exact encoded sizes, added to the counting writer's running total; each
// equals what write_record appends with the same settings.
void shell_descriptor_encoded_len(CountingWriter& c, const ShellDescriptor& d);
void git_history_item_encoded_len(CountingWriter& c, const GitHistoryItem& item);

}  // namespace nimbolux::protocol
