/*
 * Keeps the list of recently used targets in memory as a RecentStore and on disk as recent.json.
 * Changes to the file go through update_recent_file, which locks a separate lock file, loads, lets
 * a callback edit the store and saves if the callback asks for it. Decoding reads loose
 * FileRecords first, then turns them into RecentRecords; the RecentStore constructor sorts them
 * and makes their ids unique. The sort order matters to users too, because a selector can be a
 * position in the list.
 */
#include "nimbolux/cli/recent_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <map>
#include <set>

#include "json_doc.hpp"
#include "nimbolux/cli/config.hpp"
#include "nimbolux/cli/i18n.hpp"
#include "utf8_text.hpp"

namespace nimbolux::cli {
namespace {

using json::Check;
using json::Field;
using json::Value;

// Components as a path walk sees them: repeated and trailing separators and
// "." after the first component do not count.
std::vector<std::string> components(const std::string& p) {
  // For example "/a//b/./c/" gives "/", "a", "b", "c", and "./a" keeps its leading ".". A ".." is
  // kept as it is, since nothing is looked up on disk.
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back("/");
    while (i < p.size() && p[i] == '/') ++i;
  }
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
    i = j;
    while (i < p.size() && p[i] == '/') ++i;
  }
  return out;
}

std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// The first of base, base-<hash>, base-<hash>-2, -3, ... not taken. `next`
// remembers where each numbered run stopped: ids are only ever added to
// `taken`, so the numbers below stay taken, and many records of one project
// cost one step each instead of a walk from 2.
std::string fresh_id(const SessionKind& kind, const std::filesystem::path& project, const std::set<std::string>& taken,
                     std::map<std::string, std::uint64_t>* next = nullptr) {
  std::string base = recent_id_base(kind.str(), project);
  if (!taken.count(base)) return base;
  // The hash covers the whole path as given, so projects in different folders that share a last
  // component normally get different ids.
  std::string hashed = base + "-" + hex8(fnv1_32(text::to_utf8_lossy(project.native())));
  if (!taken.count(hashed)) return hashed;
  std::uint64_t first = 2;
  if (next != nullptr) {
    if (auto it = next->find(hashed); it != next->end()) first = it->second;
  }
  // Ends because `taken` is finite. After handing out number 3 the map holds 4, where the next
  // search for this hashed id begins.
  for (std::uint64_t n = first;; ++n) {
    std::string candidate = hashed + "-" + std::to_string(n);
    if (!taken.count(candidate)) {
      if (next != nullptr) (*next)[hashed] = n + 1;
      return candidate;
    }
  }
}

// A record as the file has it, before checks: `kind` is still plain text because it may be
// unknown, and fields that may be absent are optional.
struct FileRecord {
  std::string id, kind;
  std::optional<std::string> program, cmd;
  std::optional<std::vector<std::string>> args;
  std::filesystem::path project;
  std::string relay;
  std::uint64_t last_used_at = 0, use_count = 0;
};

Check read_file_record(const Value& v, FileRecord& r) {
  std::vector<Field> fields = {
      {"id", true, true, [&](const Value& x) { return json::read_string(x, r.id); }},
      {"kind", true, true, [&](const Value& x) { return json::read_string(x, r.kind); }},
      {"program", false, true, [&](const Value& x) { return json::read_optional_string(x, r.program); }},
      {"args", false, true, [&](const Value& x) { return json::read_optional_strings(x, r.args); }},
      {"cmd", false, true, [&](const Value& x) { return json::read_optional_string(x, r.cmd); }},
      {"project", true, true, [&](const Value& x) { return json::read_path(x, r.project); }},
      {"relay", true, true, [&](const Value& x) { return json::read_string(x, r.relay); }},
      {"last_used_at", true, true, [&](const Value& x) { return json::read_u64(x, r.last_used_at); }},
      {"use_count", true, true, [&](const Value& x) { return json::read_u64(x, r.use_count); }},
  };
  return json::read_record(v, "RecentRecordFile", fields);
}

// The first malformed record ends the read with its error and so fails the whole file, unlike a
// record of unknown kind, which decode_recent skips.
Check read_recent_file(const Value& v, std::vector<FileRecord>& records) {
  std::uint8_t version = 0;
  std::vector<Field> fields = {
      {"version", true, true, [&](const Value& x) { return json::read_u8(x, version); }},
      {"records", true, true,
       [&](const Value& x) -> Check {
         if (x.type != Value::Type::Array) return json::invalid_type(x, "a sequence");
         records.clear();
         for (const Value& item : x.items) {
           FileRecord r;
           if (auto e = read_file_record(item, r)) return e;
           records.push_back(std::move(r));
         }
         return std::nullopt;
       }},
  };
  return json::read_record(v, "RecentFile", fields);
}

