// Listing and reading 10,000 small clips through both back ends, each against the bare
// operation underneath it measured in the same run: readdir + read for the shared folder, one
// raw PROPFIND and raw GETs on one reused connection for lighttpd's WebDAV. Prints the ratios
// (goal: within 1.5x; the folder's list and get, read as a poll reads them, within 1.3x).
// Loopback only; lighttpd comes from the test fixture.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "foundation/clip_name.hpp"
#include "foundation/device.hpp"
#include "support/lighttpd.hpp"
#include "sync/watched_folder.hpp"
#include "sync/webdav.hpp"

namespace {

namespace fs = std::filesystem;
using tolvarine_core::backend::FileBytes;
using tolvarine_core::backend::WatchedFolder;
using tolvarine_core::webdav::WebDav;

constexpr int kClips = 10'000;
// Seeding and the bare read both use this size, so a single read() call per file covers a whole
// body.
constexpr std::size_t kClipSize = 600;  // a short sealed text clip

// One tree on disk, served by lighttpd and opened as a folder at the same time.
struct World {
  // Declared first so that it is built before the clients and destroyed after them; the
  // constructor needs its document root and URL.
  tolvarine_test::Lighttpd server;
  fs::path root;
  std::unique_ptr<WatchedFolder> folder;
  std::unique_ptr<WebDav> dav;
  // Kept so that the raw GET baseline can request each clip without parsing a PROPFIND reply.
  std::vector<std::string> names;

  World() {
    if (!server.ok()) {
      std::fprintf(stderr, "lighttpd: %s\n", server.error().c_str());
      std::exit(1);
    }
    root = server.doc_root() / "sync";
    folder = std::make_unique<WatchedFolder>(*WatchedFolder::open(root));
    const FileBytes body(kClipSize, 0x5a);
    for (int i = 0; i < kClips; ++i) {
      // Each clip gets its own millisecond, from 1'700'000'000'000 for i = 0 to 1'700'000'009'999
      // for i = 9,999.
      const std::string name =
          tolvarine_core::format::make_clip_name(1'700'000'000'000ull + static_cast<unsigned>(i),
                                                 "0a1b2c3d", tolvarine_core::base::system_random())
              ->to_filename();
      // One failed put ends the program, so no ratio is computed over a partly seeded tree.
      if (auto put = folder->put(name, body); !put) {
        std::fprintf(stderr, "seeding %s: %s\n", name.c_str(), put.error().user_message().c_str());
        std::exit(1);
      }
      names.push_back(name);
    }
    dav = std::make_unique<WebDav>(
        *WebDav::open(server.url("/sync"), server.user(), server.password()));
  }
};

World& world() {
  // Built on the first call and shared by every benchmark after that. Main makes that first call,
  // which keeps the seeding of 10,000 files out of the timed loops.
  static World w;
  return w;
}

// --- shared folder ---------------------------------------------------------------------

void BM_BareReaddir(benchmark::State& state) {
  const fs::path clips = world().root / "clips";
  for (auto _ : state) {
    std::vector<std::string> names;
    DIR* d = ::opendir(clips.c_str());
    // The dot test drops "." and ".." along with hidden files, leaving names that can be opened as
    // clips.
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    benchmark::DoNotOptimize(names);
  }
}

void BM_FolderList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(world().folder->list());
}

void BM_BareReaddirAndRead(benchmark::State& state) {
  const fs::path clips = world().root / "clips";
  for (auto _ : state) {
    std::size_t total = 0;
    DIR* d = ::opendir(clips.c_str());
    std::vector<char> buf;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // Opening relative to the directory's descriptor spares the kernel from resolving the full
      // path for each file, which keeps this baseline low.
      const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY);
      // The size is constant, so only the first file of a pass allocates; later ones just zero the
      // 600 bytes again.
      buf.assign(kClipSize, 0);
      total += static_cast<std::size_t>(::read(fd, buf.data(), buf.size()));
      ::close(fd);
    }
    ::closedir(d);
    benchmark::DoNotOptimize(total);
  }
}

// As a poll reads them: one reader for the whole pass.
void BM_FolderListAndGet(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t total = 0;
    const auto names = world().folder->list();
    // Made inside the timed loop, so the cost of setting up the reader counts once per pass.
    const auto reader = world().folder->clip_reader();
    for (const auto& n : *names) total += reader->get(n)->size();
    benchmark::DoNotOptimize(total);
  }
}

// --- WebDAV ------------------------------------------------------------------------------

std::size_t to_string_sink(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // libcurl may deliver a body in several pieces, and it aborts the transfer if the count returned
  // differs from the count it passed in.
  return size * n;
}

