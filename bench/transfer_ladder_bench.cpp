// The file-transfer ladder across network namespaces (root only): for each topology, the time
// from both ladders' start to the receiver's first chunk, and the time the winning rung took
// from its own start on the sender to that first chunk.
//   one LAN                   -> the LAN rung      goal: rung under 1 s
//   NAT that keeps ports      -> the hole punch    goal: rung under 1 s
//   NAT that changes ports    -> the helper
//   UDP dropped               -> the relay         goal: the sender's fall-through within the
//                                                  sum of the rung limits
// and, for reference, the hole punch with no LAN rung before it on either side (the rung's own
// cost, without the wait for the receiver's LAN rung to end).
//   bench_transfer_ladder [--runs N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/rung_lab.hpp"

namespace {

using namespace tolvarine_core::filesend;
using tolvarine_test::NatLab;
using tolvarine_test::RungLab;

double secs(RungLab::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Topology {
  const char* name;
  NatLab::Nat nat;
  bool same_lan;
  RungKind want;
  double rung_goal;  // seconds; 0: none
  bool with_lan = true;
};

// The sender's worst case before the relay, from the rungs' own limits: the LAN search, the
// wait for candidates, the punching and the QUIC connection, the wait for the helper's
// reflection, its punching and connection.
double fall_through_limit() {
  const LanSettings lan;
  const PunchSettings punch;
  const HelperSettings helper;
  const auto s = [](std::chrono::milliseconds ms) { return double(ms.count()) / 1e3; };
  const double punching = s(punch.punch_gap) * (punch.punch_rounds - 1);
  return s(lan.find_limit) + s(punch.candidate_wait) + punching + s(punch.quic.setup_limit) +
         s(helper.reflection_wait);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string why;
  if (!RungLab::available(why)) {
    std::fprintf(stderr, "transfer_ladder_bench: %s\n", why.c_str());
    return 1;
  }
  const Topology topologies[] = {
      {"one LAN", NatLab::Nat::KeepPorts, true, RungKind::Lan, 1.0},
      {"NAT keeping ports", NatLab::Nat::KeepPorts, false, RungKind::Punch, 1.0},
      {"NAT changing ports", NatLab::Nat::RewritePorts, false, RungKind::Helper, 0},
      {"UDP dropped", NatLab::Nat::DropUdp, false, RungKind::Relay, 0},
      {"punch, no LAN rung", NatLab::Nat::KeepPorts, false, RungKind::Punch, 0, false},
  };
  std::printf("%-20s %-7s %14s %16s  %s\n", "topology", "won", "first chunk s", "winning rung s",
              "goal");
  bool all_met = true;
  for (int run = 0; run < runs; ++run) {
    for (const Topology& t : topologies) {
      RungLab lab(t.nat);
      if (!lab.ok()) {
        std::fprintf(stderr, "transfer_ladder_bench: %s\n", lab.error().c_str());
        return 1;
      }
      auto& net = lab.net();
      const auto& to_at = t.same_lan ? net.a2() : net.b();
      const auto& to = t.same_lan ? lab.ann_a2() : lab.ben_b();
      const auto both =
          lab.transfer(net.a(), lab.ann_a(), to_at, to, true, true, 1, 1'000'000, t.with_lan);
      if (!both.sender.kind || !both.receiver.kind || !both.receiver.moved) {
        std::fprintf(stderr, "transfer_ladder_bench: %s failed: %s %s\n", t.name,
                     both.sender.fell.c_str(), both.receiver.fell.c_str());
        return 1;
      }
      const auto start = std::min(both.sender.started, both.receiver.started);
      const double first = secs(both.receiver.first_chunk - start);
      const double rung = secs(both.receiver.first_chunk - both.sender.rung_started);
      std::string goal = "-";
      if (t.rung_goal > 0) {
        const bool met = rung < t.rung_goal;
        all_met = all_met && met;
        goal = std::string("rung < ") + std::to_string(int(t.rung_goal)) +
               " s: " + (met ? "met" : "NOT met");
      }
      if (t.want == RungKind::Relay) {
        const double fell = secs(both.sender.established - both.sender.started);
        const bool met = fell <= fall_through_limit();
        all_met = all_met && met;
        char text[96];
        std::snprintf(text, sizeof text, "fell through in %.1f s, limits %.1f s: %s", fell,
                      fall_through_limit(), met ? "met" : "NOT met");
        goal = text;
      }
      std::printf("%-20s %-7s %14.2f %16.2f  %s%s\n", t.name,
                  std::string(rung_name(*both.sender.kind)).c_str(), first, rung, goal.c_str(),
                  *both.sender.kind == t.want ? "" : "  (not the expected rung)");
    }
  }
  std::printf("goals %s\n", all_met ? "met" : "NOT met");
  return 0;
}
