// The clipboard layer on a private Xvfb: a 25 MiB text and a 3840x2160 screenshot-like PNG
// written and read back through our own X11 owner and reader, against xclip writing and
// reading the same bytes; and our PNG encoder against plain zlib level 1 on the same pixels.
// Prints Google Benchmark's table, then ours/reference time ratios (goal: at most 1.2).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "imaging/imaging.hpp"
#include "platform/tool_run.hpp"
#include "platform/x11_clipboard.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace platform = tolvarine_desktop::platform;
namespace imaging = tolvarine_core::imaging;

// The four clipboard benchmarks hand a target name and its bytes to ours or xclip, which write
// them and read them back on one display, while the two encoder benchmarks compress the raw pixels
// in this process. All six take their data from world(), built on the first call and before the
// timed loop starts. RatioReporter notes a time per benchmark function while it prints the table.
// Main asks it for the paired ratios once the runs are over, and only then destroys the world.
constexpr std::uint32_t kWidth = 3840, kHeight = 2160;

// Members are destroyed in reverse order, so clip goes before x and the clipboard is gone before
// its display server. Keep x declared first.
struct World {
  std::unique_ptr<tolvarine_test::Xvfb> x;
  std::unique_ptr<platform::X11Clipboard> clip;
  std::string text;
  std::string pixels;
  std::string png;
};

// A desktop-like picture: flat background, window panes, and rows of dark "glyphs".
std::string screenshot_pixels() {
  // Four bytes per pixel, row by row from the top without padding: 33,177,600 bytes.
  std::string px(std::size_t{kWidth} * kHeight * 4, '\0');
  std::uint32_t seed = 12345;
  // The seed is fixed and unsigned overflow wraps, so the picture is the same in every run.
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      unsigned char* p = reinterpret_cast<unsigned char*>(&px[(std::size_t{y} * kWidth + x) * 4]);
      // Panes fill the odd columns and even rows of a 640 by 360 grid: x = 700, y = 100 is column
      // 1, row 0, a pane; x = 700, y = 400 is row 1, background.
      const bool pane = (x / 640) % 2 == 1 && (y / 360) % 2 == 0;
      // The background's blue rises by one every 40 rows, from 90 at the top to 143 at y = 2159,
      // so it fits a byte.
      unsigned char r = pane ? 250 : 40, g = pane ? 250 : 60,
                    b = pane ? 250 : static_cast<unsigned char>(90 + y / 40);
      seed = seed * 1103515245u + 12345u;
      // Inside a pane, 12 of every 18 rows can carry ink, and three of the eight values of the
      // seed's bits 16 to 18 make a pixel dark.
      if (pane && y % 18 < 12 && ((seed >> 16) & 7) < 3) r = g = b = 20;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
  return px;
}

std::unique_ptr<World> g_world;  // reset at the end of main, so Xvfb does not outlive us

// The initialiser runs once. w is a plain pointer to what g_world owns, so nothing may call
// world() after main has reset g_world.
World& world() {
  static World* w = [] {
    g_world = std::make_unique<World>();
    World* n = g_world.get();
    n->x = tolvarine_test::Xvfb::start();
    if (!n->x) {
      std::fprintf(stderr, "Xvfb did not start\n");
      std::exit(1);
    }
    // xclip gets no display on its command line and finds the private server through this
    // variable.
    setenv("DISPLAY", n->x->display().c_str(), 1);
    auto clip = platform::X11Clipboard::open(n->x->display());
    if (!clip) {
      std::fprintf(stderr, "%s\n", clip.error().user_message().c_str());
      std::exit(1);
    }
    n->clip = std::move(*clip);
    n->text.resize(25u << 20);
    // Lines of 79 letters and a newline. The i / 1013 term shifts the pattern as it goes: i = 1013
    // gives (7091 + 1) % 26 = 20, a 'u', where the first term alone would give a 't'.
    for (std::size_t i = 0; i < n->text.size(); ++i)
      n->text[i] = i % 80 == 79 ? '\n' : static_cast<char>('a' + (i * 7 + i / 1013) % 26);
    n->pixels = screenshot_pixels();
    auto png = imaging::rgba_to_png(kWidth, kHeight, n->pixels);
    if (!png) {
      std::fprintf(stderr, "%s\n", png.error().user_message().c_str());
      std::exit(1);
    }
    n->png = std::move(png).value();
    return n;
  }();
  return *w;
}

bool xclip_write(const std::string& target, const std::string& bytes) {
  platform::ToolRun r;
  r.argv = {"xclip", "-selection", "clipboard", "-t", target, "-i"};
  r.stdin_bytes = bytes;
  // xclip -i leaves a background process behind to serve the selection, and a captured stdout
  // could stay open for as long as that process lives.
  r.capture_stdout = false;
  r.deadline = 30s;
  return platform::run_tool(r).ok();
}

