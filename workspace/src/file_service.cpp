#include "nimbolux/workspace/file_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "text.hpp"

namespace nimbolux::workspace {
namespace fs = std::filesystem;
using protocol::DirectoryEntry;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct RawEntry {
  std::string name;  // bytes as read
  unsigned char type = DT_UNKNOWN;
};

// Reads every entry but "." and ".."; errno of a failed read, or 0.
int read_entries(DIR* d, std::vector<RawEntry>& out) {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) return errno;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
}

struct Inspected {
  std::string name;   // as text
  std::string lower;  // its lowercase
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;
};

// One entry of a directory whose canonical path is dir_canonical (inside the
// root). Absent: left out silently. Links, and entries of unknown type, are
// opened beneath the root handle (a link leading out, or a folder on the way
// swapped for one, leaves the entry out) and described through that
// descriptor; other entries are where they were read.
WorkspaceResult<std::optional<Inspected>> inspect(int dir_fd, const fs::path& dir_canonical, const RawEntry& raw,
                                                 const ProjectRoot& root) {
  struct stat st{};
  if (raw.type != DT_LNK && raw.type != DT_UNKNOWN) {
    if (::fstatat(dir_fd, raw.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::optional<Inspected>{};  // removed meanwhile
      return fail(WorkspaceServiceError::io(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      // Replaced by a link since it was read: follow it like any link.
      return inspect(dir_fd, dir_canonical, RawEntry{raw.name, DT_LNK}, root);
    }
  } else {
    const fs::path rel = (dir_canonical / raw.name).lexically_relative(root.root());
    auto opened = open_beneath(root.fd(), root.root(), rel.native(), O_PATH | O_CLOEXEC);
    if (!opened) return std::optional<Inspected>{};
    if (::fstat(opened->get(), &st) != 0) return fail(WorkspaceServiceError::io(errno));
  }
  Inspected out;
  out.name = text::lossy(raw.name);
  out.is_directory = S_ISDIR(st.st_mode);
  if (out.is_directory && is_skipped_directory_name(out.name)) return std::optional<Inspected>{};
  out.lower = text::to_lower(out.name);
  out.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (st.st_mtim.tv_sec >= 0) out.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  return std::optional<Inspected>(std::move(out));
}

// Path joining as the client wrote the parent: "" + n is n, "a/" + n is a/n.
std::string join_text(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

DirectoryEntry to_entry(Inspected&& e, std::string path) {
  return DirectoryEntry{std::move(e.name), std::move(path), e.is_directory, e.size, e.modified};
}

std::uint16_t page_size(std::uint16_t limit) { return limit == 0 ? 1 : std::min(limit, kPageSizeLimit); }

}  // namespace

bool is_skipped_directory_name(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {".git", "dist", "build", ".next", "target", ".cache",
                                                  "node_modules"};
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

WorkspaceResult<protocol::DirectoryPage> FileService::list(std::string_view path, std::uint16_t offset,
                                                           std::uint16_t limit) const {
  // Opened beneath the root handle and read through that descriptor alone.
  auto opened = NIMBOLUX_TRY(root_.open(path, O_RDONLY | O_NONBLOCK));
  struct stat st{};
  if (::fstat(opened.get(), &st) != 0) return fail(WorkspaceServiceError::io(errno));
  if (!S_ISDIR(st.st_mode)) return fail(WorkspaceServiceError::invalid_request("path is not a directory"));
  const fs::path dir = NIMBOLUX_TRY([&]() -> WorkspaceResult<fs::path> {
    auto named = descriptor_path(opened.get());
    if (!named) return fail(WorkspaceServiceError::io(named.error()));
    return std::move(named).value();
  }());

  DirHandle d(::fdopendir(opened.get()));
  if (!d) return fail(WorkspaceServiceError::io(errno));
  (void)opened.release();  // the DIR owns it now
  std::vector<RawEntry> raw;
  if (int err = read_entries(d.get(), raw); err != 0) return fail(WorkspaceServiceError::io(err));

  std::vector<Inspected> kept;
  kept.reserve(raw.size());
  for (const auto& r : raw) {
    auto e = NIMBOLUX_TRY(inspect(::dirfd(d.get()), dir, r, root_));
    if (e) kept.push_back(std::move(*e));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Inspected& a, const Inspected& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.name < b.name;
  });

  protocol::DirectoryPage page;
  page.path = std::string(path);
  page.capped = kept.size() > kListingEntryLimit;
  if (page.capped) kept.resize(kListingEntryLimit);
  const std::size_t count = kept.size();
  const std::size_t start = std::min<std::size_t>(offset, count);
  const std::size_t end = start + page_size(limit);
  const std::size_t stop = std::min(end, count);
  for (std::size_t i = start; i < stop; ++i) {
    std::string entry_path = join_text(path, kept[i].name);
    page.entries.push_back(to_entry(std::move(kept[i]), std::move(entry_path)));
  }
  page.has_more = end < count;
  if (page.has_more) page.next_offset = static_cast<std::uint16_t>(stop);
  return page;
}

WorkspaceResult<protocol::FileSearchPage> FileService::search(std::string_view query, std::uint16_t limit) const {
  const std::string needle = text::to_lower(text::trim_unicode_space(query));
  if (needle.empty()) return fail(WorkspaceServiceError::invalid_request("search query is empty"));
  const std::size_t max_hits = page_size(limit);

  // Every folder is opened beneath the root handle by its path from the root
  // and read through that descriptor alone, so a folder swapped for a link
  // meanwhile cannot lead the walk outside.
  struct Frame {
    std::string raw_rel;    // as the names are on disk, from the root
    std::string rel;        // as text
    std::string rel_lower;  // its lowercase
  };
  struct Hit {
    std::string lower;
    DirectoryEntry entry;
  };
  std::vector<Frame> stack{{"", "", ""}};
  std::set<std::pair<dev_t, ino_t>> visited;
  std::size_t examined = 0;
  bool stopped = false;
  std::vector<Hit> hits;

  while (!stack.empty() && !stopped) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    auto opened = root_.open(frame.raw_rel, O_RDONLY | O_NONBLOCK | O_DIRECTORY);
    if (!opened) {
      if (frame.raw_rel.empty()) return fail(std::move(opened).error());
      continue;  // gone, replaced, or leading outside since it was listed
    }
    struct stat st{};
    if (::fstat(opened->get(), &st) != 0) return fail(WorkspaceServiceError::io(errno));
    if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
    auto named = descriptor_path(opened->get());
    if (!named) return fail(WorkspaceServiceError::io(named.error()));
    const fs::path canonical = std::move(named).value();
    if (!is_within(canonical, root_.root())) continue;

    DirHandle d(::fdopendir(opened->get()));
    if (!d) return fail(WorkspaceServiceError::io(errno));
    (void)opened->release();  // the DIR owns it now
    std::vector<RawEntry> raw;
    (void)read_entries(d.get(), raw);  // a failing read leaves the rest out
    struct Named {
      std::string lower;
      const RawEntry* raw;
    };
    std::vector<Named> order;
    order.reserve(raw.size());
    for (const auto& r : raw) order.push_back({text::to_lower(text::lossy(r.name)), &r});
    std::stable_sort(order.begin(), order.end(), [](const Named& a, const Named& b) { return a.lower < b.lower; });

    std::vector<Frame> children;
    for (const auto& n : order) {
      if (examined >= kSearchExaminedLimit) {
        stopped = true;
        children.clear();
        break;
      }
      ++examined;
      auto inspected = NIMBOLUX_TRY(inspect(::dirfd(d.get()), canonical, *n.raw, root_));
      if (!inspected) continue;
      Inspected& e = *inspected;
      std::string child_rel = join_text(frame.rel, e.name);
      std::string child_lower = frame.rel_lower.empty() ? e.lower : frame.rel_lower + "/" + e.lower;
      if (e.is_directory) {
        std::string child_raw = frame.raw_rel.empty() ? n.raw->name : frame.raw_rel + "/" + n.raw->name;
        children.push_back({std::move(child_raw), child_rel, child_lower});
      }
      if (child_lower.find(needle) != std::string::npos) {
        hits.push_back({std::move(child_lower), to_entry(std::move(e), std::move(child_rel))});
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }

  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.entry.path < b.entry.path;
  });
  protocol::FileSearchPage page;
  page.capped = stopped || hits.size() > max_hits;
  if (hits.size() > max_hits) hits.resize(max_hits);
  page.entries.reserve(hits.size());
  for (auto& h : hits) page.entries.push_back(std::move(h.entry));
  return page;
}

}  // namespace nimbolux::workspace
