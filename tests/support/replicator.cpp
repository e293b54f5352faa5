/*
 * Mirrors two folders into each other as a file-sync client would, with delays, piecemeal writes,
 * lost overwrites and stray files on request. Each side has a snapshot of path to bytes holding
 * what the client believes is there; a scan compares the disk with it and queues a transfer to the
 * other side for each difference. Advancing a transfer changes the target folder and then the
 * target's snapshot, which keeps the next scan from sending the same change back. Time is a count
 * of steps, and the losses come from a seeded generator.
 */
#include "support/replicator.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

namespace tolvarine_test {
namespace {

namespace fs = std::filesystem;

// Clients keep their own temporaries and lock files out of the mirror, and so do we: the
// folder back end's ".<target>.<uuid>.tmp" never travels.
bool hidden(const fs::path& rel) {
  // One dotted component hides the path, so "a/.b/c" is skipped although its file name has no dot.
  for (const auto& part : rel) {
    if (!part.empty() && part.string()[0] == '.') return true;
  }
  return false;
}

// stdio, not istreambuf_iterator: at -O2 GCC reports a false -Wnull-dereference there (bug 105580).
bool read_all(const fs::path& p, std::string& out) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return false;
  out.clear();
  char buf[16384];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread gives 0 at the end of the file and on an error alike; ferror tells them apart. On an
  // error `out` may hold part of the file.
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool write_part(const fs::path& p, std::string_view bytes, bool append) {
  std::FILE* f = std::fopen(p.c_str(), append ? "ab" : "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write, and
  // its result counts because buffered bytes may fail only when flushed. Empty content succeeds
  // and leaves an empty file.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

Replicator::Replicator(fs::path left, fs::path right, Options options)
    : left_(std::move(left)), right_(std::move(right)), options_(options), rng_(options.seed) {
  // What is there at the start is taken as already in step.
  for (Side s : {Side::Left, Side::Right}) {
    std::error_code ec;
    fs::create_directories(root(s), ec);
    for (auto it = fs::recursive_directory_iterator(root(s), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path rel = it->path().lexically_relative(root(s));
      std::string bytes;
      if (it->is_regular_file() && !hidden(rel) && read_all(it->path(), bytes)) {
        known(s)[rel.generic_string()] = std::move(bytes);
      }
    }
  }
}

void Replicator::note(const std::string& what) {
  // Keeps the first failure; later ones are often its consequences.
  if (error_.empty()) error_ = what;
}

bool Replicator::in_transit_to(Side s, const std::string& rel) const {
  return std::any_of(transfers_.begin(), transfers_.end(),
                     [&](const Transfer& t) { return t.to == s && t.rel == rel; });
}

void Replicator::scan(Side from) {
  const Side to = from == Side::Left ? Side::Right : Side::Left;
  Snapshot& mine = known(from);
  std::set<std::string> present;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root(from), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel_path = it->path().lexically_relative(root(from));
    const std::string rel = rel_path.generic_string();
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || hidden(rel_path)) continue;
    // Noted before the checks below, so a file that is skipped or cannot be read is still not
    // taken for deleted.
    present.insert(rel);
    if (in_transit_to(from, rel)) continue;  // our own half-written file
    std::string bytes;
    if (!read_all(it->path(), bytes)) continue;  // gone between listing and reading
    const auto old = mine.find(rel);
    if (old != mine.end() && old->second == bytes) continue;
    // A path known on either side counts as an overwrite, so the first copy of a new file is never
    // lost.
    const bool overwrite = old != mine.end() || known(to).count(rel) != 0;
    // Must precede the loss below: a lost overwrite is then taken as sent, and is not tried again
    // until the bytes change once more.
    mine[rel] = bytes;
    if (overwrite) {
      const bool unlucky =
          options_.lose_overwrite_one_in != 0 && rng_() % options_.lose_overwrite_one_in == 0;
      if (lose_next_ || unlucky) {
        lose_next_ = false;
        ++overwrites_lost_;
        continue;
      }
    }
    // A newer version replaces whatever of the older one is still on its way.
    std::erase_if(transfers_, [&](const Transfer& t) { return t.to == to && t.rel == rel; });
    // Queued at step 5 with a delay of 2, it is first acted on in step 7; with no delay, in the
    // step that queued it. A replaced transfer starts again at 0 bytes written, which truncates
    // the target.
    transfers_.push_back(Transfer{to, rel, std::move(bytes), steps_ + options_.delay_steps, 0});
  }
  if (ec) note("scan " + root(from).string() + ": " + ec.message());
  for (auto it = mine.begin(); it != mine.end();) {
    if (present.count(it->first) || in_transit_to(from, it->first)) {
      ++it;
      continue;
    }
    // A pending write of the file is dropped first, or it could bring the file back after the
    // removal. Absent bytes mark the transfer as a removal.
    std::erase_if(transfers_, [&](const Transfer& t) { return t.to == to && t.rel == it->first; });
    transfers_.push_back(Transfer{to, it->first, std::nullopt, steps_ + options_.delay_steps, 0});
    it = mine.erase(it);
  }
}

bool Replicator::advance(Transfer& t) {
  if (steps_ < t.due) return false;
  const fs::path target = root(t.to) / t.rel;
  std::error_code ec;
  if (!t.bytes) {
    fs::remove(target, ec);
    if (ec) note("remove " + target.string() + ": " + ec.message());
    // Forgotten here too, or the next scan of this side would report the file as deleted and send
    // that back.
    known(t.to).erase(t.rel);
    return true;
  }
  const std::string& bytes = *t.bytes;
  fs::create_directories(target.parent_path(), ec);
  // With chunks of 4, a 10-byte file takes three steps: 4, 4 and 2 bytes. Between them the target
  // really holds a truncated file, which readers may see.
  const std::size_t n = options_.chunk_bytes == 0
                            ? bytes.size() - t.written
                            : std::min(options_.chunk_bytes, bytes.size() - t.written);
  if (!write_part(target, std::string_view(bytes).substr(t.written, n), t.written != 0)) {
    note("write " + target.string());
    return true;  // the client gives up on this file; the next change sends it again
  }
  t.written += n;
  if (t.written < bytes.size()) return false;
  known(t.to)[t.rel] = bytes;
  // "clips/" and ".tvr" make 10 characters, so a longer path leaves at least one between them and
  // the two cannot overlap.
  if (options_.junk && t.rel.rfind("clips/", 0) == 0 && t.rel.size() > 10 &&
      t.rel.compare(t.rel.size() - 4, 4, ".tvr") == 0) {
    leave_junk(t.to, t.rel, bytes);
  }
  return true;
}

void Replicator::leave_junk(Side s, const std::string& rel, const std::string& bytes) {
  const fs::path p = root(s) / rel;
  const std::string name = p.filename().string();
  const std::string stem = name.substr(0, name.size() - 4);
  // For "a.tvr" of 10 bytes: "a (1).tvr" with all 10, ".~lock.a.tvr#", and "a.tvr.part" with the
  // first 5.
  const std::pair<std::string, std::string> junk[] = {
      {stem + " (1).tvr", bytes},  // a conflict copy, byte for byte the clip
      {".~lock." + name + "#", "lock"},
      {name + ".part", bytes.substr(0, bytes.size() / 2)},
  };
  for (const auto& [junk_name, content] : junk) {
    const fs::path jp = p.parent_path() / junk_name;
    if (!write_part(jp, content, false)) {
      note("junk " + jp.string());
      continue;
    }
    // Known on its own side as it is, so it is never mirrored.
    known(s)[jp.lexically_relative(root(s)).generic_string()] = content;
    junk_written_.push_back(jp);
  }
}

void Replicator::step() {
  // Both sides are scanned before anything is written, so changes made to one file on both sides
  // in the same step are both queued and cross.
  scan(Side::Left);
  scan(Side::Right);
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    it = advance(*it) ? transfers_.erase(it) : std::next(it);
  }
  ++steps_;
}

bool Replicator::settle(std::uint32_t max_steps) {
  for (std::uint32_t i = 0; i < max_steps; ++i) {
    step();
    if (idle()) {
      // This extra step is not counted against `max_steps`, so up to twice that many may run.
      step();  // a last look, in case the writers changed something meanwhile
      if (idle()) return true;
    }
  }
  return idle();
}

}  // namespace tolvarine_test
