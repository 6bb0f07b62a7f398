// workspace-probe: drives a WorkspaceService over a project directory from
// request lines on standard input, without a phone. See usage() below.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbolux/protocol/hex.hpp"
#include "nimbolux/protocol/reader.hpp"
#include "nimbolux/protocol/workspace_event.hpp"
#include "nimbolux/protocol/workspace_request.hpp"
#include "nimbolux/protocol/workspace_response.hpp"
#include "nimbolux/protocol/writer.hpp"
#include "nimbolux/workspace/service.hpp"

namespace {

using namespace nimbolux;
using protocol::BufferWriter;
using protocol::Bytes;

constexpr const char* kDefaultProjectId = "00000000000000000000000000000000";

// Goes to stdout with exit status 0 for --help and to stderr with status 2 for bad arguments. The
// request members listed in the text are the same set envelope_from_json accepts, so a new member
// has to be added in both places.
void usage(std::FILE* out) {
  std::fputs(
      "usage: workspace-probe ROOT [--project-id ID] [--full]\n"
      "\n"
      "Executes workspace requests against the project directory ROOT, one request per\n"
      "line of standard input, and prints for each:\n"
      "  response HEX        the response envelope as hex\n"
      "  ok KIND BODY        or  err CODE \"MESSAGE\" retryable=BOOL\n"
      "  event HEX           then each queued workspace event as hex\n"
      "  event #SEQ BODY     and readably\n"
      "  shell ...           what the shells did meanwhile (opened, output, exited)\n"
      "BODY is the value written as JSON; long texts and byte strings are shortened\n"
      "unless --full is given. Empty lines and lines starting with # are skipped.\n"
      "\n"
      "A request line is either the hex of a WorkspaceRequestEnvelope (blanks allowed),\n"
      "or a JSON object:\n"
      "  {\"op\": NAME, \"args\": {...}, \"id\": TEXT, \"key\": TEXT,\n"
      "   \"project_id\": TEXT, \"deadline_unix_ms\": N}\n"
      "Only \"op\" is required: \"args\" may be left out for operations without arguments,\n"
      "\"id\" defaults to p1, p2, ..., \"key\" (the idempotency key) to none, the project\n"
      "id to the probe's own and the deadline to never. \"args\" holds every argument of\n"
      "the operation under its wire name; byte strings are arrays of numbers.\n"
      "\n"
      "Examples:\n"
      "  {\"op\":\"capabilities\"}\n"
      "  {\"op\":\"list_directory\",\"args\":{\"path\":\"\",\"offset\":0,\"limit\":100}}\n"
      "  {\"op\":\"search_files\",\"args\":{\"query\":\"main\",\"limit\":20}}\n"
      "  {\"op\":\"read_file\",\"args\":{\"path\":\"README.md\",\"max_bytes\":65536,\"image_variant\":\"thumbnail\"}}\n"
      "  {\"op\":\"git_status\"}\n"
      "  {\"op\":\"git_diff\",\"args\":{\"target\":{\"kind\":\"working_tree\"},\"cursor\":null,\"max_bytes\":65536}}\n"
      "  {\"op\":\"git_stage\",\"args\":{\"paths\":[\"a.txt\"]}}\n"
      "  {\"op\":\"git_commit\",\"args\":{\"message\":\"Change a\",\"amend\":false,\"push_after\":false}}\n"
      "  {\"op\":\"git_remote\",\"args\":{\"kind\":\"push\"}}\n"
      "\n"
      "Options:\n"
      "  --project-id ID  the service's project id (default 32 zeros)\n"
      "  --full           print texts and byte strings whole\n"
      "Exit status: 0 when every line was a readable request, 1 otherwise, 2 on bad usage.\n",
      out);
}

// ---- A tiny JSON reader -----------------------------------------------------------------

struct Json;
using JsonObject = std::vector<std::pair<std::string, Json>>;
// One parsed value. Whole numbers have two alternatives because neither 64-bit type covers both
// ends of the range: number() yields uint64_t for anything without a minus sign and int64_t for
// the rest. Objects are a vector of pairs, so members keep their written order and repeated names
// are all kept.
struct Json {
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, std::string, std::vector<Json>, JsonObject> v;
};

// Recursive descent over one line, with i_ as the only cursor. Each parsing method starts at i_
// and, on success, leaves it just past what it consumed. The parser holds a view, so the text must
// outlive it; the resulting Json owns its strings and does not depend on the text.
class JsonParser {
 public:
  explicit JsonParser(std::string_view s) : s_(s) {}

