// The text path at a full release's vocabulary size: generated tables of 33,347 fixes,
// 4,924 capitals (275 of them clue-word rows) and 2,496 item names, built around the shipped
// rows, and 255-byte lines through cleanup, word fixes and the chat line. The shipped
// vocabulary is smaller; this shows what a full one costs per line, for lines never seen
// before, on the first call, and until the text path is ready.
#include "nim_cleanup.hpp"
#include "nim_delivery.hpp"
#include "nim_log.hpp"
#include "nim_wow_words.hpp"
#include "nim_wow_words_data.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t FULL_FIXES = 33347, FULL_CAPITALS = 4924, FULL_CLUE_ROWS = 275, FULL_ITEMS = 2496;

std::string line_of_255_bytes() {
    std::string line =
        "um, lfm razor can crawl and then the barrow deep, uh need twenty five heavy stones and "
        "two black lettuce, wts 20 coal, meet in brill at the crossroads near tanaris, casting "
        "wrath on the troll mage, bring a health stone and arcanite bars for thunder fury ok";
    line.resize(255, ' ');
    line.back() = 'k';
    return line;
}

// Full-size tables: the shipped rows, then made-up rows whose first words are drawn from
// the shipped first words and ordinary chat words, so a line meets many more rows to try.
struct FullTables {
    std::deque<std::string> text;  // the rows' strings
    std::vector<nim::FixRow> fixes;
    std::vector<nim::CapitalRow> capitals;
    std::vector<const char*> items;

    const char* keep(std::string s) { return text.emplace_back(std::move(s)).c_str(); }

    FullTables() {
        std::mt19937 rng(17);
        std::vector<std::string> firsts = {"the", "and", "need", "two", "meet", "near", "on", "for", "bring",
                                           "black", "heavy", "health", "thunder", "troll", "stone", "crawl"};
        for (const auto& r : nim::FIXES) firsts.push_back(std::string(r.heard).substr(0, std::string(r.heard).find(' ')));
        const char* syllables[] = {"ka", "lo", "mir", "than", "dor", "el", "vash", "ur", "zen", "gar", "bel", "ost"};
        auto word = [&] {
            std::string w;
            for (int n = 2 + static_cast<int>(rng() % 2); n > 0; --n) w += syllables[rng() % 12];
            return w;
        };
        std::set<std::string> heard;
        for (const auto& r : nim::FIXES) {
            fixes.push_back(r);
            heard.insert(r.heard);
        }
        while (fixes.size() < FULL_FIXES) {
            std::string h = firsts[rng() % firsts.size()];
            for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) h += " " + word();
            if (!heard.insert(h).second) continue;
            std::string right = h;
            right[0] = static_cast<char>(right[0] - 32 * (right[0] >= 'a' && right[0] <= 'z'));
            fixes.push_back({keep(h), keep(right), static_cast<int>(rng() % 5), static_cast<int>(rng() % 4)});
        }
        std::set<std::string> keys;
        std::size_t clue = 0;
        for (const auto& r : nim::CAPITALS) {
            capitals.push_back(r);
            keys.insert(r.key);
            clue += std::string(r.mode) == "with_clue_word";
        }
        while (capitals.size() < FULL_CAPITALS) {
            std::string written = word();
            written[0] = static_cast<char>(written[0] - 32);
            if (rng() % 2) written = std::string(rng() % 3 ? "Black" : "Heavy") + " " + written;
            std::string key = written;
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!keys.insert(key).second) continue;
            const char* mode = clue < FULL_CLUE_ROWS ? "with_clue_word" : "always";
            clue += clue < FULL_CLUE_ROWS;
            capitals.push_back({keep(key), keep(written), mode});
            if (items.size() + nim::ITEM_NAMES.size() < FULL_ITEMS && std::string(mode) == "always")
                items.push_back(capitals.back().written);
        }
        items.insert(items.end(), nim::ITEM_NAMES.begin(), nim::ITEM_NAMES.end());
        // the table orders: longest first, then priority or key
        std::stable_sort(fixes.begin(), fixes.end(), [](const nim::FixRow& a, const nim::FixRow& b) {
            const std::size_t la = std::char_traits<char>::length(a.heard), lb = std::char_traits<char>::length(b.heard);
            if (la != lb) return la > lb;
            if (a.priority != b.priority) return a.priority < b.priority;
            return std::string_view(a.heard) < std::string_view(b.heard);
        });
        std::stable_sort(capitals.begin(), capitals.end(), [](const nim::CapitalRow& a, const nim::CapitalRow& b) {
            const std::size_t la = std::char_traits<char>::length(a.key), lb = std::char_traits<char>::length(b.key);
            if (la != lb) return la > lb;
            return std::string_view(a.key) < std::string_view(b.key);
        });
    }
};

const FullTables& full_tables() {
    static const FullTables t;
    return t;
}

