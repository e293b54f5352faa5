// BLAKE3 of a 1 GiB file of random bytes kept in the page cache, hashed as the folder scan
// hashes it (`hash_file`: a file this large through a mapping), against `b3sum --num-threads 1`
// on the same file in the same run. Goal: at least 0.9x b3sum's throughput. For reference: the
// same hasher fed by 64 KiB read()s (how small files, and every file once, were hashed), read()
// alone, and the other compression paths this CPU has. Temporary folder only.
// Measured here (15-core AVX-512 Xeon VM shared with other builds, load average 10-20): ours
// 3.4-4.4 GB/s, b3sum 3.4-4.7 GB/s, 0.93-1.07x; the same hasher fed by 64 KiB reads 2.6-3.3
// GB/s (0.68-0.80x), read() alone 6-9 GB/s. Ours maps the file as b3sum does; what is left is
// the compression itself, on data from memory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/blake3.hpp"
#include "base/internal/blake3_impl.hpp"
#include "foldersync/scan.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tolvarine_core;
using Clock = std::chrono::steady_clock;

constexpr const char* kB3sum = "/usr/bin/b3sum";
constexpr std::size_t kFileLen = std::size_t{1} << 30;
constexpr std::size_t kReadLen = 65536;
constexpr int kRuns = 7;

bool write_random_file(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<std::uint64_t> buf((std::size_t{1} << 20) / sizeof(std::uint64_t));
  std::uint64_t state = 0x9e3779b97f4a7c15;  // splitmix64: fast, and random enough to hash
  bool ok = true;
  for (std::size_t done = 0; ok && done < kFileLen; done += buf.size() * sizeof buf[0]) {
    for (auto& w : buf) {
      std::uint64_t z = (state += 0x9e3779b97f4a7c15);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      w = z ^ (z >> 31);
    }
    const auto bytes = static_cast<ssize_t>(buf.size() * sizeof buf[0]);
    ok = write(fd, buf.data(), static_cast<std::size_t>(bytes)) == bytes;
  }
  return close(fd) == 0 && ok;
}

std::string hex(const base::Blake3Digest& d) {
  std::string out;
  char two[3];
  for (std::uint8_t b : d) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Seconds to hash the file as the folder scan does; its digest in `digest`.
std::optional<double> time_ours(const std::string& path, std::string& digest) {
  const auto start = Clock::now();
  const auto d = foldersync::hash_file(path);
  const auto end = Clock::now();
  if (!d) return std::nullopt;
  digest = hex(*d);
  return std::chrono::duration<double>(end - start).count();
}

// Seconds to hash the file with our hasher fed by 64 KiB reads; its digest in `digest`.
std::optional<double> time_reads(const std::string& path, std::string& digest) {
  static std::array<std::uint8_t, kReadLen> buf;
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  base::Blake3Hasher hasher;
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) {
    hasher.update(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  const auto d = hasher.finalize();
  const auto end = Clock::now();
  close(fd);
  if (n < 0) return std::nullopt;
  digest = hex(d);
  return std::chrono::duration<double>(end - start).count();
}

// Seconds to read the file as time_reads does, without hashing: the copy out of the page
// cache that the mapping spares.
std::optional<double> time_read(const std::string& path) {
  static std::array<std::uint8_t, kReadLen> buf;
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) {
  }
  const auto end = Clock::now();
  close(fd);
  if (n < 0) return std::nullopt;
  return std::chrono::duration<double>(end - start).count();
}

std::optional<double> time_b3sum(const std::string& path, std::string& digest) {
  const auto start = Clock::now();
  const auto run = tolvarine_test::run_program({kB3sum, "--num-threads", "1", "--no-names", path},
                                               {}, std::chrono::seconds(120));
  const auto end = Clock::now();
  if (run.exit_code != 0 || run.out.size() < 64) return std::nullopt;
  digest = run.out.substr(0, 64);
  return std::chrono::duration<double>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double gbps(double seconds) {
  return static_cast<double>(kFileLen) / seconds / 1e9;
}

}  // namespace

int main() {
  if (!tolvarine_test::have_program(kB3sum)) {
    std::fprintf(stderr, "%s not installed\n", kB3sum);
    return 1;
  }
  tolvarine_test::TempDir dir;
  const std::string path = (dir / "random.bin").string();
  if (!write_random_file(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }

  // Warm the page cache (and check that both agree) before anything is timed.
  std::string ours_digest, their_digest;
  if (!time_ours(path, ours_digest) || !time_b3sum(path, their_digest)) {
    std::fprintf(stderr, "hashing failed\n");
    return 1;
  }
  if (ours_digest != their_digest) {
    std::fprintf(stderr, "digests differ: ours %s, b3sum %s\n", ours_digest.c_str(),
                 their_digest.c_str());
    return 1;
  }

  // Interleaved, so that both see the same noise from the rest of the machine.
  std::vector<double> ours, theirs, fed, reads;
  std::string fed_digest;
  for (int i = 0; i < kRuns; ++i) {
    const auto a = time_ours(path, ours_digest);
    const auto b = time_b3sum(path, their_digest);
    const auto c = time_reads(path, fed_digest);
    const auto d = time_read(path);
    if (!a || !b || !c || !d || ours_digest != their_digest || fed_digest != their_digest) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
    ours.push_back(*a);
    theirs.push_back(*b);
    fed.push_back(*c);
    reads.push_back(*d);
  }
  const double ours_gbps = gbps(median(ours));
  const double theirs_gbps = gbps(median(theirs));

  std::printf("1 GiB from the page cache, median of %d runs\n", kRuns);
  std::printf("%-34s %8.2f GB/s\n",
              ("ours, hash_file (" + std::string(base::blake3_implementation()) + ")").c_str(),
              ours_gbps);
  std::printf("%-34s %8.2f GB/s\n", "b3sum --num-threads 1", theirs_gbps);
  std::printf("%-34s %8.2f GB/s\n", "ours, 64 KiB reads", gbps(median(fed)));
  std::printf("%-34s %8.2f GB/s\n", "read() alone, 64 KiB", gbps(median(reads)));

  const auto best = base::internal::blake3_paths().back();
  for (auto p : base::internal::blake3_paths()) {
    if (p == best) continue;
    base::internal::blake3_use_path(p);
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
      const auto t = time_ours(path, ours_digest);
      if (!t || ours_digest != their_digest) {
        std::fprintf(stderr, "%s path failed\n", base::internal::blake3_path_name(p).data());
        return 1;
      }
      runs.push_back(*t);
    }
    std::printf(
        "%-34s %8.2f GB/s\n",
        ("ours, hash_file (" + std::string(base::internal::blake3_path_name(p)) + ")").c_str(),
        gbps(median(runs)));
  }
  base::internal::blake3_use_path(best);

  const double ratio = ours_gbps / theirs_gbps;
  std::printf("ours / b3sum: %.2fx (goal >= 0.90x)\n", ratio);
  std::printf("goal %s\n", ratio >= 0.9 ? "met" : "NOT met");
  return 0;
}
