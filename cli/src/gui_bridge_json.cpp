/*
 * Parses JSON text into a tree of values by recursive descent and words the errors found in it. A
 * single cursor moves forward through the text; the first failure stops the parse and carries a
 * byte offset. Each value records where it begins and ends, so record readers working on the tree
 * later can report type errors at the right place. Offsets become line and column only when a
 * message is finally written.
 */
#include "gui_bridge_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nimbolux::cli::gui_bridge::json {
namespace {

// Good for one document: the cursor is never reset. The text is only viewed, so it must stay alive
// while parsing. pos_ never passes the end of the text, which the subtractions and substr calls
// below rely on.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value, ReadError> document() {
    skip_ws();
    auto v = value(0);
    if (!v.ok()) return v;
    skip_ws();
    // A second value or stray text is refused: `1 2` fails at offset 2.
    if (pos_ != s_.size()) return fail(ReadError{"trailing characters", pos_});
    return v;
  }

 private:
  // Reports the cursor's current place, so whether pos_ is advanced before or after a check
  // decides the position the user sees.
  Unexpected<ReadError> error(std::string msg) { return fail(ReadError{std::move(msg), pos_}); }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool eat_word(std::string_view word) {
    // substr stops at the end of the text, so a cut-off `nul` simply does not match. The cursor
    // moves only on a match.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Expects white space to be skipped already. `depth` counts the containers around this value, 0
  // at the top. On success the cursor stands just past the value.
  Result<Value, ReadError> value(int depth) {
    if (pos_ >= s_.size()) return error("EOF while parsing a value");
    Value v;
    v.begin = pos_;
    const char c = s_[pos_];
    if (c == 'n' || c == 't' || c == 'f') {
      if (eat_word("null")) {
        v.kind = Value::Kind::Null;
      } else if (eat_word("true")) {
        v.kind = Value::Kind::Bool, v.boolean = true;
      } else if (eat_word("false")) {
        v.kind = Value::Kind::Bool, v.boolean = false;
      } else {
        return error("expected value");
      }
    } else if (c == '"') {
      ++pos_;
      v.kind = Value::Kind::String;
      auto r = string_body(v.str);
      if (!r.ok()) return fail(std::move(r).error());
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto r = number(v);
      if (!r.ok()) return fail(std::move(r).error());
    } else if (c == '[' || c == '{') {
      // Bounds the recursion, and with it the stack. The outermost bracket counts as 1, so 128
      // nested containers pass and the next one is refused with the cursor still on its bracket.
      if (depth + 1 > kMaxDepth) return error("recursion limit exceeded");
      ++pos_;
      auto r = c == '[' ? array(v, depth + 1) : object(v, depth + 1);
      if (!r.ok()) return fail(std::move(r).error());
    } else {
      return error("expected value");
    }
    v.end = pos_;
    return v;
  }

  Result<void, ReadError> array(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    skip_ws();
    // The empty array needs its own test, since value() would refuse `]`.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      auto item = value(depth);
      if (!item.ok()) return fail(std::move(item).error());
      v.items.push_back(std::move(item).value());
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      if (s_[pos_] != ',') return error("expected `,` or `]`");
      ++pos_;
      skip_ws();
      // Without this check `[1,]` would still fail, but as `expected value`.
      if (pos_ < s_.size() && s_[pos_] == ']') return error("trailing comma");
    }
  }

  // Entered after the `{`. Repeated keys are kept as separate members; refusing them is up to the
  // record readers.
  Result<void, ReadError> object(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[pos_] != '"') return error("key must be a string");
      ++pos_;
      Member m;
      auto k = string_body(m.key);
      if (!k.ok()) return fail(std::move(k).error());
      // Taken before white space is skipped, so an error about this key points right behind its
      // closing quote.
      m.key_end = pos_;
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[pos_] != ':') return error("expected `:`");
      ++pos_;
      skip_ws();
      auto item = value(depth);
      if (!item.ok()) return fail(std::move(item).error());
      m.value = std::move(item).value();
      v.members.push_back(std::move(m));
      skip_ws();
      if (pos_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      if (s_[pos_] != ',') return error("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return error("trailing comma");
    }
  }

  Result<std::uint16_t, ReadError> hex4() {
    if (s_.size() - pos_ < 4) {
      // Moves to the end so the error points at where the text ran out.
      pos_ = s_.size();
      return error("EOF while parsing a string");
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      // The cursor moves before the digit is judged, so an invalid one is reported just behind it.
      const char c = s_[pos_++];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return error("invalid escape");
      n = static_cast<std::uint16_t>(n * 16 + d);
    }
    return n;
  }

  // Code point 0xE9 takes the two-byte form: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The caller
  // has ruled out surrogates, and the largest pair gives 0x10FFFF, which fits the four-byte form.
  static void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // After the opening quote; the input is already known to be valid UTF-8.
  Result<void, ReadError> string_body(std::string& out) {
    for (;;) {
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      // The cast matters where char is signed: bytes of multi-byte characters would be negative
      // and be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        // Copying byte by byte keeps multi-byte characters whole, because none of their bytes can
        // equal a quote or a backslash.
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi.ok()) return fail(std::move(hi).error());
          char32_t cp = *hi;
          // A low surrogate may only appear as the second half of a pair.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape");
            pos_ += 2;
            auto lo = hex4();
            if (!lo.ok()) return fail(std::move(lo).error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return error("invalid escape");
      }
    }
  }

  // Walks the JSON number grammar first and converts afterwards, so forms the conversion functions
  // might accept, such as `1.`, are refused here.
  Result<void, ReadError> number(Value& v) {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return error("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
      // `0` and `0.5` are fine, `01` is not.
      if (digit()) return error("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return error("invalid number");
      while (digit()) ++pos_;
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return error("invalid number");
      while (digit()) ++pos_;
      is_float = true;
    }
    const std::string_view lit = s_.substr(start, pos_ - start);
    if (!is_float) {
      if (negative) {
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
        // An integer out of range fails this test and falls through to the Float branch;
        // `18446744073709551616` ends up there, one past the unsigned limit.
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          // "-0" stays signed: unsigned fields refuse any minus sign.
          v.kind = Value::Kind::Signed;
          v.i = n;
          return {};
        }
      } else {
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          v.kind = Value::Kind::Unsigned;
          v.u = n;
          return {};
        }
      }
    }
    // A fraction, an exponent, or an integer too large for 64 bits.
    v.kind = Value::Kind::Float;
    // strtod needs a terminating NUL, which a view into the text lacks, hence the copy.
    v.f = std::strtod(std::string(lit).c_str(), nullptr);
    // `1e999` overflows to infinity and is refused. A number too small to represent is accepted as
    // strtod returns it.
    if (v.f == HUGE_VAL || v.f == -HUGE_VAL) return error("number out of range");
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Shortest text that reads back as the same double. Whole numbers get `.0`, so 2 is shown as `2.0`
// and is not mistaken for an integer; text with an exponent stays as it is.
std::string float_text(double f) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string out(buf, ec == std::errc() ? p : buf);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// The returned tree owns its strings and may outlive `text`.
Result<Value, ReadError> parse(std::string_view text) { return Parser(text).document(); }

std::string with_position(std::string_view text, const ReadError& error) {
  std::size_t line = 1;
  std::size_t column = 0;
  const std::size_t at = error.at < text.size() ? error.at : text.size();
  for (std::size_t k = 0; k < at; ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return error.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.u) + "`";
    // Zero is stored as Signed only when written `-0`, so its minus sign has to be put back;
    // negative numbers bring their own.
    case Value::Kind::Signed: return std::string("integer `") + (v.i == 0 ? "-" : "") + std::to_string(v.i) + "`";
    case Value::Kind::Float: return "floating point `" + float_text(v.f) + "`";
    case Value::Kind::String: {
      std::string out = "string \"";
      for (char c : v.str) {
        // Only quotes and backslashes are escaped; other characters, line breaks included, appear
        // as they are.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      return out + "\"";
    }
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// Points at the end of the value, as if it had just been read when the mismatch was noticed.
ReadError invalid_type(const Value& v, std::string_view expected) {
  return ReadError{"invalid type: " + describe(v) + ", expected " + std::string(expected), v.end};
}

}  // namespace nimbolux::cli::gui_bridge::json
