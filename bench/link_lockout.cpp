// The PC's link under reconnecting squatters from many loopback addresses: how long the
// Deck's own link client and a slower Deck (50 ms before each frame) take to resume, and the
// processor time the PC's link threads spend per wall second of the churn.
#include <benchmark/benchmark.h>

#include "companion/core/deck_link_rig.hpp"
#include "companion/core/link_squatters.hpp"
#include "deck_peer.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using nim::test::Squatters;
using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// RUSAGE_SELF sums every thread of this process, so the server, both Decks and the squatters all
// count here; churn takes the squatters' share off afterwards.
double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Seconds and microseconds join into one number: 2 s and 500000 us give 2.5.
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

void churn(benchmark::State& state, std::size_t addresses, std::size_t per_address, Squatters::Way way) {
    nim::test::TempDir pc_dir, deck_dir;
    // The product's caps, rates and deadlines; only the ports are the system's.
    nim::test::DeckLinkRig link(pc_dir.path(), nim::test::loopback_server_options());
    link.server.start();
    {
        // Pairing happens before any squatter connects. The client goes at the end of this block,
        // and the later ones open the same folder, so they resume this pairing instead of asking
        // for a new one.
        nim::CompanionClient deck(deck_dir.path(), link.deck_options());
        deck.request_pairing();
        nim::test::eventually([&] { return deck.connected(); });
    }
    nim::test::DeckPeer slow(link.server.tcp_port(), "Slow Deck");
    // After SkipWithError the function still runs on, but the state loop makes no pass, so rounds
    // stays 0.
    if (slow.pair().result != "ok") state.SkipWithError("the slow Deck did not pair");
    slow.close();

    double worst = 0, slow_worst = 0, total = 0, slow_total = 0, cpu_per_second = 0;
    int rounds = 0, failed = 0;
    for (auto _ : state) {
        Squatters squat(link.server.tcp_port(), nim::test::loopback_sources(addresses), per_address, way);
        // Waits for more connects than there are slots: with 16 addresses of 4 that is the 65th.
        // If 30 s pass first, the measuring starts anyway.
        nim::test::eventually([&] { return squat.connects() > addresses * per_address; }, 30.0);
        const double cpu_start = process_cpu_seconds();
        const auto start = steady::now();
        // The 20 s are checked only between rounds, so a round begun at 19 s still runs to its
        // end; the processor time is therefore divided by the measured wall time.
        while (seconds_since(start) < 20.0) {
            const auto t0 = steady::now();
            {
                // A new client each round, made and destroyed inside the timed span. A resume that
                // times out still adds its 30 s or so to the worst and the mean.
                nim::CompanionClient deck(deck_dir.path(), link.deck_options());
                if (!nim::test::eventually([&] { return deck.connected(); }, 30.0)) ++failed;
            }
            const double took = seconds_since(t0);
            const auto t1 = steady::now();
            bool ok = slow.resume({.before_each_frame = 0.05}).result == "ok";
            try {
                // A resume counts only once a status frame has arrived; a LinkError while waiting
                // for it is a failed resume, not the end of the run.
                ok = ok && slow.recv_kind("status")["t"] == "status";
            } catch (const nim::LinkError&) {
                ok = false;
            }
            slow.close();
            // Both Decks add to the same count, so one round can add two.
            if (!ok) ++failed;
            const double slow_took = seconds_since(t1);
            worst = std::max(worst, took);
            slow_worst = std::max(slow_worst, slow_took);
            total += took;
            slow_total += slow_took;
            ++rounds;
        }
        const double wall = seconds_since(start);
        squat.stop();
        // What is left is the PC's threads, the two Decks and this loop (mostly waiting).
        cpu_per_second = (process_cpu_seconds() - cpu_start - squat.cpu_seconds()) / wall;
    }
    state.counters["resume_max_s"] = worst;
    // The check on rounds avoids dividing by zero when the loop never ran.
    state.counters["resume_mean_s"] = rounds ? total / rounds : 0;
    state.counters["slow_resume_max_s"] = slow_worst;
    state.counters["slow_resume_mean_s"] = rounds ? slow_total / rounds : 0;
    state.counters["failed"] = failed;
    state.counters["pc_cpu_s_per_s"] = cpu_per_second;
}

using Way = Squatters::Way;
BENCHMARK_CAPTURE(churn, trickle_16x4, 16, 4, Way::trickle)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(churn, trickle_64x4, 64, 4, Way::trickle)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(churn, stall_64x4, 64, 4, Way::stall)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(churn, never_reveal_16x4, 16, 4, Way::never_reveal)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(churn, never_reveal_64x4, 64, 4, Way::never_reveal)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
