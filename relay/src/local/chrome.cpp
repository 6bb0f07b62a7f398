/*
 * Composes the local terminal's window title, writes it as an OSC 2 sequence, and prepares the
 * terminal part of the child's environment. A target command becomes a title context, the context
 * becomes a name, and the name with mode label and key hint becomes the title that is cut to the
 * terminal's width and sent through a TerminalWriter. TerminalStatusBar keeps two pieces of state
 * between calls: a flag that a hint is showing, and the tool's last title, guarded by a mutex.
 * While the flag is set, the ordinary render leaves the title alone; clearing the hint writes the
 * tool's title back.
 */
#include "nimbolux/relay/local/chrome.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "nimbolux/protocol/utf8_text.hpp"
#include "nimbolux/relay/local/palette.hpp"
#include "nimbolux/terminal/terminal_core.hpp"

namespace nimbolux::relay {

namespace {

constexpr std::string_view kEmptyTitle = "\x1b]2;\x07";
constexpr std::string_view kFinalTitle = "\x1b]2;nimbolux\x07";
// Attributes are reset first, because many terminals erase with the current background colour; the
// cursor goes home last.
constexpr std::string_view kClearScreen = "\x1b[0m\x1b[2J\x1b[H";

struct ChromeTexts {
  std::string_view local_label;
  std::string_view remote_label;
  std::string_view key_hint;
};

ChromeTexts chrome_texts(cli::CliLanguage language) {
  if (language == cli::CliLanguage::Chinese) return {"本地/App关", "远程/App开", "按 Ctrl+G 切换"};
  return {"Local/App off", "Remote/App on", "Ctrl+G to toggle"};
}

// The first `n` scalar values of valid UTF-8.
std::string_view first_scalars(std::string_view s, std::size_t n) {
  // Each byte that is not a continuation byte starts a new scalar, and the cut falls just before
  // scalar n + 1. With n = 2, "a·b" (four bytes) yields its first three bytes, so the two-byte dot
  // stays whole.
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return s.substr(0, i);
    ++count;
  }
  return s;
}

std::optional<std::string> folder_name(std::filesystem::path dir) {
  dir = dir.lexically_normal();
  // A path written as "/work/app/" has an empty last component, so its parent "/work/app" supplies
  // the name. The root "/" has no relative part, stays as it is and ends in nullopt below.
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  const auto name = dir.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string text = name.string();
  if (!protocol::text::is_valid_utf8(text)) return std::nullopt;
  return clean_title_part(text);
}

void put_env(ChildTerminalEnv& env, std::string_view name, std::string value) {
  // Earlier entries go first, so the name ends up in `set` exactly once, with the new value.
  std::erase_if(env.set, [&](const auto& kv) { return kv.first == name; });
  env.set.emplace_back(std::string(name), std::move(value));
}

// Takes the name out of `set` and lists it in `remove` once. The list holds C strings, so names
// are compared by content; the callers here pass literals, which live as long as the program.
void drop_env(ChildTerminalEnv& env, const char* name) {
  std::erase_if(env.set, [&](const auto& kv) { return kv.first == name; });
  const bool listed = std::any_of(env.remove.begin(), env.remove.end(),
                                  [&](const char* r) { return std::strcmp(r, name) == 0; });
  if (!listed) env.remove.push_back(name);
}

// The size the terminal reports now wins over the caller's, which serves only when `fd` is no
// terminal or reports no usable size.
WindowSize title_size(int fd, WindowSize given) {
  if (auto own = chrome::terminal_window_size(fd)) return *own;
  return given;
}

}  // namespace

std::optional<std::string> clean_title_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 bytes and DEL are dropped, among them the ESC and BEL that would end a title sequence
    // early: "a", BEL, "b" becomes "ab".
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // Both bytes of the pair are skipped. C2 9B goes, while C2 B7 (the middle dot) stays
        // because its second byte lies above 9F.
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  if (!protocol::text::is_valid_utf8(out)) out = protocol::text::to_utf8_lossy(out);
  std::string trimmed(protocol::text::trim_unicode_space(out));
  // Text that held nothing but controls and spaces counts as absent, so callers never join an
  // empty part into a name.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