  // Leading blanks are skipped by value(), trailing ones here. Anything left after that is an
  // error, so two objects on one line are refused rather than the second being dropped.
  Result<Json> document() {
    auto v = value(0);
    if (!v.ok()) return v;
    space();
    if (i_ != s_.size()) return fail(at("unexpected text after the value"));
    return v;
  }

 private:
  // Columns count bytes from 1, starting at the text handed to the parser. Since main() strips
  // leading blanks first, column 1 is the opening brace, not the start of the input line.
  std::string at(std::string_view what) const { return std::string(what) + " at column " + std::to_string(i_ + 1); }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  // Moves the cursor only on a match, so value() can try one word after another from the same
  // place. substr shortens itself near the end of the text, which makes a partial word such as
  // "tru" simply compare unequal.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Result<Json> value(int depth) {
    // Bounds the recursion so that a long run of opening brackets cannot exhaust the stack. The
    // outermost value has depth 0, and a container at depth 64 may still open, but any element
    // inside it fails.
    if (depth > 64) return fail(at("nesting too deep"));
    space();
    if (i_ >= s_.size()) return fail(at("value expected"));
    const char c = s_[i_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto t = string();
      if (!t.ok()) return fail(std::move(t).error());
      return Json{std::move(t).value()};
    }
    if (literal("null")) return Json{nullptr};
    if (literal("true")) return Json{true};
    if (literal("false")) return Json{false};
    // Everything not recognised above lands here, so a stray character is reported as "value
    // expected" by number() when it finds no digits.
    return number();
  }

