// The Deck's delivery costs inside a push-to-talk turn: one 255-byte chat line over the
// game-stream socket to a local listener (checks, connect, peer check, write, close), and
// one candidate scan of this machine's /proc.
#include <benchmark/benchmark.h>

#include "deck/delivery_support.hpp"
#include "nim_delivery_deck.hpp"

#include <chrono>

namespace {

void socket_line(benchmark::State& state) {
    nim::test::TempDir dir;
    const std::string path = (dir / "stream.sock").string();
    nim::test::UnixListener listener(path);
    nim::DeckDeliveryOptions o;
    o.places.socket_path = path;
    o.places.account = "root";
    nim::DeckDelivery delivery(o);
    nim::test::RecordingLogger log;
    const std::string line(255, 'a');
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = delivery._send_text_via_moonlight(line, log);
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (!ok) state.SkipWithError("not sent");
    }
    state.counters["socket_us"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(socket_line)->Iterations(200);

void candidate_scan(benchmark::State& state) {
    // root's processes: the most a scan here can read
    nim::DeckDeliveryOptions o;
    o.places.account = "root";
    nim::DeckDelivery delivery(o);
    double total = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        found = delivery._local_x11_candidates().size();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["scan_ms"] = total / static_cast<double>(state.iterations());
    state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(candidate_scan)->Iterations(20);

}  // namespace