TerminalChromeTitleContext TerminalChromeTitleContext::for_target(const cli::TargetCommand& target) {
  TerminalChromeTitleContext context;
  context.tool = clean_title_part(target.kind.str());
  std::error_code ec;
  std::filesystem::path dir;
  if (target.project) {
    dir = *target.project;
  } else {
    dir = std::filesystem::current_path(ec);
    // Without a current directory the context still carries the tool name; only the folder stays
    // unset.
    if (ec) return context;
  }
  auto canonical = std::filesystem::canonical(dir, ec);
  // A path that cannot be resolved is used as given, so it can still supply a folder name.
  if (!ec) dir = std::move(canonical);
  context.folder = folder_name(dir);
  return context;
}

// Tool "vim" in folder "app" gives "vim·app". Equal names are shown once, a missing part leaves
// the other alone, and with neither the name is "nimbolux".
std::string terminal_chrome_name(const TerminalChromeTitleContext& context) {
  if (!context.tool) return context.folder.value_or("nimbolux");
  if (!context.folder || *context.folder == *context.tool) return *context.tool;
  return *context.tool + "\u00b7" + *context.folder;
}

std::string terminal_chrome_title(WorkMode mode, std::uint16_t cols, const TerminalChromeTitleContext& context,
                                  cli::CliLanguage language) {
  const ChromeTexts texts = chrome_texts(language);
  std::string title = terminal_chrome_name(context);
  title += " \u3010";
  title += mode == WorkMode::LocalMode ? texts.local_label : texts.remote_label;
  title += "\u3011";
  title += texts.key_hint;
  // One column is left free and the limit never drops below one: 80 columns allow 79 scalars, 0 or
  // 1 column allows 1.
  const std::size_t limit = cols > 1 ? cols - 1u : 1u;
  title.resize(first_scalars(title, limit).size());
  return title;
}

// The title is inserted as it stands, so control characters must already be gone; a BEL inside it
// would end the sequence there.
std::string window_title_sequence(std::string_view title) {
  std::string out = "\x1b]2;";
  out += title;
  out += '\x07';
  return out;
}

bool is_window_title_sequence(std::string_view piece) {
  // The length test comes first, since the indexes up to 3 rely on it.
  return piece.size() >= 4 && piece[0] == '\x1b' && piece[1] == ']' && (piece[2] == '0' || piece[2] == '1' ||
                                                                         piece[2] == '2') &&
         piece[3] == ';';
}

void TerminalStatusBar::set_hint(std::string_view text) {
  // The exchange sets the flag and tells whether it was already set, so a second hint is dropped
  // until clear_hint() runs.
  if (hint_active_.exchange(true)) return;
  out_.write(window_title_sequence(text));
}

void TerminalStatusBar::clear_hint() {
  if (!hint_active_.exchange(false)) return;
  // A copy is taken under the lock and written after the lock is released, so a slow terminal does
  // not hold up observe_child_output().
  const auto title = last_child_title();
  out_.write(title ? std::string_view(*title) : kEmptyTitle);
}