  // Scans with j and moves i_ only once the digits are accepted, so most errors point at the start
  // of the number.
  Result<Json> number() {
    const bool negative = s_[i_] == '-';
    std::size_t j = i_ + (negative ? 1 : 0);
    std::uint64_t n = 0;
    const std::size_t digits_start = j;
    while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
      const unsigned d = static_cast<unsigned>(s_[j] - '0');
      // Tests before multiplying, because unsigned overflow would wrap unnoticed. With n =
      // 1844674407370955161, the digit 5 passes, since (UINT64_MAX - 5) / 10 equals n, and gives
      // exactly UINT64_MAX; the digit 6 lowers the limit to 1844674407370955160 and is refused.
      if (n > (UINT64_MAX - d) / 10) return fail(at("number too large"));
      n = n * 10 + d;
      ++j;
    }
    if (j == digits_start) return fail(at("value expected"));
    // Without this check "1.5" would stop after the 1 and give a misleading complaint about the
    // text that follows.
    if (j < s_.size() && (s_[j] == '.' || s_[j] == 'e' || s_[j] == 'E')) return fail(at("only whole numbers are taken"));
    i_ = j;
    if (!negative) return Json{n};
    // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
    // still allowed.
    if (n > static_cast<std::uint64_t>(INT64_MAX) + 1) return fail(at("number too small"));
    // Negates while still unsigned, as negating 2^63 in int64_t would overflow. For "-5", 0 - 5
    // wraps to 2^64 - 5, which converts to -5; for 2^63 the result is INT64_MIN.
    return Json{static_cast<std::int64_t>(0 - n)};
  }

  // Appends one code point in the shortest UTF-8 form its value allows. U+20AC takes the
  // three-byte branch: 0xe0 | 2, 0x80 | 2 and 0x80 | 0x2c, giving e2 82 ac.
  void utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  Result<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return fail(at("\\u needs four hex digits"));
    std::uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') cp |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') cp |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return fail(at("\\u needs four hex digits"));
    }
    return cp;
  }

  // The caller has already seen the opening quote. Bytes outside escapes are copied as they are,
  // so UTF-8 text in the line passes through untouched.
  Result<std::string> string() {
    ++i_;  // opening quote
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character leaves the loop and is reported as an unterminated
      // string.
      if (i_ >= s_.size()) break;
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp.ok()) return fail(std::move(cp).error());
          std::uint32_t code = *cp;
          if (code >= 0xd800 && code < 0xdc00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            auto low = hex4();
            if (!low.ok()) return fail(std::move(low).error());
            if (*low >= 0xdc00 && *low < 0xe000) code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
            else return fail(at("unpaired surrogate"));
          }
          utf8(out, code);
          break;
        }
        default: return fail(at("unknown escape"));
      }
    }
    return fail(at("unterminated string"));
  }

  Result<Json> array(int depth) {
    ++i_;
    std::vector<Json> items;
    space();
    // The empty array is settled before the loop, because the loop demands a value on every pass.
    // That is also why a trailing comma, as in [1,], is an error.
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Json{std::move(items)};
    }
    for (;;) {
      auto v = value(depth + 1);
      if (!v.ok()) return v;
      items.push_back(std::move(v).value());
      space();
      if (i_ < s_.size() && s_[i_] == ',') { ++i_; continue; }
      if (i_ < s_.size() && s_[i_] == ']') { ++i_; return Json{std::move(items)}; }
      return fail(at("',' or ']' expected"));
    }
  }

  // Same shape as array(), with a quoted name and a colon before each value. After a comma the
  // loop insists on another name, so {"a":1,} fails with "member name expected". Repeated names
  // are not rejected here.
  Result<Json> object(int depth) {
    ++i_;
    JsonObject members;
    space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Json{std::move(members)};
    }
    for (;;) {
      space();
      if (i_ >= s_.size() || s_[i_] != '"') return fail(at("member name expected"));
      auto name = string();
      if (!name.ok()) return fail(std::move(name).error());
      space();
      if (i_ >= s_.size() || s_[i_] != ':') return fail(at("':' expected"));
      ++i_;
      auto v = value(depth + 1);
      if (!v.ok()) return v;
      members.emplace_back(std::move(name).value(), std::move(v).value());
      space();
      if (i_ < s_.size() && s_[i_] == ',') { ++i_; continue; }
      if (i_ < s_.size() && s_[i_] == '}') { ++i_; return Json{std::move(members)}; }
      return fail(at("',' or '}' expected"));
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Writes the tree through the protocol's writer, depth first. Containers announce their element
// count before the contents, so each header must be followed by exactly that many items, or key
// and value pairs for a map.
void write_json(BufferWriter& w, const Json& j) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The branches are picked at compile time by exact type. The final else takes whatever
        // remains, which is JsonObject now; a new alternative in Json needs its own branch above
        // it.
        if constexpr (std::is_same_v<T, std::nullptr_t>) w.nil();
        else if constexpr (std::is_same_v<T, bool>) w.boolean(x);
        else if constexpr (std::is_same_v<T, std::int64_t>) w.sint(x);
        else if constexpr (std::is_same_v<T, std::uint64_t>) w.uint(x);
        else if constexpr (std::is_same_v<T, std::string>) w.str(x);
        else if constexpr (std::is_same_v<T, std::vector<Json>>) {
          w.array_header(x.size());
          for (const auto& item : x) write_json(w, item);
        } else {
          w.map_header(x.size());
          for (const auto& [k, v] : x) {
            w.str(k);
            write_json(w, v);
          }
        }
      },
      j.v);
}

// Returns the first match, so the earlier of two members with the same name wins. The pointer
// refers into the object and is valid only as long as that object is.
const Json* member(const JsonObject& o, std::string_view name) {
  for (const auto& [k, v] : o)
    if (k == name) return &v;
  return nullptr;
}

