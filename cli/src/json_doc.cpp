#include "json_doc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <iterator>
#include <span>
#include <nlohmann/json.hpp>

#include "utf8_text.hpp"

namespace nimbolux::cli::json {
namespace {

constexpr std::size_t kMaxDepth = 128;

// Character iterator that publishes how far the lexer has read.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* base, const char* p, std::size_t* consumed) : base_(base), p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_ != nullptr) *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* base_ = nullptr;
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Builds `Value` trees; keeps repeated keys, which nlohmann's own DOM would
// merge. Given the keys its reader knows, the value of any other key is
// checked for syntax and nesting but never built.
class Builder {
 public:
  Builder(std::string_view text, const std::size_t* consumed, std::span<const std::string_view> known)
      : text_(text), consumed_(consumed), known_(known) {}

  bool null() { return skipped_scalar() || put(Value{}); }
  bool boolean(bool b) {
    if (skipped_scalar()) return true;
    Value v;
    v.type = Value::Type::Bool, v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(std::int64_t i) {
    if (skipped_scalar()) return true;
    Value v;
    v.type = Value::Type::Int, v.integer = i;
    return put(std::move(v));
  }
  bool number_unsigned(std::uint64_t u) {
    if (skipped_scalar()) return true;
    Value v;
    v.type = Value::Type::UInt, v.uinteger = u;
    return put(std::move(v));
  }
  bool number_float(double, const std::string& s) {
    if (skipped_scalar()) return true;
    Value v;
    v.type = Value::Type::Float, v.text = s;
    return put(std::move(v));
  }
  bool string(std::string& s) {
    if (skipped_scalar()) return true;
    Value v;
    v.type = Value::Type::String, v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Type::Object); }
  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    if (!known_.empty() && std::find(known_.begin(), known_.end(), k) == known_.end()) {
      skip_next_ = true;
      return true;
    }
    stack_.back().keys.push_back(std::move(k));
    stack_.back().key_end.push_back(*consumed_);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Type::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." → the part after ": ".
    auto colon = what.find(": ");
    error_ = ReadError{colon == std::string::npos ? what : what.substr(colon + 2), position};
    return false;
  }

  std::optional<ReadError> error_;
  std::optional<Value> root_;

