// The Deck's state file under what a paired PC can make it keep: every chat-log batch saves
// it, so its size and the time of one batch (stored, saved, answered) stay small however
// many and however long the PC's file names are.
#include <benchmark/benchmark.h>

#include "fuzz/link_harness.hpp"
#include "nim_companion.hpp"
#include "nim_files.hpp"
#include "test_support.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

void log_batches(benchmark::State& state, std::size_t name_bytes) {
    nim::test::TempDir dir;
    nim::write_file_atomic(dir / "companion.json",
                           nim::Json{{"device_id", "fedcba9876543210"},
                                     {"pc", {{"pc_id", "0123456789abcdef"}, {"pc_name", "Bench PC"},
                                             {"key", std::string(64, '4')}, {"address", "127.0.0.1"}, {"port", 1}}}}
                               .dump());
    nim::CompanionClientOptions o;
    o.device_name = "Bench Deck";
    o.listen_for_announcements = false;
    o.broadcast_address = "127.0.0.1";
    o.app_version = "1.0.0";
    o.update_dir = dir / "exe";
    o.chat_log_allowed = [] { return true; };
    o.times.reconnect_delays = {3600.0};
    o.times.idle_wait = 3600.0;
    nim::CompanionClient client(dir.path(), o);
    auto [pc_sock, deck_sock] = nim::fuzz::socket_pair();
    pc_sock->set_timeout(10.0);
    deck_sock->set_timeout(0);
    std::thread serving([&, deck = deck_sock] {
        client.serve_channel(std::make_shared<nim::SecureChannel>(deck, nim::fuzz::fuzz_keys(), "deck"));
    });
    nim::SecureChannel pc(pc_sock, nim::fuzz::fuzz_keys(), "pc");
    long long n = 0;
    double total_ms = 0, worst_ms = 0;
    for (auto _ : state) {
        ++n;
        // A new file each time, as a PC that wants the file to grow would send.
        const std::string file = std::to_string(n) + std::string(name_bytes, 'f');
        const auto start = std::chrono::steady_clock::now();
        pc.send(nim::Json{{"t", "log"}, {"file", file}, {"gen", 1}, {"end", n}, {"pc_now", "2026-01-01T00:00:00.000"},
                          {"lines", nim::Json::array({nim::Json::array({n, "1/1 00:00:00.000  x"})})}});
        for (;;) {
            const nim::Json m = pc.recv();
            if (m.value("t", "") == "log_ack") break;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        total_ms += ms;
        worst_ms = std::max(worst_ms, ms);
    }
    pc.close();
    serving.join();
    state.counters["batch_ms"] = total_ms / static_cast<double>(n);
    state.counters["batch_max_ms"] = worst_ms;
    state.counters["state_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "companion.json"));
}
BENCHMARK_CAPTURE(log_batches, short_names, 20)->Iterations(200);
BENCHMARK_CAPTURE(log_batches, long_names, 100000)->Iterations(200);

// One save of the fullest state a PC can leave (the paired PC, the newest few log files
// under the longest names kept), timed through the switch, which saves at each change.
void fullest_save(benchmark::State& state) {
    nim::test::TempDir dir;
    nim::Json logs = nim::Json::object();
    for (std::size_t i = 0; i < nim::LOG_FILES_KEPT; ++i)
        logs[std::to_string(i) + std::string(nim::LOG_FILE_KEY_MAX_BYTES - 3, 'f')] = nim::Json{{"gen", 1}, {"end", 1LL << 40}};
    nim::write_file_atomic(dir / "companion.json",
                           nim::Json{{"device_id", "fedcba9876543210"},
                                     {"pc", {{"pc_id", "0123456789abcdef"}, {"pc_name", std::string(200, 'n')},
                                             {"pc_version", std::string(200, 'v')}, {"key", std::string(64, '4')},
                                             {"address", "127.0.0.1"}, {"port", 1}}},
                                     {"logs", logs}}
                               .dump());
    nim::CompanionClientOptions o;
    o.device_name = "Bench Deck";
    o.listen_for_announcements = false;
    o.broadcast_address = "127.0.0.1";
    o.update_dir = dir / "exe";
    o.times.reconnect_delays = {3600.0};
    o.times.idle_wait = 3600.0;
    nim::CompanionClient client(dir.path(), o);
    bool on = false;
    double total_ms = 0, worst_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        client.set_enabled(on);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        total_ms += ms;
        worst_ms = std::max(worst_ms, ms);
        on = !on;
    }
    state.counters["save_ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["save_max_ms"] = worst_ms;
    state.counters["state_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "companion.json"));
}
BENCHMARK(fullest_save)->Iterations(200);

}  // namespace