// The JSON request form as envelope bytes, for the real envelope reader.
Result<std::vector<std::uint8_t>> envelope_from_json(std::string_view line, const std::string& project_id,
                                                     std::uint64_t counter) {
  // The pointers taken below all lead into doc, which therefore has to stay alive until the last
  // write_json call.
  auto doc = JsonParser(line).document();
  if (!doc.ok()) return fail(std::move(doc).error());
  const auto* obj = std::get_if<JsonObject>(&doc->v);
  if (!obj) return fail("a request is a JSON object");
  for (const auto& [k, v] : *obj) {
    if (k != "op" && k != "args" && k != "id" && k != "key" && k != "project_id" && k != "deadline_unix_ms")
      return fail("unknown member \"" + k + "\"");
  }
  // Only "op" has its type checked here. The other members are written as whatever JSON type they
  // have, and the envelope decoder called by main() judges them.
  const Json* op = member(*obj, "op");
  if (!op || !std::holds_alternative<std::string>(op->v)) return fail("\"op\" must name the operation");
  const Json* id = member(*obj, "id");
  const Json* key = member(*obj, "key");
  const Json* pid = member(*obj, "project_id");
  const Json* deadline = member(*obj, "deadline_unix_ms");
  const Json* args = member(*obj, "args");

  BufferWriter w;
  // The count must match the pairs written below: four that are always present, plus the
  // idempotency key if given. A "key" of null still counts as given and is written as nil.
  w.map_header(key ? 5 : 4);
  w.str("request_id");
  if (id) write_json(w, *id);
  else w.str("p" + std::to_string(counter));
  w.str("project_id");
  if (pid) write_json(w, *pid);
  else w.str(project_id);
  w.str("deadline_unix_ms");
  if (deadline) write_json(w, *deadline);
  else w.uint(UINT64_MAX);
  if (key) {
    w.str("idempotency_key");
    write_json(w, *key);
  }
  w.str("operation");
  // Without "args" the entry is left out altogether instead of being written as nil or an empty
  // map, so the operation map then has a single pair.
  w.map_header(args ? 2 : 1);
  w.str("op");
  write_json(w, *op);
  if (args) {
    w.str("args");
    write_json(w, *args);
  }
  return w.sink.take();
}

// ---- Readable form of encoded values ---------------------------------------------------------

constexpr std::size_t kShortText = 240;
// Like kShortText this counts bytes of the value, not printed characters; a value exactly at the
// limit is still shown whole.
constexpr std::size_t kShortBytes = 32;

// Appends s as a quoted JSON-style string. When it is shortened, the note with the full byte count
// goes after the closing quote, so it cannot be taken for part of the text.
void quote(std::string& out, std::string_view s, bool full) {
  // A cut means s is longer than shown, so s[shown.size()], the first byte left out, exists. If a
  // three-byte character occupies bytes 239 to 241, byte 240 is a continuation byte and shown
  // shrinks to 239; byte 239 is a lead byte, which ends the loop.
  const bool cut = !full && s.size() > kShortText;
  std::string_view shown = cut ? s.substr(0, kShortText) : s;
  // Do not cut inside a UTF-8 sequence.
  if (cut)
    while (!shown.empty() && (static_cast<unsigned char>(s[shown.size()]) & 0xc0) == 0x80)
      shown.remove_suffix(1);
  out += '"';
  // The loop variable is unsigned on purpose: with a signed char, UTF-8 bytes from 0x80 up would
  // be negative and fall into the control character branch below.
  for (unsigned char c : shown) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  if (cut) out += "...(" + std::to_string(s.size()) + " bytes)";
}

