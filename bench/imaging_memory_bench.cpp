// What decoding a picture and making its previews take: PNGs of 1920x1080, 3840x2160 and
// 8000x8000 (the largest square the pixel cap lets through), screenshot-like (gradients, flat
// panels and lines of text-like noise), each operation in a fresh process of its own (this
// binary again), which reads the file, notes its resident size, runs the operation three times
// and reports its peak resident size (VmHWM) and its fastest run.
//   decode      png_to_rgba; the RGBA picture it returns is 4 bytes a pixel
//   thumb N     thumbnail_png, longer side N: 128 (history), 256 (browser), 512 (history preview)
//   whole 256   the same preview from the whole decode (png_to_rgba, downscale, rgba_to_png): the
//               reference the row-by-row preview is measured against
//   convert     ImageMagick's `convert -filter box -resize 256x256`, where installed; its peak is
//               the child's ru_maxrss, so it counts the whole process
// Then two hostile files: a header of 8000x8000 over one row of data, and a file of some 70 KiB
// whose text chunk would inflate to 72 MiB.
// Goal: a preview adds at most 64 MiB to the process, at any size the cap lets through, and no
// hostile file makes the decoder hold more than that.
//
//   bench_imaging_memory [--dir DIR]   (default: a new directory under the temporary directory)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/imaging.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace imaging = tolvarine_core::imaging;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGoalMiB = 64.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_imaging_memory: %s\n", what.c_str());
  std::exit(1);
}

std::uint64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
        line[key.size()] == ':')
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

bool reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data(fs::file_size(path), '\0');
  if (!in.read(data.data(), static_cast<std::streamsize>(data.size())))
    die("cannot read " + path.string());
  return data;
}

void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) die("cannot write " + path.string());
}

// ---- The pictures ----

std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return h ^ (h >> 13);
}

// A desktop-like picture: a gradient behind flat panels, with lines of glyph-sized noise.
std::string screenshot_png(std::uint32_t w, std::uint32_t h) {
  std::string px(std::size_t{w} * h * 4, '\0');
  auto* p = reinterpret_cast<unsigned char*>(px.data());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x, p += 4) {
      const bool panel = (x / 640 + y / 360) % 3 == 1;
      const bool text = (y % 24) < 14 && (x / 9) % 11 != 0 && (y / 24) % 4 != 3;
      p[0] = static_cast<unsigned char>(std::uint64_t{x} * 255 / w);
      p[1] = static_cast<unsigned char>(std::uint64_t{y} * 255 / h);
      p[2] = 160;
      if (panel) p[0] = p[1] = p[2] = 236;
      if (text && (mix(x, y) & 3) == 0)
        p[0] = p[1] = p[2] = static_cast<unsigned char>(mix(y, x) & 0x3F);
      p[3] = 255;
    }
  }
  auto png = imaging::rgba_to_png(w, h, px);
  if (!png) die("encode: " + png.error().text());
  return std::move(*png);
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out += type + data;
  put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data() + 4),
                                                 static_cast<uInt>(data.size() + 4))));
  return out;
}

std::string deflated(const std::string& raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    die("compress");
  z.resize(n);
  return z;
}

std::string png_of(std::uint32_t w, std::uint32_t h, const std::string& before_data,
                   const std::string& raw) {
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + before_data + chunk("IDAT", deflated(raw)) +
         chunk("IEND", "");
}

// ---- One measurement, in a process of its own ----

struct Outcome {
  bool ok = false;
  double held_mib = 0;  // resident with the file read, before the operation
  double peak_mib = 0;
  double best_ms = 0;
  double added() const { return peak_mib - held_mib; }
};

int child(const std::string& op, const fs::path& file, std::uint32_t side) {
  const std::string png = read_file(file);
  if (!reset_peak_rss()) die("the peak resident size cannot be started again");
  const std::uint64_t held = status_kib("VmRSS");
  bool ok = true;
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    if (op == "decode") {
      ok = imaging::png_to_rgba(png).has_value();
    } else if (op == "thumb") {
      ok = imaging::thumbnail_png(png, side).has_value();
    } else if (op == "whole") {
      const auto img = imaging::png_to_rgba(png);
      ok = img.has_value();
      if (ok) {
        const imaging::RgbaImage small = imaging::downscale(*img, side);
        ok = imaging::rgba_to_png(small.width, small.height, small.pixels).has_value();
      }
    } else {
      die("unknown operation " + op);
    }
    best = std::min(
        best,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("%d %llu %llu %.1f\n", ok ? 1 : 0, static_cast<unsigned long long>(held),
              static_cast<unsigned long long>(status_kib("VmHWM")), best);
  return 0;
}

// Runs argv with its stdout into a pipe; the child's output and its rusage.
std::string spawn(const std::vector<std::string>& args, rusage* usage, int* status,
                  bool quiet = false) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  if (quiet) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    *status = -1;
    return {};
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  if (::wait4(pid, status, 0, usage) != pid) die("wait4");
  return text;
}

Outcome measure(const std::string& op, const fs::path& file, std::uint32_t side) {
  rusage usage{};
  int status = 0;
  const std::string text = spawn(
      {"/proc/self/exe", "--child", op, file.string(), std::to_string(side)}, &usage, &status);
  Outcome o;
  int ok = 0;
  unsigned long long held = 0, peak = 0;
  double ms = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%d %llu %llu %lf", &ok, &held, &peak, &ms) != 4)
    die("the " + op + " child for " + file.string() + " failed");
  o.ok = ok == 1;
  o.held_mib = static_cast<double>(held) / 1024.0;
  o.peak_mib = static_cast<double>(peak) / 1024.0;
  o.best_ms = ms;
  return o;
}

