// The bounded reader over the widest frame a peer may send: 24 objects of 4,096 members,
// against a flat document of the same size (the same members in objects of four).
#include "nim_json_bounded.hpp"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

namespace {

constexpr std::size_t OBJECTS = 24;

std::string wide_frame() {
    std::string out = "{\"t\":\"type\",\"id\":[";
    for (std::size_t o = 0; o < OBJECTS; ++o) {
        out += o ? ",{" : "{";
        for (std::size_t i = 0; i < nim::JSON_MAX_MEMBERS; ++i)
            out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i % 10);
        out += '}';
    }
    return out + "]}";
}

// The same kind of members in objects of four: nothing wide, about the same bytes.
std::string flat_frame(std::size_t size) {
    std::string out = "{\"t\":\"type\",\"id\":[";
    for (std::size_t i = 0; out.size() + 2 < size; ++i) {
        out += i ? ",{" : "{";
        for (std::size_t m = 0; m < 4; ++m) {
            const std::size_t k = (i * 4 + m) % nim::JSON_MAX_MEMBERS;
            out += (m ? ",\"k" : "\"k") + std::to_string(k) + "\":" + std::to_string(k % 10);
        }
        out += '}';
    }
    return out + "]}";
}

void run(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto doc = nim::parse_json_bounded(text);
        if (!doc) throw std::runtime_error("the frame did not parse");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_BoundedWideObjects(benchmark::State& state) { run(state, wide_frame()); }
void BM_BoundedFlatSameSize(benchmark::State& state) { run(state, flat_frame(wide_frame().size())); }

BENCHMARK(BM_BoundedWideObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundedFlatSameSize)->Unit(benchmark::kMillisecond);

}  // namespace
