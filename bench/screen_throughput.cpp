// Parse + model throughput of the screen on five generated corpora modelled on vtebench, and the
// same bytes through libvterm's screen layer as the anchor: "libvterm MB/s" is timed right after
// on as many passes, "x libvterm" is how many times faster the screen model is.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench_clock.hpp"
#include "nimbolux/terminal/dump.hpp"

#if NIMBOLUX_HAVE_LIBVTERM
#include <vterm.h>
#endif

namespace {

using namespace nimbolux::terminal;

// Corpora end on a whole row or motion step, so each runs slightly past this 4 MiB mark;
// throughput is computed from the string's real size, not from this constant.
constexpr std::size_t kCorpusBytes = 4u << 20;
// Cuts fall at fixed byte offsets, so an escape sequence or a UTF-8 character may straddle two
// reads and the parser has to carry its state across calls.
constexpr std::size_t kReadSize = 8192;  // what one pseudo-terminal read delivers

enum class Corpus { dense_ascii, sgr_256, scroll_region, cursor_motion, cjk_emoji };
// Indexed by the enum's integer value, so the order must match Corpus, and the count must match
// the loop bound at registration.
constexpr const char* kCorpusNames[] = {"dense_ascii", "sgr_256", "scroll_region", "cursor_motion", "cjk_emoji"};

// Appends c as UTF-8 without validating it; callers must pass real scalar values, not surrogates.
// The combining accent 0x301 takes the two-byte branch: 0xc0 | 0xc gives 0xcc, then 0x80 | 0x01
// gives 0x81.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string generate(Corpus kind, int cols, int rows) {
  // The fixed seed makes repeated runs with the same standard library produce identical bytes, so
  // their results can be compared.
  std::mt19937 rng(42);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string out;
  out.reserve(kCorpusBytes + 4096);
  char buf[64];
  if (kind == Corpus::scroll_region) {
    // Status line kept at the bottom; every scrolled line leaves through the top and is captured.
    std::snprintf(buf, sizeof buf, "\x1b[1;%dr\x1b[%d;1H", rows - 1, rows - 1);
    // Setting the region homes the cursor, so the second sequence moves it to the bottom margin,
    // where the first newline already scrolls. With 24 rows this is region 1 to 23, cursor on row
    // 23.
    out += buf;
  }
  while (out.size() < kCorpusBytes) {
    switch (kind) {
      case Corpus::dense_ascii:
        for (int c = 0; c < cols; ++c) out += static_cast<char>(pick(0x21, 0x7e));
        out += "\r\n";
        break;
      case Corpus::sgr_256:
        for (int c = 0; c < cols; ++c) {
          std::snprintf(buf, sizeof buf, "\x1b[38;5;%dm\x1b[48;5;%dm%c", pick(0, 255), pick(0, 255), pick(0x21, 0x7e));
          out += buf;
        }
        // Colours are reset before the newline so that a row scrolled in is not filled with the
        // last background.
        out += "\x1b[0m\r\n";
        break;
      case Corpus::scroll_region: {
        // At most cols - 1 characters, so a line never reaches autowrap; zero gives an empty line.
        const int len = pick(0, cols - 1);
        for (int c = 0; c < len; ++c) out += static_cast<char>(pick(0x20, 0x7e));
        out += "\r\n";
        break;
      }
      case Corpus::cursor_motion:
        std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", pick(1, rows), pick(1, cols));
        out += buf;
        // The run length is drawn once, in the initialiser. A run starting near the right edge may
        // wrap.
        for (int i = pick(1, 4); i > 0; --i) out += static_cast<char>(pick(0x21, 0x7e));
        if (pick(0, 15) == 0) out += "\x1b[K";
        break;
      case Corpus::cjk_emoji: {
        int used = 0;
        // `used` counts columns, not bytes. The last item may overrun: at 80 columns a five-column
        // word begun at 77 ends at 82 and wraps, so this corpus exercises wrapping too.
        while (used < cols - 2) {
          switch (pick(0, 5)) {
            case 0:
            case 1: put_utf8(out, static_cast<char32_t>(pick(0x4e00, 0x9fff))), used += 2; break;
            case 2: put_utf8(out, static_cast<char32_t>(pick(0x1f600, 0x1f64f))), used += 2; break;
            case 3: put_utf8(out, static_cast<char32_t>(pick(0xac00, 0xd7a3))), used += 2; break;
            case 4:
              out += static_cast<char>(pick('a', 'z'));
              // The accent joins the preceding letter's cell, which is why the pair adds only one
              // column.
              put_utf8(out, 0x301);
              used += 1;
              break;
            default:
              for (int i = 0; i < 4; ++i) out += static_cast<char>(pick('a', 'z'));
              out += ' ';
              used += 5;
              break;
          }
        }
        out += "\r\n";
        break;
      }
    }
  }
  return out;
}

const std::string& corpus(Corpus kind, int cols, int rows) {
  static std::map<std::tuple<Corpus, int, int>, std::string> cache;
  // An empty string marks an entry not yet generated. Map nodes don't move, so returned references
  // stay valid as other corpora are added. There is no lock: call from one thread.
  auto& s = cache[{kind, cols, rows}];
  if (s.empty()) s = generate(kind, cols, rows);
  return s;
}

// A process-wide figure, meaningful only as a difference taken around an allocation.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// `bytes` is the size of one pass. Call this after the timing loop, when iterations() gives the
// number of passes; MB here means 10^6 bytes.
void report(benchmark::State& state, std::size_t bytes, double heap_per_cell) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["heap B/cell"] = heap_per_cell;
}

