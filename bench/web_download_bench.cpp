// A large file clip downloaded by a browser: GET /api/v1/clips/{id}/download of a 1 GiB clip,
// fetched by curl, against the same curl fetching the same file from lighttpd in the same run
// (from the page cache). The clip's bytes are held in memory, as the desktop's source holds a
// decrypted clip (the goal: at least 0.8x lighttpd's throughput), and, for comparison, read
// from a file on disk by a reader on the pool.
//
//   bench_web_download [--mib N] [--runs N]
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/lighttpd.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "web_bench_support.hpp"

namespace {

using namespace web_bench;

struct Fetched {
  double seconds = 0;
  double server_cpu = 0;  // the server's user and system seconds meanwhile
};

// What curl took for `url`; dies unless it got exactly `size` bytes.
Fetched fetch(const std::vector<std::string>& auth, const std::string& url, std::uint64_t size,
              pid_t server) {
  const double cpu_before = cpu_seconds(server);
  std::vector<std::string> argv = {
      "curl", "-sS", "--fail", "-o", "/dev/null", "-w", "%{size_download} %{time_total}"};
  argv.insert(argv.end(), auth.begin(), auth.end());
  argv.push_back(url);
  const auto done = tolvarine_test::run_program(argv, {}, std::chrono::seconds(300));
  if (done.exit_code != 0) die("curl " + url + ": " + done.err);
  std::istringstream in(done.out);
  std::uint64_t got = 0;
  double seconds = 0;
  in >> got >> seconds;
  if (got != size) die("curl " + url + " got " + std::to_string(got) + " bytes");
  return {seconds, cpu_seconds(server) - cpu_before};
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::uint64_t size = mib << 20;

  tolvarine_test::Lighttpd lighttpd;
  if (!lighttpd.ok()) die("lighttpd: " + lighttpd.error());
  tolvarine_test::TempDir dir;
  const fs::path file = dir / "archive.zip";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t m = 0; m < mib; ++m) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t v = (m << 20 | i) * 0x9e3779b97f4a7c15ull;
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) die("cannot write " + file.string());
  }
  // The same file for lighttpd; a link where the two folders share a file system.
  std::error_code ec;
  fs::create_hard_link(file, lighttpd.doc_root() / "archive.zip", ec);
  if (ec) fs::copy_file(file, lighttpd.doc_root() / "archive.zip", ec);
  if (ec) die("cannot give lighttpd the file: " + ec.message());

  auto src = std::make_shared<BenchSource>("Kitchen PC");
  auto meta = source::ClipMeta::minimal(source::ClipKind::kFile, "application/zip", "Kitchen PC",
                                        1'767'000'000'000ull, false);
  meta.id = clip_name(meta.ts, 1);
  meta.filename = "archive.zip";
  meta.preview = "archive.zip";
  meta.size = size;
  auto held = meta;
  held.id = clip_name(meta.ts + 1, 2);
  src->add(std::move(meta), {}, file);
  {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (!in) die("cannot read " + file.string());
    src->add(std::move(held), std::move(bytes));
  }
  BenchServer server(src);
  const std::string cookie = server.sign_in();
  const auto list = server.get("/api/v1/clips?limit=2", cookie);
  if (list.status != 200) die("list: " + list.body);
  // Newest first: the held clip, then the one on disk.
  const auto ids = all_ids(list.body);
  if (ids.size() != 2) die("list: " + list.body);
  const std::string held_url = server.url("/api/v1/clips/" + ids[0] + "/download");
  const std::string ours_url = server.url("/api/v1/clips/" + ids[1] + "/download");
  const std::vector<std::string> ours_auth = {"-H", "Cookie: " + cookie};
  const std::vector<std::string> theirs_auth = {"-u", lighttpd.user() + ":" + lighttpd.password()};
  const std::string theirs_url = lighttpd.url("/archive.zip");

  const pid_t ours_pid = ::getpid();
  const pid_t theirs_pid = lighttpd_pid(lighttpd.doc_root());
  // One untimed fetch of each: the file is in the page cache for all.
  fetch(ours_auth, held_url, size, ours_pid);
  fetch(ours_auth, ours_url, size, ours_pid);
  fetch(theirs_auth, theirs_url, size, theirs_pid);
  std::vector<double> held_s, ours, theirs, held_cpu, ours_cpu, theirs_cpu;
  for (int r = 0; r < runs; ++r) {
    const auto h = fetch(ours_auth, held_url, size, ours_pid);
    const auto a = fetch(ours_auth, ours_url, size, ours_pid);
    const auto b = fetch(theirs_auth, theirs_url, size, theirs_pid);
    held_s.push_back(h.seconds);
    held_cpu.push_back(h.server_cpu);
    ours.push_back(a.seconds);
    ours_cpu.push_back(a.server_cpu);
    theirs.push_back(b.seconds);
    theirs_cpu.push_back(b.server_cpu);
  }
  const double b = quantile(theirs, 0.5);
  const double gib = static_cast<double>(size) / static_cast<double>(1ull << 30);
  const double bytes = static_cast<double>(size);
  std::printf("download of a %llu MiB file clip with curl, median of %d alternating runs\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("  lighttpd %.3f s (%.0f MB/s, %.2f CPU-s a GiB)\n", b, bytes / b / 1e6,
              quantile(theirs_cpu, 0.5) / gib);
  const auto line = [&](const char* what, const std::vector<double>& s,
                        const std::vector<double>& cpu, bool goal) {
    const double a = quantile(s, 0.5);
    std::printf("  %s %.3f s (%.0f MB/s, %.2f CPU-s a GiB): %.2fx%s\n", what, a, bytes / a / 1e6,
                quantile(cpu, 0.5) / gib, b / a,
                !goal          ? ""
                : b / a >= 0.8 ? " (goal met)"
                               : " (goal: >= 0.8x)");
  };
  line("ours, held in memory", held_s, held_cpu, true);
  line("ours, read from disk", ours, ours_cpu, false);
  return 0;
}