// Consumes exactly one MessagePack value from r, nested ones by recursion, and appends its text to
// out. On false, out may hold a partial rendering, which readable() throws away.
bool render(protocol::Reader& r, std::string& out, bool full) {
  auto head = protocol::read_head(r);
  if (!head.ok()) return false;
  const auto& h = *head;
  using protocol::MarkerKind;
  switch (h.kind) {
    case MarkerKind::nil: out += "null"; return true;
    case MarkerKind::boolean: out += h.b ? "true" : "false"; return true;
    case MarkerKind::uint: out += std::to_string(h.u); return true;
    case MarkerKind::sint: out += std::to_string(h.i); return true;
    case MarkerKind::float32:
    case MarkerKind::float64: out += std::to_string(h.f); return true;
    case MarkerKind::str: quote(out, protocol::as_text(h.data), full); return true;
    case MarkerKind::bin: {
      const bool cut = !full && h.data.size() > kShortBytes;
      out += "<" + protocol::to_hex(cut ? h.data.first(kShortBytes) : h.data);
      if (cut) out += "...";
      out += " (" + std::to_string(h.data.size()) + " bytes)>";
      return true;
    }
    case MarkerKind::array:
    case MarkerKind::map: {
      const bool map = h.kind == MarkerKind::map;
      // enter() is balanced by leave() after the last element. The failure paths skip leave(),
      // which is fine as long as the caller gives up on the reader, as readable() does.
      if (!r.enter().ok()) return false;
      out += map ? '{' : '[';
      for (std::uint32_t i = 0; i < h.len; ++i) {
        if (i) out += ',';
        if (!render(r, out, full)) return false;
        // A map's length counts pairs, so each pass reads a second value. Keys go through render()
        // as well and need not be strings.
        if (map) {
          out += ':';
          if (!render(r, out, full)) return false;
        }
      }
      out += map ? '}' : ']';
      r.leave();
      return true;
    }
    // The comma expression appends the placeholder and yields true, but only after the payload was
    // skipped successfully; otherwise the reader would stand in the middle of it and the values
    // that follow would be misread.
    default: return protocol::skip_after_head(r, h).ok() && (out += "<ext>", true);
  }
}

std::string readable(Bytes bytes, bool full) {
  protocol::Reader r(bytes);
  std::string out;
  if (!render(r, out, full)) return "<unreadable>";
  return out;
}

// A success is encoded and then rendered from those bytes, so the body printed shows the names and
// shapes that go over the wire.
std::string describe_result(const protocol::WorkspaceResult& result, bool full) {
  if (const auto* e = std::get_if<protocol::WorkspaceError>(&result)) {
    // The code's numeric value indexes the name table, so the enumerators and the names must stay
    // in the same order.
    std::string out = "err " + std::string(protocol::kWorkspaceErrorCodeNames[static_cast<std::size_t>(e->code)]) + " ";
    // Error messages are printed whole even without --full.
    quote(out, e->message, true);
    out += e->retryable ? " retryable=true" : " retryable=false";
    return out;
  }
  const auto& response = std::get<protocol::WorkspaceResponse>(result);
  const auto bytes = protocol::encode([&](BufferWriter& w) { protocol::write_workspace_response(w, response); });
  return "ok " + readable(bytes, full);
}

// What the shells did since the last line: the transport's notices.
void print_shell_notices(const std::vector<workspace::ShellTransportEvent>& notices, bool full) {
  for (const auto& n : notices) {
    std::string line;
    if (const auto* opened = std::get_if<workspace::ShellOpened>(&n)) {
      line = "shell opened " + opened->descriptor.shell_id;
    } else if (const auto* output = std::get_if<workspace::ShellOutput>(&n)) {
      line = "shell output " + output->shell_id + " ";
      quote(line, protocol::as_text(output->bytes), full);
    } else {
      // std::get throws if the notice is none of the three handled kinds, so a new kind of event
      // needs a branch before this one.
      const auto& exited = std::get<workspace::ShellExited>(n);
      line = "shell exited " + exited.shell_id + " code=" +
             (exited.exit_code ? std::to_string(*exited.exit_code) : std::string("none"));
    }
    std::printf("%s\n", line.c_str());
  }
}

