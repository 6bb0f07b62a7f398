/*
 * Resolves a project path, lists its entries, reads files for preview and turns the results into
 * JSON for the panel. The listing and reading calls both go through project_root, which gives the
 * canonical root and project id that a FileService is built from. A preview arrives as a variant
 * and is flattened into one WorkspaceFile whose kind tells the reader how to take its content.
 * Archives and databases are rendered as plain text, images as data URLs.
 */
#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>

#include "nimbolux/desktop/panel.hpp"
#include "nimbolux/workspace/file_service.hpp"
#include "nimbolux/workspace/project_root.hpp"
#include "nimbolux/workspace/text.hpp"

namespace nimbolux::desktop::panel {
namespace {

namespace text = nimbolux::workspace::text;

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the NUL: 3 bytes give a length of 5, of which 4 are kept.
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Changes ASCII letters only, so it does not depend on the locale and leaves the bytes of longer
// UTF-8 characters alone.
std::string ascii_upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A missing value is written as null, so the key is still present in the object.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

GitResult<PanelProject> project_root(std::string_view project) {
  // Tested before the path reaches system calls, which would stop reading it at the NUL.
  if (project.find('\0') != std::string_view::npos) return fail(workspace::WorkspaceServiceError::io(EINVAL).message);
  auto canonical = workspace::canonicalize(std::filesystem::path(std::string(project)));
  if (!canonical) return fail(workspace::WorkspaceServiceError::io(canonical.error()).message);
  std::error_code ec;
  if (!std::filesystem::is_directory(*canonical, ec)) return fail("project root is not a directory");
  // Must come before the return statement, which moves the path out of canonical.
  auto id = workspace::project_id_for(*canonical);
  return PanelProject{workspace::ProjectRoot(std::move(canonical).value()), std::move(id)};
}

GitResult<std::filesystem::path> project_directory(std::string_view project) {
  auto root = NIMBOLUX_TRY(project_root(project));
  return root.root.root();
}

GitResult<WorkspaceEntriesPage> list_workspace_entries_page_impl(std::string_view project,
                                                                 std::string_view relative_path,
                                                                 std::uint64_t offset, std::uint64_t limit) {
  auto root = NIMBOLUX_TRY(project_root(project));
  workspace::FileService files(std::move(root.root), std::move(root.id));
  // Limited before narrowing: a plain cast to 16 bits would turn an offset of 65536 into 0 and
  // show the first page again.
  const auto page_offset = static_cast<std::uint16_t>(std::min<std::uint64_t>(offset, kEntryOffsetLimit));
  // A limit of 0 becomes 1 and 500 becomes 100.
  const auto page_size = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(limit, 1, 100));
  auto listed = files.list(relative_path, page_offset, page_size);
  if (!listed) return fail(listed.error().message);
  WorkspaceEntriesPage page;
  page.has_more = listed->has_more;
  page.capped = listed->capped;
  // The strings are moved out, so listed's entries must not be read after this loop.
  for (auto& e : listed->entries) {
    page.entries.push_back({std::move(e.name), std::move(e.path), e.is_directory, e.size, e.modified_unix_seconds});
  }
  return page;
}

// Lower-cased extension of the last component: "src/A.MD" gives "md", "x.tar.gz" gives "gz" and
// ".bashrc" gives nothing. "name." gives an empty string, which is not the same as nullopt.
std::optional<std::string> limit_extension(std::string_view relative_path) {
  auto slash = relative_path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  // Without this the second dot would count as the start of an empty extension.
  if (last == "..") return std::nullopt;
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(last.substr(dot + 1));
  // An extension that is not valid UTF-8 changes in the conversion and counts as none.
  if (text::lossy(ext) != ext) return std::nullopt;
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// One line for each entry, such as "DIR\tsrc" or "12 B\tsrc/a.c", with no newline after the last.
std::string render_archive_listing(const std::vector<protocol::ArchiveEntry>& entries, bool has_more) {
  std::vector<std::string> lines;
  for (const auto& e : entries) {
    lines.push_back((e.is_directory ? std::string("DIR") : std::to_string(e.size) + " B") + "\t" + e.path);
  }
  // The bytes are a UTF-8 ellipsis. The number is fixed text, not taken from entries, so it has to
  // be kept in step with the page size by hand.
  if (has_more) lines.emplace_back("\xE2\x80\xA6 Showing the first 50 items");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// An object of kind "table" named users with one key column reads "TABLE  users", then "  id
// INTEGER  PRIMARY KEY NOT NULL". A column with no declared type is shown as ANY.
std::string render_database_schema(const std::vector<protocol::DatabaseObject>& objects, bool has_more) {
  std::vector<std::string> lines;
  for (const auto& o : objects) {
    lines.push_back(ascii_upper(o.kind) + "  " + o.name + (o.table_name ? " ON " + *o.table_name : std::string()));
    for (const auto& c : o.columns) {
      std::string constraints;
      if (c.primary_key) constraints = "PRIMARY KEY";
      if (!c.nullable) constraints += constraints.empty() ? "NOT NULL" : " NOT NULL";
      lines.push_back("  " + c.name + "  " + (c.declared_type.empty() ? std::string("ANY") : c.declared_type) +
                      (constraints.empty() ? std::string() : "  " + constraints));
    }
    // The blank line parts one object from the next; the one after the last object is stripped at
    // the end.
    lines.emplace_back();
  }
  if (has_more) lines.emplace_back("\xE2\x80\xA6 Showing the first 50 objects");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(out.data());
  auto end = static_cast<std::int32_t>(out.size());
  // Walks back one whole character at a time, moving end only when that character is white space.
  // Malformed bytes give a negative c and stop the walk.
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  out.resize(static_cast<std::size_t>(end));
  return out;
}

GitResult<WorkspaceFile> read_workspace_file_impl(std::string_view project, std::string_view relative_path,
                                                  std::uint64_t max_bytes) {
  const auto ext = limit_extension(relative_path);
  const std::uint64_t text_limit = ext && (*ext == "md" || *ext == "markdown") ? kMarkdownTextLimit : kTextLimit;
  static constexpr std::string_view kImageExtensions[] = {"png", "jpg", "gif", "jpeg", "webp"};
  const bool image = ext && std::find(std::begin(kImageExtensions), std::end(kImageExtensions), *ext) !=
                                std::end(kImageExtensions);
  // For image extensions the caller's max_bytes is ignored, because part of an image cannot be
  // shown. Otherwise it is held between 1 and the text limit, so 0 still reads one byte.
  const std::uint64_t byte_limit = image ? kImageLimit : std::clamp<std::uint64_t>(max_bytes, 1, text_limit);
  auto root = NIMBOLUX_TRY(project_root(project));
  workspace::FileService files(std::move(root.root), std::move(root.id));
  auto preview = files.read_with_limits(relative_path, byte_limit, protocol::ImageVariant::original,
                                        {text_limit, kImageLimit, kDatabaseLimit, true});
  if (!preview) return fail(preview.error().message);
  return std::visit(
      [](auto& p) -> WorkspaceFile {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, protocol::TextPreview>) {
          // Taken before the move: braced initializers run left to right, so a size read inside
          // the braces would come from a moved-from string. It measures the content returned, not
          // the file, when truncated is set.
          const auto size = p.content.size();
          return {"text", std::move(p.content), std::nullopt, size, p.truncated};
        } else if constexpr (std::is_same_v<P, protocol::ImagePreview>) {
          // The size is that of the raw image, not of the longer base64 text.
          return {"image", "data:" + p.mime + ";base64," + base64(p.bytes), p.mime, p.bytes.size()};
        } else if constexpr (std::is_same_v<P, protocol::ArchivePreview>) {
          return {"archive", render_archive_listing(p.entries, p.has_more), p.format, 0};
        } else if constexpr (std::is_same_v<P, protocol::DatabasePreview>) {
          return {"database", render_database_schema(p.objects, p.has_more), p.format, p.size};
        } else if constexpr (std::is_same_v<P, protocol::BinaryPreview>) {
          return {"binary", "", std::nullopt, p.size};
        } else {
          // Catches whatever alternative is left, so a preview type added to the variant would
          // show as too_large until it gets its own branch.
          return {"too_large", "", std::nullopt, p.size};
        }
      },
      *preview);
}

Json to_json(const WorkspaceEntriesPage& page) {
  Json entries = Json::array();
  for (const auto& e : page.entries) {
    Json j;
    j["name"] = e.name;
    j["relative_path"] = e.relative_path;
    j["is_dir"] = e.is_dir;
    j["size_bytes"] = e.size_bytes;
    j["modified_unix_seconds"] = optional_json(e.modified_unix_seconds);
    entries.push_back(std::move(j));
  }
  Json j;
  j["entries"] = std::move(entries);
  j["has_more"] = page.has_more;
  j["capped"] = page.capped;
  return j;
}

Json to_json(const WorkspaceFile& file) {
  Json j;
  j["kind"] = file.kind;
  j["content"] = file.content;
  j["mime_type"] = optional_json(file.mime_type);
  j["size_bytes"] = file.size_bytes;
  // The key is written only when true; readers must take its absence as false.
  if (file.truncated) j["truncated"] = true;
  return j;
}

Json to_json(const git::RepositorySummary& s) {
  Json j;
  j["is_repo"] = s.is_repo;
  j["branch"] = optional_json(s.branch);
  j["upstream"] = optional_json(s.upstream);
  j["ahead"] = s.ahead;
  j["behind"] = s.behind;
  j["operation"] = optional_json(s.operation);
  return j;
}

Json to_json(const std::vector<git::GitRef>& refs) {
  // Starts as an array so that an empty list is written as [] and not null.
  Json out = Json::array();
  for (const auto& r : refs) {
    Json j;
    j["name"] = r.name;
    j["kind"] = r.kind;
    j["current"] = r.current;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace nimbolux::desktop::panel