namespace {

// A title sequence as it is written back: its text cut at a character
// boundary to the length the terminal model keeps, so a tool's huge title
// never reaches the local terminal whole.
std::string bounded_title_sequence(std::string_view piece) {
  // BEL takes one byte, ESC "\" takes two.
  const std::size_t terminator = piece.ends_with('\x07') ? 1 : 2;
  const std::size_t head = 4;  // ESC ] code ;
  if (piece.size() - head - terminator <= terminal::kMaxTitleBytes) return std::string(piece);
  std::size_t cut = head + terminal::kMaxTitleBytes;
  while (cut > head && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
  std::string out(piece.substr(0, cut));
  // A shortened title lost its own terminator with the cut, so it gets a BEL whichever ending it
  // had.
  out += '\x07';
  return out;
}

}  // namespace

void TerminalStatusBar::observe_child_output(std::span<const std::uint8_t> bytes) {
  std::optional<std::string_view> last;
  for (auto piece : palette::split_escape_strings(bytes))
    if (is_window_title_sequence(piece)) last = piece;
  // Output without a title leaves the remembered one in place.
  if (!last) return;
  // The string is built before locking, so the lock covers just the move.
  std::string title = bounded_title_sequence(*last);
  std::lock_guard lock(mu_);
  last_child_title_ = std::move(title);
}

std::optional<std::string> TerminalStatusBar::last_child_title() const {
  std::lock_guard lock(mu_);
  return last_child_title_;
}

namespace chrome {

std::optional<WindowSize> terminal_window_size(int fd) {
  if (::isatty(fd) != 1) return std::nullopt;
  winsize ws{};
  // A terminal that reports zero rows or columns does not know its size; it is treated like a
  // failed query.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return WindowSize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

void init_terminal_chrome(WorkMode mode, WindowSize size, const TerminalChromeTitleContext& context,
                          TerminalWriter& out) {
  out.write(window_title_sequence(terminal_chrome_title(mode, size.cols, context, cli::language_from_system_locale())));
}

void render_terminal_chrome_for_status_bar(WorkMode mode, TerminalStatusBar& bar, WindowSize size,
                                           const TerminalChromeTitleContext& context) {
  const WindowSize use = title_size(bar.writer().fd(), size);
  // Drawing now would overwrite the hint on screen.
  if (bar.hint_active()) return;
  init_terminal_chrome(mode, use, context, bar.writer());
}

void force_render_terminal_chrome_for_status_bar(WorkMode mode, TerminalStatusBar& bar, WindowSize size,
                                                 const TerminalChromeTitleContext& context) {
  const WindowSize use = title_size(bar.writer().fd(), size);
  // Unlike the ordinary render, a showing hint does not stop this one: take_hint() is called and
  // the title is written regardless.
  bar.take_hint();
  init_terminal_chrome(mode, use, context, bar.writer());
}

void clear_terminal_chrome(TerminalWriter& out) { out.write(kFinalTitle); }

void clear_host_terminal_for_remote_clamp(std::uint16_t cols, std::uint16_t rows, std::optional<WindowSize> local,
                                          TerminalWriter& out) {
  // Clears only if the remote screen is smaller than the local one in some direction. With 120x40
  // local, 80x40 clears and 120x40 does not; an unknown local size never clears.
  if (!local || (rows >= local->rows && cols >= local->cols)) return;
  out.write(kClearScreen);
}

void configure_child_terminal_env(ChildTerminalEnv& env, const ToolProfile& tool) {
  put_env(env, "TERM", "xterm-256color");
  // Many programs prefer COLUMNS and LINES to the size of the PTY, and fixed values would go stale
  // at the first resize.
  drop_env(env, "COLUMNS");
  drop_env(env, "LINES");
  // These are set to empty rather than removed. For zsh that matters: an unset PROMPT_EOL_MARK
  // brings back the default mark, an empty one shows nothing.
  for (const char* name :
       {"PROMPT_EOL_MARK", "TERM_PROGRAM", "TERM_SESSION_ID", "ITERM_SESSION_ID", "ITERM_SHELL_INTEGRATION_INSTALLED"})
    put_env(env, name, "");
  put_env(env, "DISABLE_AUTO_TITLE", "true");
  if (tool.drop_colour_hints) {
    drop_env(env, "NIMBOLUX_TERMINAL_THEME");
    drop_env(env, "COLORFGBG");
  }
}

}  // namespace chrome

}  // namespace nimbolux::relay