std::uint64_t now_unix() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// An exclusive flock on "<file>.lock", released when the guard goes.
class FileLock {
 public:
  // Waits until another holder lets go. The lock file is left on disk afterwards: if it were
  // removed, one process could lock the old file and another a new one under the same name.
  static Result<FileLock> acquire(const std::filesystem::path& lock_path) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(text::os_error_text(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(text::os_error_text(err));
    }
    return FileLock(fd);
  }
  // The moved-from guard keeps -1, so the lock is not dropped when the temporary in acquire() is
  // destroyed.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

// FNV-1, which multiplies before the XOR; the reverse order is FNV-1a and gives other values. The
// hash ends up in stored ids, so a change here would make new ids differ from those already in the
// file. Empty input returns the starting value.
std::uint32_t fnv1_32(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

// Builds "<kind>-<slug>" from the last path component: "/work/My App!" gives the slug "my-app-",
// trimmed to "my-app". A path ending in "/", "." or "..", a name that is not UTF-8 or one without
// usable characters falls back to "project".
std::string recent_id_base(std::string_view kind, const std::filesystem::path& project) {
  auto parts = components(project.native());
  std::string source = "project";
  if (!parts.empty()) {
    const std::string& last = parts.back();
    if (last != "/" && last != "." && last != ".." && text::is_valid_utf8(last)) source = last;
  }
  std::string slug;
  for (unsigned char c : source) {
    if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += static_cast<char>(c);
    } else if ((c & 0xC0) == 0x80) {
      continue;  // continuation byte of a character already turned into "-"
    } else if (slug.empty() || slug.back() != '-') {
      // A run of other characters gives a single "-", and a multi-byte character counts once, by
      // its first byte.
      slug += '-';
    }
  }
  auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? "" : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) slug = "project";
  return std::string(kind) + "-" + slug;
}

// Compares spelling only: "/a/b" equals "/a//b/", but symbolic links and ".." are not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

// Sorting first lets the most recently used of several records with one id keep it; the later ones
// get a fresh id. New ids can change the order among equal timestamps, hence the second sort.
RecentStore::RecentStore(std::vector<RecentRecord> records) : records_(std::move(records)) {
  sort();
  std::set<std::string> taken;
  std::map<std::string, std::uint64_t> next;
  for (auto& r : records_) {
    if (taken.count(r.id)) r.id = fresh_id(r.kind, r.project, taken, &next);
    taken.insert(r.id);
  }
  sort();
}

// Newest first, ties by id. resolve_selector counts in this order, so each change to a timestamp
// or an id has to be followed by a sort.
void RecentStore::sort() {
  std::stable_sort(records_.begin(), records_.end(), [](const RecentRecord& a, const RecentRecord& b) {
    if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
    return a.id < b.id;
  });
}

// Every key the readers above look at, at any depth.
constexpr std::string_view kRecentKeys[] = {"version", "records", "id",           "kind",     "program", "args",
                                            "cmd",     "project", "relay", "last_used_at", "use_count"};

Result<RecentStore> decode_recent(std::string_view text) {
  auto doc = json::parse(text, kRecentKeys);
  if (!doc.ok()) return fail(json::with_position(text, doc.error()));
  std::vector<FileRecord> file;
  if (auto e = read_recent_file(*doc, file)) return fail(json::with_position(text, *e));
  std::vector<RecentRecord> records;
  for (auto& f : file) {
    auto kind = SessionKind::make(f.kind);
    if (!kind.ok()) continue;  // unknown kinds are dropped; the next save forgets them
    // `program` wins, then `cmd`, and a record with neither uses its kind as the program.
    // encode_recent writes only `program`, so `cmd` disappears at the next save.
    std::string program = f.program ? *f.program : f.cmd ? *f.cmd : f.kind;
    records.push_back(RecentRecord{std::move(f.id), std::move(*kind), std::move(program), f.args.value_or(std::vector<std::string>{}),
                                   std::move(f.project), std::move(f.relay), f.last_used_at, f.use_count});
  }
  return RecentStore(std::move(records));
}

