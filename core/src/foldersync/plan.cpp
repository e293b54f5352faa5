#include "foldersync/plan.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unordered_set>

namespace tolvarine_core::foldersync {
namespace {

using K = TwoWayAction::Kind;

// The two-way change test of a current entry against the snapshot's.
bool changed(const SnapEntry& now, const SnapEntry& before) {
  if (now.hash && before.hash) return *now.hash != *before.hash || now.size != before.size;
  if (now.size != before.size) return true;
  const auto gap = now.mtime_ms > before.mtime_ms ? now.mtime_ms - before.mtime_ms
                                                  : before.mtime_ms - now.mtime_ms;
  return gap > 2000;
}

// Equality of the two sides' entries: all of size, millisecond time and digest.
bool same(const SnapEntry& a, const SnapEntry& b) {
  return a.size == b.size && a.mtime_ms == b.mtime_ms && a.hash == b.hash;
}

// The same bytes under two times (a tree copied without its times, a restored backup).
bool same_content(const SnapEntry& a, const SnapEntry& b) {
  return a.size == b.size && a.hash && b.hash && *a.hash == *b.hash;
}

const SnapEntry* find(const Snapshot& s, const std::string& rel) {
  const auto it = s.find(rel);
  return it == s.end() ? nullptr : &it->second;
}

// The deletions that stand where a creation must land: a file whose path is a folder of a new
// path, or a file inside a folder whose path now names a file (a path that changed kind). They
// go before the creations, so the name is free when the copy lands.
std::set<std::string> in_the_way(const std::vector<std::string>& deleted,
                                 const std::set<std::string>& created) {
  std::set<std::string> out;
  if (created.empty()) return out;
  for (const auto& d : deleted) {
    // A new file at one of d's folders.
    bool blocks = false;
    for (auto slash = d.find('/'); slash != std::string::npos; slash = d.find('/', slash + 1)) {
      if (created.contains(d.substr(0, slash))) {
        blocks = true;
        break;
      }
    }
    // A new file below d.
    if (!blocks) {
      const std::string folder = d + "/";
      const auto it = created.lower_bound(folder);
      blocks = it != created.end() && it->starts_with(folder);
    }
    if (blocks) out.insert(d);
  }
  return out;
}

// Moves the steps of `kind` whose path is in `first` to just after the leading steps of `lead`.
template <class Step, class KindT>
void put_first(std::vector<Step>& steps, KindT kind, KindT lead,
               const std::set<std::string>& first) {
  if (first.empty()) return;
  const auto start =
      std::find_if(steps.begin(), steps.end(), [&](const Step& s) { return s.kind != lead; });
  std::stable_partition(start, steps.end(),
                        [&](const Step& s) { return s.kind == kind && first.contains(s.path); });
}

// Drops the steps of `kind` whose path (or, for the copies, whose target) a pair names.
template <class Step, class KindT>
void drop_paired(std::vector<Step>& steps, KindT kind, const std::set<std::string>& paths) {
  std::erase_if(steps, [&](const Step& s) { return s.kind == kind && paths.contains(s.path); });
}

}  // namespace

std::vector<Action> plan(const FileMap& source, const std::vector<std::string>& source_unstable,
                         const FileMap& destination, SyncMode mode) {
  std::vector<Action> out;
  for (const auto& rel : source_unstable) out.push_back({Action::Kind::Skip, rel, {}});
  // Both maps are in path order, so one walk over each pairs them up.
  auto there = destination.begin();
  for (const auto& [rel, entry] : source) {
    while (there != destination.end() && there->first < rel) ++there;
    if (there == destination.end() || there->first != rel) {
      out.push_back({Action::Kind::Copy, rel, {}});
    } else if (differs(entry, there->second)) {
      out.push_back({Action::Kind::Update, rel, {}});
    }
  }
  if (mode == SyncMode::Mirror) {
    const std::unordered_set<std::string> held(source_unstable.begin(), source_unstable.end());
    auto here = source.begin();
    for (const auto& [rel, entry] : destination) {
      while (here != source.end() && here->first < rel) ++here;
      const bool in_source = here != source.end() && here->first == rel;
      if (!in_source && !held.contains(rel)) out.push_back({Action::Kind::Delete, rel, {}});
    }
    std::vector<std::string> deleted;
    std::set<std::string> created;
    for (const auto& a : out) {
      if (a.kind == Action::Kind::Delete) deleted.push_back(a.path);
      if (a.kind == Action::Kind::Copy) created.insert(a.path);
    }
    put_first(out, Action::Kind::Delete, Action::Kind::Skip, in_the_way(deleted, created));
  }
  return out;
}

RenamePairs detect_renames(const std::vector<std::string>& deleted,
                           const std::vector<std::string>& copied, const Snapshot& previous,
                           const FileMap& source, const FileMap* holder) {
  RenamePairs pairs;
  std::unordered_set<std::string> claimed;
  for (const auto& from : deleted) {
    const SnapEntry* was = find(previous, from);
    if (was == nullptr || !was->hash || was->size < kRenameMinBytes) continue;
    if (holder != nullptr) {
      const auto held = holder->find(from);
      if (held == holder->end() || held->second.size != was->size ||
          held->second.hash != was->hash) {
        continue;
      }
    }
    for (const auto& to : copied) {
      if (to == from || claimed.contains(to)) continue;
      const auto it = source.find(to);
      if (it == source.end() || it->second.size != was->size || it->second.hash != was->hash) {
        continue;
      }
      claimed.insert(to);
      pairs.emplace_back(from, to);
      break;
    }
  }
  return pairs;
}

std::vector<Action> plan_with_prev(const Snapshot& previous, const FileMap& source,
                                   const std::vector<std::string>& source_unstable,
                                   const FileMap& destination, SyncMode mode) {
  auto steps = plan(source, source_unstable, destination, mode);
  std::vector<std::string> deleted;
  std::vector<std::string> copied;
  for (const auto& s : steps) {
    if (s.kind == Action::Kind::Delete) deleted.push_back(s.path);
    if (s.kind == Action::Kind::Copy) copied.push_back(s.path);
  }
  // A file in the way of a new one is no rename's source: renames come last.
  const auto blocking = in_the_way(deleted, {copied.begin(), copied.end()});
  std::erase_if(deleted, [&](const std::string& d) { return blocking.contains(d); });
  if (deleted.empty() || copied.empty()) return steps;
  const auto pairs = detect_renames(deleted, copied, previous, source, &destination);
  if (pairs.empty()) return steps;
  std::set<std::string> froms;
  std::set<std::string> tos;
  for (const auto& [from, to] : pairs) {
    froms.insert(from);
    tos.insert(to);
  }
  drop_paired(steps, Action::Kind::Copy, tos);
  drop_paired(steps, Action::Kind::Delete, froms);
  for (const auto& [from, to] : pairs) steps.push_back({Action::Kind::Rename, from, to});
  return steps;
}

std::vector<TwoWayAction> plan_two_way(const Snapshot& previous, const FileMap& source,
                                       const std::vector<std::string>& source_unstable,
                                       const FileMap& destination,
                                       const std::vector<std::string>& destination_unstable) {
  const Snapshot src = to_snapshot(source);
  const Snapshot dst = to_snapshot(destination);
  std::set<std::string> held(source_unstable.begin(), source_unstable.end());
  held.insert(destination_unstable.begin(), destination_unstable.end());

  std::vector<TwoWayAction> out;
  for (const auto& rel : held) out.push_back({K::Unstable, rel, {}});

  std::set<std::string> paths;
  for (const auto* m : {&previous, &src, &dst}) {
    for (const auto& [rel, entry] : *m) paths.insert(rel);
  }
  for (const auto& rel : paths) {
    if (held.contains(rel)) continue;
    const SnapEntry* s = find(src, rel);
    const SnapEntry* d = find(dst, rel);
    const SnapEntry* p = find(previous, rel);
    if (s && !d) {
      out.push_back({p && !changed(*s, *p) ? K::DeleteSource : K::ToDestination, rel, {}});
    } else if (!s && d) {
      out.push_back({p && !changed(*d, *p) ? K::DeleteDestination : K::ToSource, rel, {}});
    } else if (s && d) {
      const bool s_changed = p == nullptr || changed(*s, *p);
      const bool d_changed = p == nullptr || changed(*d, *p);
      if (s_changed && !d_changed) {
        out.push_back({K::ToDestination, rel, {}});
      } else if (!s_changed && d_changed) {
        out.push_back({K::ToSource, rel, {}});
      } else if (s_changed && d_changed && !same(*s, *d)) {
        // Equal content is no conflict: the destination takes the source's time, so that both
        // sides match the next snapshot and neither is read again.
        out.push_back({same_content(*s, *d) ? K::ToDestination : K::Conflict, rel, {}});
      }
    }
  }

  // A path that changed kind on one side: the other side's files in the way go first.
  std::vector<std::string> dst_deleted, dst_new, src_deleted, src_new;
  std::set<std::string> to_dst_paths, to_src_paths;
  for (const auto& a : out) {
    if (a.kind == K::DeleteDestination) dst_deleted.push_back(a.path);
    if (a.kind == K::DeleteSource) src_deleted.push_back(a.path);
    if (a.kind == K::ToDestination) to_dst_paths.insert(a.path);
    if (a.kind == K::ToSource) to_src_paths.insert(a.path);
  }
  const auto dst_blocking = in_the_way(dst_deleted, to_dst_paths);
  const auto src_blocking = in_the_way(src_deleted, to_src_paths);
  put_first(out, K::DeleteDestination, K::Unstable, dst_blocking);
  put_first(out, K::DeleteSource, K::Unstable, src_blocking);
  std::erase_if(dst_deleted, [&](const std::string& d) { return dst_blocking.contains(d); });
  std::erase_if(src_deleted, [&](const std::string& d) { return src_blocking.contains(d); });

  // Renames, each side mirroring one made on the other.
  for (const auto& a : out) {
    if (a.kind == K::ToDestination && !destination.contains(a.path)) dst_new.push_back(a.path);
    if (a.kind == K::ToSource && !source.contains(a.path)) src_new.push_back(a.path);
  }
  const auto to_dst = detect_renames(dst_deleted, dst_new, previous, source);
  const auto to_src = detect_renames(src_deleted, src_new, previous, destination);
  if (to_dst.empty() && to_src.empty()) return out;
  std::set<std::string> dst_from, dst_to, src_from, src_to;
  for (const auto& [from, to] : to_dst) {
    dst_from.insert(from);
    dst_to.insert(to);
  }
  for (const auto& [from, to] : to_src) {
    src_from.insert(from);
    src_to.insert(to);
  }
  drop_paired(out, K::DeleteDestination, dst_from);
  drop_paired(out, K::ToDestination, dst_to);
  drop_paired(out, K::DeleteSource, src_from);
  drop_paired(out, K::ToSource, src_to);
  for (const auto& [from, to] : to_dst) out.push_back({K::RenameDestination, from, to});
  for (const auto& [from, to] : to_src) out.push_back({K::RenameSource, from, to});
  return out;
}

std::string describe(const Action& a) {
  switch (a.kind) {
    case Action::Kind::Copy:
      return "copy " + display_path(a.path);
    case Action::Kind::Update:
      return "update " + display_path(a.path);
    case Action::Kind::Delete:
      return "delete " + display_path(a.path);
    case Action::Kind::Skip:
      return "skip " + display_path(a.path);
    case Action::Kind::Rename:
      return "rename " + display_path(a.path) + " -> " + display_path(a.to);
  }
  return {};
}

std::string describe(const TwoWayAction& a) {
  switch (a.kind) {
    case K::ToDestination:
      return "to destination " + display_path(a.path);
    case K::ToSource:
      return "to source " + display_path(a.path);
    case K::DeleteDestination:
      return "delete destination " + display_path(a.path);
    case K::DeleteSource:
      return "delete source " + display_path(a.path);
    case K::Conflict:
      return "conflict " + display_path(a.path);
    case K::Unstable:
      return "unstable " + display_path(a.path);
    case K::RenameDestination:
      return "rename destination " + display_path(a.path) + " -> " + display_path(a.to);
    case K::RenameSource:
      return "rename source " + display_path(a.path) + " -> " + display_path(a.to);
  }
  return {};
}

}  // namespace tolvarine_core::foldersync