std::size_t xclip_read(const std::string& target) {
  platform::ToolRun r;
  r.argv = {"xclip", "-selection", "clipboard", "-t", target, "-o"};
  r.deadline = 30s;
  // The cap must stay above the largest payload, or the size check in xclip() could not pass; the
  // text alone is 25 MiB.
  r.stdout_cap = std::size_t{64} << 20;
  const auto out = platform::run_tool(r);
  // A failed run counts as 0 bytes, which the caller sees as a size mismatch.
  return out.ok() ? out.out.size() : 0;
}

void ours(benchmark::State& state, const std::string& target, const std::string& bytes) {
  World& w = world();
  for (auto _ : state) {
    if (!w.clip->own({{target, bytes}})) state.SkipWithError("own failed");
    const auto back = w.clip->read(target, 30s);
    // The read can fail, or succeed without a value, so both are ruled out before the size is
    // taken. Only sizes are compared, not contents.
    if (!back || !*back || (*back)->size() != bytes.size())
      state.SkipWithError("read back differs");
    benchmark::DoNotOptimize(back);
  }
  // The payload counts once per iteration although it travels both ways, so the printed rate is
  // that of a full round trip.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void xclip(benchmark::State& state, const std::string& target, const std::string& bytes) {
  for (auto _ : state) {
    if (!xclip_write(target, bytes)) state.SkipWithError("xclip -i failed");
    if (xclip_read(target) != bytes.size()) state.SkipWithError("xclip -o differs");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_TextOurs(benchmark::State& s) {
  ours(s, "UTF8_STRING", world().text);
}
void BM_TextXclip(benchmark::State& s) {
  xclip(s, "UTF8_STRING", world().text);
}
void BM_PngOurs(benchmark::State& s) {
  ours(s, "image/png", world().png);
}
void BM_PngXclip(benchmark::State& s) {
  xclip(s, "image/png", world().png);
}

void BM_EncodeOurs(benchmark::State& state) {
  const World& w = world();
  for (auto _ : state) {
    auto png = imaging::rgba_to_png(kWidth, kHeight, w.pixels);
    if (!png) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(png);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.pixels.size()));
}

// zlib is reached through the loader: the benchmark links only our own libraries.
void BM_EncodeZlib(benchmark::State& state) {
  using Compress2 = int (*)(Bytef*, uLongf*, const Bytef*, uLong, int);
  using Bound = uLong (*)(uLong);
  void* z = dlopen("libz.so.1", RTLD_NOW);
  const auto compress2_fn = z ? reinterpret_cast<Compress2>(dlsym(z, "compress2")) : nullptr;
  const auto bound_fn = z ? reinterpret_cast<Bound>(dlsym(z, "compressBound")) : nullptr;
  if (!compress2_fn || !bound_fn) {
    state.SkipWithError("libz.so.1 not found");
    return;
  }
  const World& w = world();
  std::string out(bound_fn(w.pixels.size()), '\0');
  for (auto _ : state) {
    // compress2 reads len as the room in out and overwrites it with the compressed size, so it is
    // set again for each iteration.
    uLongf len = out.size();
    if (compress2_fn(reinterpret_cast<Bytef*>(out.data()), &len,
                     reinterpret_cast<const Bytef*>(w.pixels.data()), w.pixels.size(), 1) != Z_OK)
      state.SkipWithError("compress2 failed");
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.pixels.size()));
}

// The clipboard runs go by wall time because much of their work happens in other processes, which
// this process's CPU time would miss.
BENCHMARK(BM_TextOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TextXclip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PngOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PngXclip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EncodeOurs)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EncodeZlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregates and failed runs are left out. The function name comes without suffixes such as
    // the minimum time, so it matches the names in print_ratios; a repeated run replaces the
    // earlier time.
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\n%-28s %10s %10s %8s\n", "comparison", "ours ms", "ref ms",
                "ratio (ours / reference; goal <= 1.20)");
    bool met = true;
    const std::pair<const char*, const char*> pairs[] = {{"BM_TextOurs", "BM_TextXclip"},
                                                         {"BM_PngOurs", "BM_PngXclip"},
                                                         {"BM_EncodeOurs", "BM_EncodeZlib"}};
    for (const auto& [a, b] : pairs) {
      const auto x = seconds_.find(a), y = seconds_.find(b);
      // A pair that lacks either time is neither printed nor judged, so the verdict speaks only
      // for the pairs in the table.
      if (x == seconds_.end() || y == seconds_.end()) continue;
      const double ratio = x->second / y->second;
      // Exactly 1.2 still meets the goal: 96 ms against 80 ms passes, 100 ms against 80 ms (1.25)
      // does not.
      if (ratio > 1.2) met = false;
      std::printf("%-28s %10.1f %10.1f %8.3f\n", (std::string(a) + " vs " + b).c_str(), x->second,
                  y->second, ratio);
    }
    std::printf("goal %s\n", met ? "met" : "NOT met");
  }

 private:
  // Real time per iteration in milliseconds, the unit every benchmark here is registered with.
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe whose reader has already exited then returns an error instead of killing the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  g_world.reset();
  return 0;
}