Result<std::string> encode_recent(const RecentStore& store) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["version"] = 1;
  // No key may be added to `root` while this reference is in use: ordered_json keeps its members
  // in a vector, which can move them as it grows.
  auto& records = root["records"] = nlohmann::ordered_json::array();
  for (const auto& r : store.records()) {
    if (!text::is_valid_utf8(r.project.native())) return fail("path contains invalid UTF-8 characters");
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = r.id;
    o["kind"] = r.kind.str();
    o["program"] = r.program;
    o["args"] = r.args;
    o["project"] = r.project.native();
    o["relay"] = r.relay;
    o["last_used_at"] = r.last_used_at;
    o["use_count"] = r.use_count;
    records.push_back(std::move(o));
  }
  // dump throws when a string is not valid UTF-8. Only the project path was checked above, so ids,
  // programs, arguments and relays are caught here.
  try {
    return root.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// A missing file gives an empty store, so a first run needs no special case; a file that cannot be
// read or parsed is an error and is not replaced.
Result<RecentStore> RecentStore::load(const std::filesystem::path& path) {
  auto text = json::read_text_file(path);
  if (!text.ok()) return fail(std::move(text).error().context("failed to read " + path.string()));
  if (!text->has_value()) return RecentStore{};
  auto store = decode_recent(**text);
  if (!store.ok()) return fail(std::move(store).error().context("failed to parse " + path.string()));
  return store;
}

// Encodes before touching the file, so a record that cannot be encoded leaves the old content in
// place. Takes no lock itself; update_recent_file holds it around the call.
Result<void> RecentStore::save(const std::filesystem::path& path) const {
  if (path.has_parent_path()) {
    auto made = json::make_private_dirs(path.parent_path());
    if (!made.ok()) return fail(std::move(made).error().context("failed to create " + path.parent_path().string()));
  }
  auto contents = encode_recent(*this);
  if (!contents.ok()) return fail(std::move(contents).error().context("failed to encode " + path.string()));
  auto written = json::replace_file(path, *contents);
  if (!written.ok()) return fail(std::move(written).error().context("failed to write " + path.string()));
  return {};
}

// The same kind, project, relay, program and arguments make the same target, whose record is
// refreshed; any difference adds a new one. The result tells update_recent_file whether to save.
bool RecentStore::upsert_target(const TargetCommand& target, std::uint64_t now) {
  if (!target.project || !target.relay) return false;
  for (auto& r : records_) {
    if (r.kind == target.kind && same_path(r.project, *target.project) && r.relay == target.relay->url &&
        r.program == target.program && r.args == target.args) {
      r.last_used_at = now;
      if (r.use_count != UINT64_MAX) ++r.use_count;
      // After this `r` refers to whichever record now stands at that position, so it must not be
      // used again.
      sort();
      return true;
    }
  }
  std::set<std::string> taken;
  for (const auto& r : records_) taken.insert(r.id);
  records_.push_back(RecentRecord{fresh_id(target.kind, *target.project, taken), target.kind, target.program,
                                  target.args, *target.project, target.relay->url, now, 1});
  sort();
  return true;
}

// Numbers come first and count from 1. With two records "2" gives index 1, while "3" is past the
// end and is then tried as an id.
Result<std::size_t> RecentStore::resolve_selector(std::string_view selector) const {
  if (auto n = text::parse_u64(selector)) {
    if (*n == 0) return fail("recent selector starts at 1");
    if (*n <= records_.size()) return static_cast<std::size_t>(*n - 1);
  }
  for (std::size_t i = 0; i < records_.size(); ++i)
    if (records_[i].id == selector) return i;
  return fail("recent session not found: " + std::string(selector));
}

// Erasing keeps the order, so no sort is needed, but the records behind it move up one number. The
// store must be saved for this to last.
Result<RecentRecord> RecentStore::forget(std::string_view selector) {
  std::size_t i = NIMBOLUX_TRY(resolve_selector(selector));
  RecentRecord r = std::move(records_[i]);
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
  return r;
}

Result<std::filesystem::path> recent_file_path() { return NIMBOLUX_TRY(config_dir()) / "recent.json"; }

// The folder is made first because the lock file lives in it. The lock is held from before the
// load until after the save, so two processes cannot both start from the same old list and lose
// one of the changes.
Result<void> update_recent_file(const std::filesystem::path& path, const std::function<bool(RecentStore&)>& change) {
  if (path.has_parent_path()) {
    auto made = json::make_private_dirs(path.parent_path());
    if (!made.ok()) return fail(std::move(made).error().context("failed to create " + path.parent_path().string()));
  }
  auto lock_path = path;
  lock_path += ".lock";
  auto lock = FileLock::acquire(lock_path);
  if (!lock.ok()) return fail(std::move(lock).error().context("failed to lock " + lock_path.string()));
  auto store = NIMBOLUX_TRY(RecentStore::load(path));
  // The callback returned false: the file stays as it was, and this counts as success.
  if (!change(store)) return {};
  return store.save(path);
}

Result<void> remember_recent_target_at(const std::filesystem::path& path, const TargetCommand& target,
                                       std::uint64_t now) {
  // Targets that are never recorded leave the file and its folder alone.
  if (!target.project || !target.relay) return {};
  return update_recent_file(path, [&](RecentStore& store) { return store.upsert_target(target, now); });
}

Result<void> remember_recent_target(const TargetCommand& target) {
  auto path = NIMBOLUX_TRY(recent_file_path());
  return remember_recent_target_at(path, target, now_unix());
}

// Losing an entry in the recent list must not stop the session, so the error ends here as a
// warning on stderr.
void remember_recent_target_or_warn(const TargetCommand& target) {
  auto r = remember_recent_target(target);
  if (r.ok()) return;
  auto prefix = tr(language_from_system_locale(), "warning: failed to update recent sessions", "警告：更新最近会话失败");
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(prefix.size()), prefix.data(), r.error().chain().c_str());
}

}  // namespace nimbolux::cli