#if NIMBOLUX_HAVE_LIBVTERM
// Returning 1 accepts the line and drops it, so libvterm still does the work of handing over
// scrollback.
int vterm_pushline(int, const VTermScreenCell*, void*) { return 1; }

// libvterm keeps the pointer to `callbacks`, so the struct must outlive the terminal. The caller
// frees the result with vterm_free.
VTerm* make_vterm(int cols, int rows, const VTermScreenCallbacks& callbacks) {
  VTerm* vt = vterm_new(rows, cols);
  vterm_set_utf8(vt, 1);
  VTermScreen* vs = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(vs, 1);
  vterm_screen_set_callbacks(vs, &callbacks, nullptr);
  vterm_screen_reset(vs, 1);
  return vt;
}

// Seconds libvterm's screen layer takes over `passes` passes of the corpus, read by read.
double libvterm_seconds(const std::string& data, int cols, int rows, std::int64_t passes) {
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = vterm_pushline;
  VTerm* vt = make_vterm(cols, rows, callbacks);
  // The clock starts after construction, leaving setup out of the measured time.
  const double start = nimbolux::bench::thread_cpu_seconds();
  for (std::int64_t k = 0; k < passes; ++k)
    for (std::size_t pos = 0; pos < data.size(); pos += kReadSize)
      vterm_input_write(vt, data.data() + pos, std::min(kReadSize, data.size() - pos));
  const double s = nimbolux::bench::thread_cpu_seconds() - start;
  vterm_free(vt);
  return s;
}

void bm_libvterm(benchmark::State& state, Corpus kind, int cols, int rows) {
  const std::string& data = corpus(kind, cols, rows);
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = vterm_pushline;
  const std::size_t before = heap_in_use();
  VTerm* probe = make_vterm(cols, rows, callbacks);
  // The alternate screen is enabled as well, hence two grids: 80x24 divides by 3840 cells.
  const double per_cell = static_cast<double>(heap_in_use() - before) / (2.0 * rows * cols);
  vterm_free(probe);

  VTerm* vt = make_vterm(cols, rows, callbacks);
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < data.size(); pos += kReadSize) {
      vterm_input_write(vt, data.data() + pos, std::min(kReadSize, data.size() - pos));
    }
  }
  vterm_free(vt);
  report(state, data.size(), per_cell);
}
#endif

// As the terminal core runs it: capture on, the core's ring limit, captured rows taken per read.
void bm_nimbolux(benchmark::State& state, Corpus kind, int cols, int rows) {
  const std::string& data = corpus(kind, cols, rows);
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  // The ring shrinks for wide screens: 80 columns would allow 3276 rows and is capped at 2048,
  // while 200 columns gives 1310.
  const std::size_t limit = std::min<std::size_t>(262144 / cols, 2048);

  const std::size_t before = heap_in_use();
  auto probe = std::make_unique<Screen>(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols), limit);
  // The alternate grid's rows are allocated explicitly so that the division by two grids holds.
  probe->alternate_grid.allocate_rows();
  const double per_cell = static_cast<double>(heap_in_use() - before) / (2.0 * rows * cols);
  probe.reset();

  // One long-lived screen, as in a session: the scrollback ring fills once and is then recycled.
  Screen screen(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols), limit);
  screen.set_capture(true);
  Parser parser;
  TitleCallbacks callbacks;
  const double start = nimbolux::bench::thread_cpu_seconds();
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < data.size(); pos += kReadSize) {
      feed(parser, screen, callbacks, {p + pos, std::min(kReadSize, data.size() - pos)});
      benchmark::DoNotOptimize(screen.captured_rows().size());
      // Clearing after every read keeps captured rows from piling up over the whole pass.
      screen.clear_captured_rows();
    }
    benchmark::DoNotOptimize(screen.grid.rows.data());
  }
  const double ours = nimbolux::bench::thread_cpu_seconds() - start;
  report(state, data.size(), per_cell);
#if NIMBOLUX_HAVE_LIBVTERM
  // Runs after the timed loop, so it does not count towards our own MB/s.
  const double theirs = libvterm_seconds(data, cols, rows, state.iterations());
  state.counters["libvterm MB/s"] = static_cast<double>(state.iterations() * data.size()) / 1e6 / theirs;
  // Both times are thread CPU seconds over equal passes: 6 s against 2 s reports 3.
  state.counters["x libvterm"] = theirs / ours;
#endif
}

// Initialising this constant runs the lambda, which registers the benchmarks before main starts.
// Names come out like screen/nimbolux/dense_ascii/80x24.
const bool registered = [] {
  const std::pair<int, int> sizes[] = {{80, 24}, {200, 60}};
  for (int k = 0; k < 5; ++k) {
    for (auto [cols, rows] : sizes) {
      const auto kind = static_cast<Corpus>(k);
      const std::string suffix = std::string(kCorpusNames[k]) + "/" + std::to_string(cols) + "x" + std::to_string(rows);
      benchmark::RegisterBenchmark(("screen/nimbolux/" + suffix).c_str(), bm_nimbolux, kind, cols, rows)
          ->Unit(benchmark::kMillisecond);
#if NIMBOLUX_HAVE_LIBVTERM
      benchmark::RegisterBenchmark(("screen/libvterm/" + suffix).c_str(), bm_libvterm, kind, cols, rows)
          ->Unit(benchmark::kMillisecond);
#endif
    }
  }
  return true;
}();

}  // namespace