std::optional<Outcome> measure_convert(const fs::path& file, const fs::path& out) {
  rusage usage{};
  int status = 0;
  const auto t0 = std::chrono::steady_clock::now();
  spawn({"convert", file.string(), "-filter", "box", "-resize", "256x256", out.string()}, &usage,
        &status, true);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  Outcome o;
  o.ok = true;
  o.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  o.best_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return o;
}

void row(const std::string& name, double input_mib, const Outcome& o, bool own) {
  if (own)
    std::printf("%-32s %9.1f %8.1f %9.1f %9.1f %9.1f  %s\n", name.c_str(), input_mib, o.held_mib,
                o.peak_mib, o.added(), o.best_ms, o.ok ? "ok" : "refused");
  else
    std::printf("%-32s %9.1f %8s %9.1f %9s %9.1f  %s\n", name.c_str(), input_mib, "-", o.peak_mib,
                "-", o.best_ms, o.ok ? "ok" : "failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--child")
    return child(argv[2], argv[3], static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  fs::path dir;
  if (argc == 3 && std::string_view(argv[1]) == "--dir") {
    dir = argv[2];
    fs::create_directories(dir);
  } else if (argc == 1) {
    std::string tmpl = (fs::temp_directory_path() / "imaging-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
    dir = tmpl;
  } else {
    std::fprintf(stderr, "usage: bench_imaging_memory [--dir DIR]\n");
    return 2;
  }

  struct Picture {
    std::uint32_t w, h;
    fs::path file;
  };
  std::vector<Picture> pictures = {{1920, 1080, {}}, {3840, 2160, {}}, {8000, 8000, {}}};
  for (auto& p : pictures)
    p.file = dir / (std::to_string(p.w) + "x" + std::to_string(p.h) + ".png");
  const fs::path liar = dir / "liar.png", bomb = dir / "bomb.png";
  // Made in a process that then ends, so this one stays small: ImageMagick's peak, read from
  // wait4, counts what this process held when it started it.
  if (const pid_t pid = ::fork(); pid == 0) {
    for (const auto& p : pictures) write_file(p.file, screenshot_png(p.w, p.h));
    write_file(liar, png_of(8000, 8000, "", std::string(1 + 8000 * 4, '\0')));
    write_file(bomb, png_of(1, 1,
                            chunk("zTXt",
                                  std::string("k\0\0", 3) + deflated(std::string(72u << 20, '\0'))),
                            std::string(5, '\0')));
    std::_Exit(0);
  } else {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      die("making the pictures failed");
  }

  std::printf("%-32s %9s %8s %9s %9s %9s\n", "case", "input MiB", "held MiB", "peak MiB",
              "added MiB", "best ms");
  double worst_thumb = 0, worst_hostile = 0;
  bool no_convert = false;
  std::string worst_thumb_case;
  for (const auto& p : pictures) {
    const std::string size = std::to_string(p.w) + "x" + std::to_string(p.h);
    const double input = static_cast<double>(fs::file_size(p.file)) / kMiB;
    row(size + " decode", input, measure("decode", p.file, 0), true);
    Outcome thumb256;
    for (std::uint32_t side : {128u, 256u, 512u}) {
      const Outcome o = measure("thumb", p.file, side);
      row(size + " thumb " + std::to_string(side), input, o, true);
      if (side == 256) thumb256 = o;
      if (o.added() > worst_thumb) {
        worst_thumb = o.added();
        worst_thumb_case = size + " thumb " + std::to_string(side);
      }
    }
    const Outcome whole = measure("whole", p.file, 256);
    row(size + " whole 256", input, whole, true);
    std::printf("%-32s %.3fx the memory added, %.2fx the time\n", "  thumb 256 / whole 256",
                thumb256.added() / whole.added(), thumb256.best_ms / whole.best_ms);
    if (auto c = measure_convert(p.file, dir / "convert-out.png"))
      row(size + " convert 256", input, *c, false);
    else
      no_convert = true;
  }
  for (const auto& [name, file] :
       {std::pair{"8000x8000 header, 1 row", liar}, std::pair{"72 MiB text chunk", bomb}}) {
    const double input = static_cast<double>(fs::file_size(file)) / kMiB;
    for (const char* op : {"decode", "thumb"}) {
      const Outcome o = measure(op, file, 256);
      row(std::string(name) + " " + op, input, o, true);
      worst_hostile = std::max(worst_hostile, o.added());
    }
  }
  if (no_convert) std::printf("(no convert rows: ImageMagick's convert is missing or failed)\n");
  std::printf("\ngoal: a preview adds <= %.0f MiB: %s (most: %.1f MiB, %s)\n", kGoalMiB,
              worst_thumb <= kGoalMiB ? "met" : "NOT met", worst_thumb, worst_thumb_case.c_str());
  std::printf("goal: a hostile file adds <= %.0f MiB: %s (most: %.1f MiB)\n", kGoalMiB,
              worst_hostile <= kGoalMiB ? "met" : "NOT met", worst_hostile);
  if (argc == 1) fs::remove_all(dir);
  return 0;
}