// Holds one easy handle for its lifetime, because libcurl keeps the connection with the handle and
// reuses it for the next fetch. The options are set again on each call, since the URL, method,
// headers and receiving string change.
struct RawCurl {
  CURL* h = curl_easy_init();
  ~RawCurl() { curl_easy_cleanup(h); }
  std::string fetch(const std::string& url, const char* method, curl_slist* headers) {
    std::string body;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // This replaces only the method word; libcurl otherwise treats the request as a GET and reads
    // the reply body.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    // libcurl does not copy the list, so the caller must keep it until the fetch returns. Passing
    // null clears the previous one, which is how the GETs shed the Depth header of the PROPFIND
    // before them.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, world().server.user().c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, world().server.password().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, to_string_sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(h);
    return body;
  }
};

void BM_BarePropfind(benchmark::State& state) {
  RawCurl raw;
  // Depth 1 asks for the collection and its direct children, so one reply lists all the clips.
  curl_slist* depth = curl_slist_append(nullptr, "Depth: 1");
  const std::string url = world().server.url("/sync/clips/");
  for (auto _ : state) benchmark::DoNotOptimize(raw.fetch(url, "PROPFIND", depth));
  curl_slist_free_all(depth);
}

void BM_DavList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(world().dav->list());
}

void BM_BarePropfindAndGet(benchmark::State& state) {
  RawCurl raw;
  curl_slist* depth = curl_slist_append(nullptr, "Depth: 1");
  const std::string base = world().server.url("/sync/clips/");
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw.fetch(base, "PROPFIND", depth));
    std::size_t total = 0;
    // With the PROPFIND, a pass makes 10,001 requests over the one handle.
    for (const auto& n : world().names) total += raw.fetch(base + n, "GET", nullptr).size();
    benchmark::DoNotOptimize(total);
  }
  curl_slist_free_all(depth);
}

void BM_DavListAndGet(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t total = 0;
    // The names come from this pass's own listing, so turning the reply into names is timed here,
    // while the raw counterpart uses the seeded names.
    const auto names = world().dav->list();
    for (const auto& n : *names) total += world().dav->get(n)->size();
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_BareReaddir)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReaddirAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderListAndGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePropfind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavList)->Unit(benchmark::kMillisecond);
// Fixed at 3 passes because each makes thousands of requests. The library appends "/iterations:3"
// to the name, which the lookup in find() has to allow for.
BENCHMARK(BM_BarePropfindAndGet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DavListAndGet)->Unit(benchmark::kMillisecond)->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by full name, so a later run with the same name replaces the earlier time. All
    // benchmarks report in milliseconds, so the times can be divided directly.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_FolderList", "BM_BareReaddir"},
        {"BM_FolderListAndGet", "BM_BareReaddirAndRead"},
        {"BM_DavList", "BM_BarePropfind"},
        {"BM_DavListAndGet", "BM_BarePropfindAndGet"},
    };
    std::printf("\nratios against the bare operation (goal <= 1.5):\n");
    for (const auto& [ours, bare] : pairs) {
      const auto a = find(ours), b = find(bare);
      // A zero means that benchmark did not run, for example because of a filter; the pair is then
      // skipped, which also avoids dividing by zero.
      if (a > 0 && b > 0) std::printf("  %-22s / %-24s %6.2f\n", ours, bare, a / b);
    }
    // A poll lists and reads every new clip: that pair has the tighter goal.
    const auto a = find("BM_FolderListAndGet"), b = find("BM_BareReaddirAndRead");
    // The verdict uses the unrounded ratio: 60 ms against 50 ms prints 1.20 and "met", while 1.304
    // prints 1.30 and "NOT met".
    if (a > 0 && b > 0) {
      std::printf("folder list and get of %d clips / readdir + read: %.2f (goal <= 1.3: %s)\n",
                  kClips, a / b, a / b <= 1.3 ? "met" : "NOT met");
    }
  }

 private:
  // Accepts the exact name or the name followed by "/". "BM_DavListAndGet" thus finds
  // "BM_DavListAndGet/iterations:3", while "BM_DavList" does not match it, since the next
  // character is "A". Returns 0 when nothing matches.
  double find(const std::string& prefix) const {
    for (const auto& [name, t] : times_)
      if (name.rfind(prefix, 0) == 0 &&
          (name.size() == prefix.size() || name[prefix.size()] == '/'))
        return t;
    return 0;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Global setup comes before world() opens the WebDAV client and before any easy handle is
  // created.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  world();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, since the reporter collects its times while the benchmarks report.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
