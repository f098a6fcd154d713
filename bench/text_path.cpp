// One push-to-talk line through the text path: the transcript cleanup, then the WoW word
// fixes with capitals and item brackets, over a 255-byte line with the full tables loaded.
#include "nim_cleanup.hpp"
#include "nim_delivery.hpp"
#include "nim_log.hpp"
#include "nim_wow_words.hpp"
#include "nim_wow_words_data.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string line_of_255_bytes() {
    std::string line =
        "um, lfm razor can crawl and then the barrow deep, uh need twenty five heavy stones and "
        "two black lettuce, wts 20 coal, meet in brill at the crossroads near tanaris, casting "
        "wrath on the troll mage, bring a health stone and arcanite bars for thunder fury ok";
    line.resize(255, ' ');
    line.back() = 'k';
    return line;
}

void BM_CleanupAndWordFixes(benchmark::State& state) {
    nim::LogCapture quiet;  // the cleanup logs its changes
    const std::string line = line_of_255_bytes();
    std::vector<nim::FixPair> applied;
    for (auto _ : state) {
        applied.clear();
        const std::string cleaned = nim::_postprocess_transcription(line, nullptr);
        auto fixed = nim::fix_message_body(cleaned, {}, &applied, true);
        auto chat = nim::DeliveryMixin::_build_chat_message("/s ", fixed.body);
        benchmark::DoNotOptimize(chat);
        quiet.clear();
    }
    state.counters["fix_rows"] = static_cast<double>(nim::FIXES.size());
    state.counters["capital_rows"] = static_cast<double>(nim::CAPITALS.size());
    state.counters["bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_CleanupAndWordFixes)->Unit(benchmark::kMicrosecond);

void BM_CleanupOnly(benchmark::State& state) {
    nim::LogCapture quiet;
    const std::string line = line_of_255_bytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(nim::_postprocess_transcription(line, nullptr));
        quiet.clear();
    }
}
BENCHMARK(BM_CleanupOnly)->Unit(benchmark::kMicrosecond);

void BM_WordFixesOnly(benchmark::State& state) {
    const std::string line = line_of_255_bytes();
    for (auto _ : state) benchmark::DoNotOptimize(nim::fix_message_body(line, {}, nullptr, true));
}
BENCHMARK(BM_WordFixesOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
