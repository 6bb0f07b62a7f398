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
extern const RecordDesc<DirectoryEntry> kDirectoryEntry;
using DirectoryEntryList = List<Record<kDirectoryEntry>>;

struct DirectoryPage {
  std::string path;
  std::vector<DirectoryEntry> entries;
  std::optional<std::uint16_t> next_offset;
  bool has_more = false;
  bool capped = false;
  bool operator==(const DirectoryPage&) const = default;
};
extern const RecordDesc<DirectoryPage> kDirectoryPage;

struct FileSearchPage {
  std::vector<DirectoryEntry> entries;
  bool capped = false;
  bool operator==(const FileSearchPage&) const = default;
};
extern const RecordDesc<FileSearchPage> kFileSearchPage;

// ---- Archive and database listings (inside file previews) ------------------------------

struct ArchiveEntry {
  std::string path;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_seconds;
  bool operator==(const ArchiveEntry&) const = default;
};
extern const RecordDesc<ArchiveEntry> kArchiveEntry;
using ArchiveEntryList = List<Record<kArchiveEntry>>;

struct DatabaseColumn {
  std::string name;
  std::string declared_type;
  bool nullable = false;
  bool primary_key = false;
  bool operator==(const DatabaseColumn&) const = default;
};
extern const RecordDesc<DatabaseColumn> kDatabaseColumn;
using DatabaseColumnList = List<Record<kDatabaseColumn>>;

struct DatabaseObject {
  std::string name;
  std::string kind;  // "table", "view" or "index"; free text to a reader
  std::optional<std::string> table_name;
  std::vector<DatabaseColumn> columns;
  bool operator==(const DatabaseObject&) const = default;
};
extern const RecordDesc<DatabaseObject> kDatabaseObject;
using DatabaseObjectList = List<Record<kDatabaseObject>>;

// ---- Git ----------------------------------------------------------------------------------

struct GitChange {
  std::string path;
  std::optional<std::string> old_path;
  std::string status;  // "added", "modified", ..., or git's letter in lower case
  bool staged = false;
  bool operator==(const GitChange&) const = default;
};
extern const RecordDesc<GitChange> kGitChange;
using GitChangeList = List<Record<kGitChange>>;

struct GitStatus {
  std::string branch;
  std::vector<GitChange> changes;
  std::string fingerprint;
  bool operator==(const GitStatus&) const = default;
};
extern const RecordDesc<GitStatus> kGitStatus;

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
extern const RecordDesc<GitSummary> kGitSummary;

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
extern const RecordDesc<GitHistoryItem> kGitHistoryItem;

struct ContentPage {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> next_cursor;
  bool truncated = false;
  bool operator==(const ContentPage&) const = default;
};
extern const RecordDesc<ContentPage> kContentPage;

struct GitHistoryPage {
  std::vector<GitHistoryItem> items;
  std::optional<std::string> next_cursor;
  bool operator==(const GitHistoryPage&) const = default;
};
extern const RecordDesc<GitHistoryPage> kGitHistoryPage;

struct GitCommitDetail {
  GitHistoryItem item;
  std::string body;
  std::vector<GitChange> changed_paths;
  ContentPage diff;
  bool operator==(const GitCommitDetail&) const = default;
};
extern const RecordDesc<GitCommitDetail> kGitCommitDetail;

struct GitRef {
  std::string name;
  std::string short_name;
  std::string kind;  // "local", "remote" or "tag"; free text to a reader
  bool current = false;
  std::string oid;
  bool operator==(const GitRef&) const = default;
};
extern const RecordDesc<GitRef> kGitRef;
using GitRefList = List<Record<kGitRef>>;

struct GitMutationResult {
  std::string operation_id;
  GitSummary summary;
  bool operator==(const GitMutationResult&) const = default;
};
extern const RecordDesc<GitMutationResult> kGitMutationResult;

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
extern const RecordDesc<ShellDescriptor> kShellDescriptor;
using ShellDescriptorList = List<Record<kShellDescriptor>>;

struct ShellSnapshot {
  ShellDescriptor descriptor;
  std::uint64_t first_output_seq = 0;
  std::uint64_t last_output_seq = 0;
  std::vector<std::uint8_t> bytes;
  bool complete_screen = false;
  bool operator==(const ShellSnapshot&) const = default;
};
extern const RecordDesc<ShellSnapshot> kShellSnapshot;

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