// The name is looked up by the position of the active alternative, so the protocol's name table
// has to follow the order of the alternatives in WorkspaceRequest.
std::string op_name(const protocol::WorkspaceRequest& op) {
  return std::string(protocol::workspace_operation_name(op.index()));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> root_arg;
  std::string project_id = kDefaultProjectId;
  bool full = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--full") {
      full = true;
    } else if (a == "--project-id") {
      if (i + 1 >= argc) {
        std::fputs("workspace-probe: --project-id needs a value\n", stderr);
        return 2;
      }
      project_id = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "workspace-probe: unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    } else if (!root_arg) {
      root_arg = std::string(a);
    } else {
      std::fputs("workspace-probe: only one ROOT is taken\n", stderr);
      return 2;
    }
  }
  if (!root_arg) {
    usage(stderr);
    return 2;
  }
  std::error_code ec;
  // Resolves symbolic links and fails for a path that does not exist. ec is tested before
  // is_directory() reuses it, so the first error is not overwritten.
  const auto root = std::filesystem::canonical(*root_arg, ec);
  if (ec || !std::filesystem::is_directory(root, ec)) {
    std::fprintf(stderr, "workspace-probe: %s is not a directory\n", root_arg->c_str());
    return 2;
  }

  workspace::WorkspaceService service(root, project_id);
  // Cleared only by lines that could not be turned into a request. A request that was understood
  // but answered with "err" leaves the exit status at 0.
  bool all_read = true;
  std::uint64_t counter = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    // The carriage return is in the set because getline removes only the newline; a blank line
    // from a CRLF file would otherwise be taken for a request.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    // Numbers the requests, not the input lines: skipped lines do not advance it, while refused
    // ones do. It serves both the error messages and the default ids, so a bad first request makes
    // the next default id p2.
    ++counter;
    std::vector<std::uint8_t> bytes;
    if (line[first] == '{') {
      // project_id is the same value the service was built with, so a JSON request without its own
      // "project_id" addresses this service. Hex requests carry whatever id was encoded in them.
      auto built = envelope_from_json(std::string_view(line).substr(first), project_id, counter);
      if (!built.ok()) {
        std::printf("error line %llu: %s\n", static_cast<unsigned long long>(counter), built.error().chain().c_str());
        all_read = false;
        continue;
      }
      bytes = std::move(built).value();
    } else {
      auto parsed = protocol::parse_hex(line);
      if (!parsed) {
        std::printf("error line %llu: neither JSON nor hex\n", static_cast<unsigned long long>(counter));
        all_read = false;
        continue;
      }
      bytes = std::move(*parsed);
    }
    // Both input forms meet here. A JSON request with a wrong argument type is therefore reported
    // by the same decoder that reads hex input.
    auto request = protocol::decode_workspace_request_envelope(bytes);
    if (!request.ok()) {
      std::printf("error line %llu: %s\n", static_cast<unsigned long long>(counter), request.error().message().c_str());
      all_read = false;
      continue;
    }
    // Has to come before execute(), which takes the request by move.
    std::printf("> %s %s\n", op_name(request->operation).c_str(), request->request_id.c_str());
    const auto response = service.execute(std::move(request).value());
    std::printf("response %s\n", protocol::to_hex(protocol::encode_workspace_response_envelope(response)).c_str());
    std::printf("%s\n", describe_result(response.result, full).c_str());
    // Events and shell notices are drained only after an executed request, so something a shell
    // does later shows up under the next one. Refused lines skip this step.
    for (const auto& event : service.drain_events()) {
      const auto event_bytes = protocol::encode_workspace_event_envelope(event);
      std::printf("event %s\n", protocol::to_hex(event_bytes).c_str());
      const auto body = protocol::encode([&](BufferWriter& w) { protocol::write_workspace_event(w, event.event); });
      std::printf("event #%llu %s\n", static_cast<unsigned long long>(event.event_seq), readable(body, full).c_str());
    }
    print_shell_notices(service.shells().drain_transport_events(), full);
    // Stdout is usually block buffered when it is a pipe; without the flush, a driver that waits
    // for this answer before sending its next line would wait forever.
    std::fflush(stdout);
  }
  return all_read ? 0 : 1;
}