std::string one_line(const nim::WordTables& tables, const std::string& line, std::vector<nim::FixPair>& applied) {
    applied.clear();
    const std::string cleaned = nim::_postprocess_transcription(line, nullptr);
    auto fixed = nim::fix_message_body(tables, cleaned, {}, &applied, true);
    return nim::DeliveryMixin::_build_chat_message("/s ", fixed.body).line;
}

// The first line of a process: the indexes are built and the line's patterns compiled.
void BM_FullSizeFirstCall(benchmark::State& state) {
    nim::LogCapture quiet;
    const FullTables& t = full_tables();
    const std::string line = line_of_255_bytes();
    std::vector<nim::FixPair> applied;
    double build_s = 0.0, line_s = 0.0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        nim::WordTables tables(t.fixes, t.capitals, t.items);
        const auto built = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(one_line(tables, line, applied));
        const auto done = std::chrono::steady_clock::now();
        build_s += std::chrono::duration<double>(built - started).count();
        line_s += std::chrono::duration<double>(done - built).count();
        state.SetIterationTime(std::chrono::duration<double>(done - started).count());
        state.PauseTiming();
        quiet.clear();
        state.ResumeTiming();
    }
    state.counters["index_ms"] = 1000.0 * build_s / static_cast<double>(state.iterations());
    state.counters["first_line_ms"] = 1000.0 * line_s / static_cast<double>(state.iterations());
    state.counters["fix_rows"] = static_cast<double>(t.fixes.size());
    state.counters["capital_rows"] = static_cast<double>(t.capitals.size());
    state.counters["item_rows"] = static_cast<double>(t.items.size());
}
BENCHMARK(BM_FullSizeFirstCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Every later line.
void BM_FullSizePerLine(benchmark::State& state) {
    nim::LogCapture quiet;
    const FullTables& t = full_tables();
    const nim::WordTables tables(t.fixes, t.capitals, t.items);
    const std::string line = line_of_255_bytes();
    std::vector<nim::FixPair> applied;
    one_line(tables, line, applied);  // patterns compiled
    for (auto _ : state) {
        benchmark::DoNotOptimize(one_line(tables, line, applied));
        quiet.clear();
    }
    state.counters["bytes"] = static_cast<double>(line.size());
    state.counters["fixes_applied"] = static_cast<double>(applied.size());
}
BENCHMARK(BM_FullSizePerLine)->Unit(benchmark::kMicrosecond);

// Lines never seen before, each made of near misses of many rows: a row's first word
// followed by its other words with one letter changed, so every row of those first words
// is looked at and few apply. Each line goes through once; p99_us and max_us are the
// slowest hundredth and the slowest (on a loaded machine the latter is mostly preemption).
void BM_FullSizeNewNearMissLines(benchmark::State& state) {
    nim::LogCapture quiet;
    const FullTables& t = full_tables();
    const nim::WordTables tables(t.fixes, t.capitals, t.items);
    tables.prepare();
    std::mt19937 rng(29);
    std::vector<std::string> lines;
    std::set<std::string> seen;
    while (lines.size() < static_cast<std::size_t>(state.max_iterations)) {
        std::string line;
        while (line.size() < 255) {
            std::string phrase = rng() % 3 ? t.fixes[rng() % t.fixes.size()].heard
                                           : t.capitals[rng() % t.capitals.size()].key;
            const std::size_t last_blank = phrase.rfind(' ');
            if (last_blank == std::string::npos) continue;
            char& c = phrase[last_blank + 1 + rng() % (phrase.size() - last_blank - 1)];
            c = c == 'q' ? 'z' : 'q';
            line += (line.empty() ? "" : " ") + phrase;
        }
        line.resize(255);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (seen.insert(line).second) lines.push_back(line);
    }
    std::vector<nim::FixPair> applied;
    std::size_t next = 0, applied_total = 0;
    std::vector<double> took;
    took.reserve(lines.size());
    for (auto _ : state) {
        const std::string& line = lines[next++ % lines.size()];
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(one_line(tables, line, applied));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(s);
        took.push_back(s);
        applied_total += applied.size();
        state.PauseTiming();
        quiet.clear();
        state.ResumeTiming();
    }
    std::sort(took.begin(), took.end());
    state.counters["p99_us"] = 1e6 * took[took.size() * 99 / 100];
    state.counters["max_us"] = 1e6 * took.back();
    state.counters["lines"] = static_cast<double>(lines.size());
    state.counters["fixes_applied"] = static_cast<double>(applied_total);
}
BENCHMARK(BM_FullSizeNewNearMissLines)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Until the text path is ready: the tables indexed and every row's entry made, on a thread
// of its own as when voice starts.
void BM_FullSizeReady(benchmark::State& state) {
    const FullTables& t = full_tables();
    for (auto _ : state) {
        double took = 0.0;
        std::thread([&] {
            const auto started = std::chrono::steady_clock::now();
            nim::WordTables tables(t.fixes, t.capitals, t.items);
            tables.prepare();
            benchmark::DoNotOptimize(tables.prepared());
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }).join();
        state.SetIterationTime(took);
    }
}
BENCHMARK(BM_FullSizeReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
