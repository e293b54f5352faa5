// Redacting the log tail of a support report: 256 KiB of lines shaped as the application writes
// them (sync, LAN peers, the browser access advertisement, transfers, errors with paths, account
// lines, URLs with passwords, tokens), with a home path and the names of five devices and their
// network labels, as a report of a user with a few devices has. The preview is built again as the
// user types the note, so one pass must stay well below what a person notices: goal < 10 ms.
// Reference: one plain copy of the same text, which every step of the redaction at least makes.
// Measured here (bench preset, 15-core VM shared with other builds, load 9-15): 3.7-4.1 ms,
// about 70 MB/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "report/redactor.hpp"

namespace {

using tolvarine_core::report::kLogTailBytes;
using tolvarine_core::report::Redactor;

const std::vector<std::string> kHomes{"/home/owner"};
const std::vector<std::string> kDevices{
    "Kitchen PC", "kitchen-pc",     "Study Mac",      "study-mac",    "Ann's Phone",
    "anns-phone", "Living Room TV", "living-room-tv", "owner-laptop", "Owner Laptop"};

const std::string& log_tail() {
  static const std::string text = [] {
    const char* lines[] = {
        "{} sync: published clip 3f2a9c1d (1834 bytes) to webdav "
        "https://ann:pw@dav.example.org/remote.php/dav/files/ann/Tolvarine\n",
        "{} lan: peer Study Mac at 192.168.1.{}:41952 connected (handshake 12 ms)\n",
        "{} web: advertising kitchen-pc as kitchen-pc.local on port 7777 (txt: service, "
        "deviceName, version, port)\n",
        "{} filesend: relay 203.0.113.{}:443 via 2001:db8::{}, ticket "
        "QWxhZGRpbjpvcGVuIHNlc2FtZQ0KQWxhZGRpbjpvcGVu==\n",
        "{} error: save_file: could not write /home/owner/Downloads/report ({}).pdf: No space "
        "left on device\n",
        "{} account ann.lee+work@example.org linked as dev_0a1b2c3d on Kitchen PC\n",
        "{} debug: clipboard: suppressing capture of an app-initiated copy ({} bytes)\n",
        "{} update: checked https://updates.example.org/manifest.json: 0.21.40 is current\n",
        "{} mesh: Ann's Phone [fe80::1c2d:3e4f%wlan0]:41952 online, rtt 4 ms, 10.0.0.{}\n",
        "{} warn: C:\\Users\\Owner Name\\AppData\\Roaming seen in a peer's path list\n",
    };
    std::string out;
    unsigned long long t = 1700000000;
    for (unsigned n = 0; out.size() < kLogTailBytes; ++n) {
      std::string line = lines[n % (sizeof lines / sizeof lines[0])];
      const auto stamp = std::to_string(t++);
      line.replace(line.find("{}"), 2, stamp);
      if (const auto at = line.find("{}"); at != std::string::npos) {
        line.replace(at, 2, std::to_string(n % 250));
      }
      if (const auto at = line.find("{}"); at != std::string::npos) {
        line.replace(at, 2, std::to_string(n % 97));
      }
      out += line;
    }
    out.resize(kLogTailBytes);
    return out;
  }();
  return text;
}

void BM_RedactLogTail(benchmark::State& state) {
  const Redactor redactor(kHomes, kDevices);
  const std::string& text = log_tail();
  for (auto _ : state) {
    std::string out = redactor.text(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_CopyLogTail(benchmark::State& state) {
  const std::string& text = log_tail();
  for (auto _ : state) {
    std::string out(text.size(), '\0');
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_RedactLogTail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyLogTail)->Unit(benchmark::kMillisecond);

// Keeps the console table and remembers each run's time per iteration for the verdict.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_verdict() const {
    const auto redact = ms_.find("BM_RedactLogTail");
    const auto copy = ms_.find("BM_CopyLogTail");
    if (redact == ms_.end() || copy == ms_.end()) return;
    std::printf("\nredaction of %zu bytes: %.2f ms, %.0fx one copy; goal < 10 ms %s\n",
                log_tail().size(), redact->second, redact->second / copy->second,
                redact->second < 10.0 ? "met" : "NOT met");
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_verdict();
  benchmark::Shutdown();
  return 0;
}
