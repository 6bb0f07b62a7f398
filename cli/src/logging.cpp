#include "nimbolux/cli/logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "pairing_fs.hpp"
#include "utf8_text.hpp"

namespace nimbolux::cli::logging {

struct WorkerCount {
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
};

namespace {

std::uint64_t max_bytes() { return env_u64("NIMBOLUX_LOG_MAX_BYTES").value_or(kDefaultMaxBytes); }

std::uint64_t retain_seconds() {
  std::uint64_t days = env_u64("NIMBOLUX_LOG_RETAIN_DAYS").value_or(kDefaultRetainDays);
  return days > UINT64_MAX / 86400 ? UINT64_MAX : days * 86400;
}

// Without following a link or blocking on a pipe; only a regular file of
// this user is written to.
int open_log(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void lock_fd(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Moves without ever replacing an existing file.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, int& err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  if (err != EINVAL && err != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: link refuses an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

bool name_taken(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::filesystem::path gz_name(const std::filesystem::path& archive) {
  auto p = archive;
  p += ".gz";
  return p;
}

// Deflates `in` into `out` as one gzip member (level 6, no name, mtime 0).
bool gzip_fd(int in, int out) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::vector<unsigned char> ibuf(65536), obuf(65536);
  bool ok = true;
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    ssize_t n = ::read(in, ibuf.data(), ibuf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      std::size_t have = obuf.size() - zs.avail_out;
      for (std::size_t off = 0; off < have;) {
        ssize_t w = ::write(out, obuf.data() + off, have - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        off += static_cast<std::size_t>(w);
      }
    } while (ok && zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return ok;
}

// Compresses one archive beside itself, then prunes the folder. The gzip file
// appears under its final name only when complete, with the archive's time.
void compress_archive(const std::filesystem::path& archive, const std::filesystem::path& dir,
                      const std::filesystem::path& lock_path) {
  // The rotating writer still holds the lock while it finishes its line; once
  // it lets go, no writer touches the archive again.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lock >= 0) {
    lock_fd(lock);
    ::close(lock);
  }
  int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in >= 0) {
    struct stat st {};
    bool have_time = ::fstat(in, &st) == 0;
    std::string name = ".";
    name += archive.filename().native();
    name += ".gz.tmp-XXXXXX";
    std::string tmp = (dir / name).string();
    int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out >= 0) {
      bool ok = gzip_fd(in, out) && ::fsync(out) == 0;
      if (ok && have_time) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
      }
      ok = ::close(out) == 0 && ok;
      int err = 0;
      if (ok && rename_no_replace(tmp, gz_name(archive), err)) {
        ::unlink(archive.c_str());
      } else {
        ::unlink(tmp.c_str());
      }
    }
    ::close(in);
  }
  prune_log_archives(dir);
}

struct ArchiveEntry {
  std::string name;
  struct timespec mtime;
  std::string stamp;
  std::uint64_t counter;
};

// Rotation order from the name, for archives whose times are equal.
void parse_rotation(ArchiveEntry& e) {
  std::string_view core = e.name;
  core.remove_prefix(4);  // "cli-"
  core.remove_suffix(core.size() >= 7 && core.substr(core.size() - 7) == ".log.gz" ? 7 : 4);
  e.stamp = std::string(core);
  e.counter = 0;
  auto dash = core.rfind('-');
  if (dash != std::string_view::npos && dash >= 17) {
    if (auto n = text::parse_u64(core.substr(dash + 1)); n && core[dash + 1] != '+') {
      e.stamp = std::string(core.substr(0, dash));
      e.counter = *n;
    }
  }
}

bool newer(const ArchiveEntry& a, const ArchiveEntry& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
  if (a.stamp != b.stamp) return a.stamp > b.stamp;
  return a.counter > b.counter;
}

}  // namespace

std::optional<std::uint64_t> env_u64(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return text::parse_u64(text::trim_unicode_space(v));
}

bool debug_enabled() {
  const char* v = std::getenv("NIMBOLUX_DEBUG");
  if (v == nullptr || !text::is_valid_utf8(v)) return false;
  std::string s(text::trim_unicode_space(v));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  char buf[64];
  if (::localtime_r(&now, &tm) != nullptr && std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) > 0) return buf;
  return std::to_string(static_cast<long long>(now));
}

std::string rotation_stamp(std::string_view timestamp) {
  std::string out;
  for (char c : timestamp) {
    if (c == ' ') c = '-';
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
  }
  return out;
}

std::string format_byte_preview(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t n = std::min<std::size_t>(bytes.size(), 32);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  if (bytes.size() > 32) out += " ...";
  return out;
}

std::string format_byte_classes(std::span<const std::uint8_t> bytes) {
  std::size_t printable = 0, space = 0, escape = 0, control = 0, non_ascii = 0;
  for (std::uint8_t b : bytes) {
    if (b == 0x1B) ++escape;
    else if (b == '\r' || b == '\n' || b == '\t') ++space;
    else if (b < 0x20 || b == 0x7F) ++control;
    else if (b >= 0x80) ++non_ascii;
    else ++printable;
  }
  return "printable=" + std::to_string(printable) + " line_space=" + std::to_string(space) +
         " escape=" + std::to_string(escape) + " control=" + std::to_string(control) +
         " non_ascii=" + std::to_string(non_ascii);
}

std::string escape_message(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
      // C1 controls (U+0080–U+009F) act like escape sequences on many terminals.
      unsigned char d = static_cast<unsigned char>(message[++i]);
      out += "\\u{";
      out += kHex[d >> 4];
      out += kHex[d & 0xF];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_archive_name(std::string_view name) {
  if (name == "cli.log" || name.substr(0, 4) != "cli-" || !text::is_valid_utf8(name)) return false;
  auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
  return ends(".log.gz") || ends(".log");
}

void prune_log_archives(const std::filesystem::path& dir) {
  std::uint64_t max_age = retain_seconds();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::vector<ArchiveEntry> entries;
  while (dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (!is_archive_name(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ArchiveEntry e{std::string(name), st.st_mtim, {}, 0};
    parse_rotation(e);
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), newer);
  // An archive seen both plain and compressed (a worker between its rename and
  // its delete) is one archive: counting it twice would push out a newer one.
  std::map<std::string, std::size_t> ranks;
  for (const auto& e : entries) {
    std::string base = e.name.ends_with(".log.gz") ? e.name.substr(0, e.name.size() - 3) : e.name;
    std::size_t rank = ranks.emplace(base, ranks.size()).first->second;
    bool expired = false;
    if (e.mtime.tv_sec < now.tv_sec || (e.mtime.tv_sec == now.tv_sec && e.mtime.tv_nsec < now.tv_nsec)) {
      // Age in whole seconds, rounded up, so that a zero retention removes every past archive.
      std::uint64_t age = static_cast<std::uint64_t>(now.tv_sec - e.mtime.tv_sec) + (now.tv_nsec > e.mtime.tv_nsec ? 1 : 0);
      expired = age > max_age;
    }
    if (rank >= kMaxArchives || expired) ::unlinkat(dfd, e.name.c_str(), 0);
  }
  ::closedir(d);
}

std::unique_ptr<LogFile> LogFile::open(const std::filesystem::path& project_dir) {
  std::error_code ec;
  pairing_fs::create_private_directories(project_dir, ec);
  auto dir = project_dir / ".nimbolux";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;  // a link is not followed
  // Another user's folder (a shared or hostile checkout) gets no log at all.
  if (st.st_uid != ::geteuid()) return nullptr;
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);

  // Writers of every process serialise on this file: it is never renamed,
  // unlike the log itself.
  auto lock_path = dir / "cli.log.lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (lock < 0) return nullptr;
  if (::fstat(lock, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(lock);
    return nullptr;
  }
  auto path = dir / "cli.log";
  int fd = open_log(path);
  if (fd < 0) {
    ::close(lock);
    return nullptr;
  }
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  std::unique_ptr<LogFile> log(new LogFile(path, lock_path, fd, lock));
  // A file already at its limit is archived before the first line.
  std::lock_guard<std::mutex> g(log->mu_);
  lock_fd(log->lock_fd_);
  if (log->follow_current_file() && ::fstat(log->fd_, &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) >= max_bytes())
    log->rotate_locked();
  ::flock(log->lock_fd_, LOCK_UN);
  return log;
}

LogFile::LogFile(std::filesystem::path path, std::filesystem::path lock_path, int fd, int lock_fd)
    : path_(std::move(path)),
      lock_path_(std::move(lock_path)),
      fd_(fd),
      lock_fd_(lock_fd),
      workers_(std::make_shared<WorkerCount>()) {}

LogFile::~LogFile() {
  wait_for_workers();
  ::close(fd_);
  ::close(lock_fd_);
}

void LogFile::wait_for_workers() const {
  std::unique_lock<std::mutex> g(workers_->mu);
  workers_->idle.wait(g, [&] { return workers_->active == 0; });
}

// Under the folder lock: when another process has rotated the file away,
// switch to the file now at the path.
bool LogFile::follow_current_file() {
  struct stat mine {}, at_path {};
  if (::fstat(fd_, &mine) != 0) return false;
  if (::lstat(path_.c_str(), &at_path) == 0 && at_path.st_dev == mine.st_dev && at_path.st_ino == mine.st_ino)
    return true;
  int fresh = open_log(path_);
  if (fresh < 0) return false;
  ::close(fd_);
  fd_ = fresh;
  return true;
}

void LogFile::rotate_locked() {
  auto dir = path_.parent_path();
  std::string stamp = rotation_stamp(local_timestamp());
  // Names follow rotation order: after the highest counter of this stamp still
  // in the folder, so a pruned low name is not reused for newer lines. Never
  // replace an archive: counters go on past 99 when needed.
  std::uint64_t first = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* de = ::readdir(d)) {
      if (!is_archive_name(de->d_name)) continue;
      ArchiveEntry e{de->d_name, {}, {}, 0};
      parse_rotation(e);
      if (e.stamp == stamp) first = std::max(first, e.counter + 1);
    }
    ::closedir(d);
  }
  for (std::uint64_t n = first; n < first + 100000; ++n) {
    auto name = dir / (n == 0 ? "cli-" + stamp + ".log" : "cli-" + stamp + "-" + std::to_string(n) + ".log");
    if (name_taken(name) || name_taken(gz_name(name))) continue;
    int err = 0;
    if (!rename_no_replace(path_, name, err)) {
      if (err == EEXIST) continue;
      break;  // nothing archived; the file keeps growing until the next try
    }
    {
      std::lock_guard<std::mutex> g(workers_->mu);
      ++workers_->active;
    }
    auto workers = workers_;
    try {
      auto lock_path = lock_path_;
      std::thread([name, dir, lock_path, workers] {
        compress_archive(name, dir, lock_path);
        std::lock_guard<std::mutex> g(workers->mu);
        --workers->active;
        workers->idle.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the archive stays uncompressed until a later worker prunes it.
      std::lock_guard<std::mutex> g(workers_->mu);
      --workers_->active;
    }
    break;
  }
  int fresh = open_log(path_);
  if (fresh < 0) return;  // keep writing to the old handle
  ::close(fd_);
  fd_ = fresh;
}

void LogFile::write_line(std::string_view level, std::string_view message) {
  if (level == "DEBUG" && !debug_enabled()) return;
  // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about a literal + a temporary string.
  std::string line = "[";
  line += local_timestamp();
  line += "] ";
  line += level;
  line += " nimbolux: ";
  line += escape_message(message);
  line += '\n';
  std::lock_guard<std::mutex> g(mu_);
  lock_fd(lock_fd_);
  follow_current_file();
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= max_bytes()) rotate_locked();
  // Where this line starts: a part written before the disk filled is cut
  // off again, so the next line never continues it.
  const off_t start = ::fstat(fd_, &st) == 0 ? st.st_size : -1;
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  if (off != 0 && off < line.size() && start >= 0) (void)::ftruncate(fd_, start);
  ::flock(lock_fd_, LOCK_UN);
}

namespace {

// Set once, never cleared: lines may come from any thread until the process ends.
std::atomic<LogFile*>& process_log() {
  static std::atomic<LogFile*> log{nullptr};
  return log;
}

}  // namespace

std::optional<std::filesystem::path> init_log_file(const std::filesystem::path& project_dir) {
  static std::mutex init_mu;
  std::lock_guard<std::mutex> g(init_mu);
  if (process_log().load(std::memory_order_acquire) != nullptr) return std::nullopt;
  auto log = LogFile::open(project_dir);
  if (!log) return std::nullopt;
  auto path = log->path();
  process_log().store(log.release(), std::memory_order_release);
  return path;
}

void write_log_line(std::string_view level, std::string_view message) {
  if (level == "DEBUG" && !debug_enabled()) return;
  if (LogFile* log = process_log().load(std::memory_order_acquire)) log->write_line(level, message);
}

}  // namespace nimbolux::cli::logging