 private:
  // True when the scalar belongs to a value being skipped.
  bool skipped_scalar() {
    if (skip_depth_ > 0) return true;
    if (!skip_next_) return false;
    skip_next_ = false;
    return true;
  }
  bool open(Value::Type t) {
    if (stack_.size() + skip_depth_ >= kMaxDepth) {
      error_ = ReadError{"recursion limit exceeded", *consumed_};
      return false;
    }
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    Value v;
    v.type = t;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }
  bool put(Value v) {
    v.end = *consumed_;
    // The lexer reads one character past a number to find its end.
    if (v.type == Value::Type::Int || v.type == Value::Type::UInt || v.type == Value::Type::Float)
      while (v.end > 0 && std::string_view("0123456789.eE+-").find(text_[v.end - 1]) == std::string_view::npos) --v.end;
    if (stack_.empty()) {
      root_ = std::move(v);
    } else {
      stack_.back().items.push_back(std::move(v));
    }
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::span<const std::string_view> known_;
  std::vector<Value> stack_;
  bool skip_next_ = false;     // the next value is an unknown key's
  std::size_t skip_depth_ = 0;  // open arrays and objects of the value being skipped
};

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Type::Int: return "integer `" + std::to_string(v.integer) + "`";
    case Value::Type::UInt: return "integer `" + std::to_string(v.uinteger) + "`";
    case Value::Type::Float: return "floating point `" + v.text + "`";
    case Value::Type::String: {
      std::string out = "string \"";
      for (char c : v.text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

Check invalid_value(const Value& v, std::string_view expected) {
  return ReadError{"invalid value: " + describe(v) + ", expected " + std::string(expected), v.end};
}

std::string os_error(int err) { return text::os_error_text(err); }

}  // namespace

Result<Value, ReadError> parse(std::string_view text, std::span<const std::string_view> known_keys) {
  std::size_t consumed = 0;
  Builder builder(text, &consumed, known_keys);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data(), text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(ReadError{e.what(), consumed});
  }
  if (builder.error_) return fail(std::move(*builder.error_));
  if (!ok || !builder.root_) return fail(ReadError{"EOF while parsing a value", consumed});
  return std::move(*builder.root_);
}

std::string with_position(std::string_view text, const ReadError& error) {
  std::size_t offset = std::min(error.offset, text.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line, column = 0;
    } else {
      ++column;
    }
  }
  return error.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Check invalid_type(const Value& v, std::string_view expected) {
  return ReadError{"invalid type: " + describe(v) + ", expected " + std::string(expected), v.end};
}

Check read_string(const Value& v, std::string& out) {
  if (v.type != Value::Type::String) return invalid_type(v, "a string");
  out = v.text;
  return std::nullopt;
}

Check read_optional_string(const Value& v, std::optional<std::string>& out) {
  if (v.type == Value::Type::Null) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto e = read_string(v, s)) return e;
  out = std::move(s);
  return std::nullopt;
}

Check read_bool(const Value& v, bool& out) {
  if (v.type != Value::Type::Bool) return invalid_type(v, "a boolean");
  out = v.boolean;
  return std::nullopt;
}

Check read_u64(const Value& v, std::uint64_t& out) {
  if (v.type == Value::Type::UInt) {
    out = v.uinteger;
    return std::nullopt;
  }
  if (v.type == Value::Type::Int) return invalid_value(v, "u64");
  return invalid_type(v, "u64");
}

Check read_u8(const Value& v, std::uint8_t& out) {
  if (v.type == Value::Type::UInt && v.uinteger <= 255) {
    out = static_cast<std::uint8_t>(v.uinteger);
    return std::nullopt;
  }
  if (v.type == Value::Type::UInt || v.type == Value::Type::Int) return invalid_value(v, "u8");
  return invalid_type(v, "u8");
}

Check read_strings(const Value& v, std::vector<std::string>& out) {
  if (v.type != Value::Type::Array) return invalid_type(v, "a sequence");
  out.clear();
  for (const Value& item : v.items) {
    std::string s;
    if (auto e = read_string(item, s)) return e;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

Check read_optional_strings(const Value& v, std::optional<std::vector<std::string>>& out) {
  if (v.type == Value::Type::Null) {
    out.reset();
    return std::nullopt;
  }
  std::vector<std::string> items;
  if (auto e = read_strings(v, items)) return e;
  out = std::move(items);
  return std::nullopt;
}

Check read_path(const Value& v, std::filesystem::path& out) {
  if (v.type != Value::Type::String) return invalid_type(v, "path string");
  out = std::filesystem::path(v.text);
  return std::nullopt;
}

Check read_record(const Value& v, std::string_view record_name, std::vector<Field>& fields) {
  std::string expected = "struct " + std::string(record_name);
  if (v.type == Value::Type::Object) {
    for (std::size_t i = 0; i < v.keys.size(); ++i) {
      for (Field& f : fields) {
        if (f.name != v.keys[i]) continue;
        if (f.seen) return ReadError{"duplicate field `" + std::string(f.name) + "`", v.key_end[i]};
        f.seen = true;
        if (auto e = f.read(v.items[i])) return e;
        break;
      }
    }
    for (const Field& f : fields)
      if (f.required_in_map && !f.seen) return ReadError{"missing field `" + std::string(f.name) + "`", v.end};
    return std::nullopt;
  }
  if (v.type == Value::Type::Array) {
    std::string with_count = expected + " with " + std::to_string(fields.size()) + " elements";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < v.items.size()) {
        fields[i].seen = true;
        if (auto e = fields[i].read(v.items[i])) return e;
      } else if (fields[i].required_in_array) {
        return ReadError{"invalid length " + std::to_string(i) + ", expected " + with_count, v.end};
      }
    }
    if (v.items.size() > fields.size()) return ReadError{"trailing characters", v.items[fields.size()].end};
    return std::nullopt;
  }
  return invalid_type(v, expected);
}

Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error(errno));
  }
  struct stat st {};
  int refused = 0;
  if (::fstat(fd, &st) != 0) refused = errno;
  else if (!S_ISREG(st.st_mode)) refused = EINVAL;
  else if (st.st_uid != ::geteuid()) refused = EPERM;
  else if (static_cast<std::uint64_t>(st.st_size) > kStateFileLimit) refused = EFBIG;
  if (refused != 0) {
    ::close(fd);
    return fail(os_error(refused));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kStateFileLimit) {
      // Grew while being read.
      ::close(fd);
      return fail(os_error(EFBIG));
    }
  }
  ::close(fd);
  if (!text::is_valid_utf8(data)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(data));
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string name = ".";
  name += path.filename().native();
  name += ".tmp-XXXXXX";
  std::string tmpl = (dir / name).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  // Keep the mode of the file being replaced; a new file is private to the user.
  struct stat st {};
  mode_t mode = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0755) : 0600;
  auto abandon = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(os_error(err));
  };
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  for (std::size_t off = 0; off < contents.size();) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(os_error(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(os_error(err));
  }
  return {};
}

Result<void> make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) NIMBOLUX_CHECK(make_private_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return fail(os_error(errno));
  }
  // The umask may have taken bits away from the owner too: made exact.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace nimbolux::cli::json
