// The Deck's mirror of the PC's chat log (moved onto the Deck's clock) and the companion
// executable the Deck install carries.
#include "nim_companion.hpp"
#include "nim_files.hpp"
#include "nim_json_bounded.hpp"
#include "nim_regex.hpp"
#include "nim_utf8.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

namespace nim {

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table; valid() checks it before calling here.
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

bool valid(const LocalTime& t) {
    return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= days_in_month(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
           t.minute <= 59 && t.second >= 0 && t.second <= 59 && t.micro >= 0 && t.micro <= 999999;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // The year is counted from March, which puts the leap day at its end. 1970-01-01 becomes day
    // 306 of year 1969: era 4, year 369 of the era, day 135080 within it, and 4 * 146097 + 135080
    // - 719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 becomes a huge unsigned number, and the sum wraps round to the right month: March
    // gives 0, February 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of days_from_civil(), on the same March-based year.
void civil_from_days(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Month 0 is March, so 10 and 11 are January and February (10 - 9 = 1), which belong to the
    // next calendar year; the line below adds it.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// Microseconds since 1970 of a naive time, as plain calendar arithmetic.
long long to_micros(const LocalTime& t) {
    // No time zone or clock change enters here, so the result serves for differences and shifts
    // between naive times, not as a real Unix time.
    const long long days = days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
    return ((days * 86400 + t.hour * 3600LL + t.minute * 60LL + t.second) * 1000000LL) + t.micro;
}

LocalTime from_micros(long long us) {
    long long secs = us / 1000000;
    long long micro = us % 1000000;
    // Division rounds towards zero, so times before 1970 must borrow from the next unit. For -1
    // the micros become 999999, the seconds -1, then 86399 of day -1: 1969-12-31 23:59:59.999999.
    if (micro < 0) {
        micro += 1000000;
        --secs;
    }
    long long days = secs / 86400;
    long long rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    LocalTime t;
    civil_from_days(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rem / 3600);
    t.minute = static_cast<int>(rem % 3600 / 60);
    t.second = static_cast<int>(rem % 60);
    t.micro = static_cast<int>(micro);
    return t;
}

// Reads exactly n digits from the front and ignores what follows; out is left alone on failure.
bool digits(std::string_view s, std::size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Called with digit groups that the stamp pattern has matched, so a failed parse needs no
// handling.
int to_int(const std::string& s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }
std::string three(int v) { return (v < 100 ? "0" : "") + two(v); }

}  // namespace

// Takes a date, optionally followed by hour, minutes, seconds and a fraction, each needing the one
// before. A zone suffix such as "Z" or "+02:00" makes the whole text fail, since the result is a
// naive local time.
std::optional<LocalTime> parse_iso_local(std::string_view s) {
    LocalTime t;
    if (s.size() < 10 || !digits(s, 4, t.year) || s[4] != '-' || !digits(s.substr(5), 2, t.month) || s[7] != '-' ||
        !digits(s.substr(8), 2, t.day))
        return std::nullopt;
    s.remove_prefix(10);
    if (!s.empty()) {
        if (s[0] != 'T' && s[0] != ' ') return std::nullopt;
        s.remove_prefix(1);
        if (!digits(s, 2, t.hour)) return std::nullopt;
        s.remove_prefix(2);
        if (!s.empty()) {
            // digits() checks the length, so removing three characters below stays within the
            // text.
            if (s[0] != ':' || !digits(s.substr(1), 2, t.minute)) return std::nullopt;
            s.remove_prefix(3);
        }
        if (!s.empty()) {
            if (s[0] != ':' || !digits(s.substr(1), 2, t.second)) return std::nullopt;
            s.remove_prefix(3);
        }
        if (!s.empty()) {
            // A fraction of any length; what lies past microseconds is dropped.
            if ((s[0] != '.' && s[0] != ',') || s.size() < 2) return std::nullopt;
            s.remove_prefix(1);
            // Each digit is worth a tenth of the one before: ".25" gives 2 * 100000 + 5 * 10000 =
            // 250000. After six digits the scale is 0, but the rest must still be digits.
            int micro = 0, scale = 100000;
            for (char c : s) {
                if (c < '0' || c > '9') return std::nullopt;
                micro += (c - '0') * scale;
                scale /= 10;
            }
            t.micro = micro;
        }
    }
    // The fields are only known to be digits so far; this turns away dates like 2023-02-29.
    if (!valid(t)) return std::nullopt;
    return t;
}

LocalTime local_now(const Clock& clock) {
    const double wall = clock.wall();
    // Rounded down, so that the fraction taken below belongs to the same second as the calendar
    // fields.
    const double whole = std::floor(wall);
    const std::tm tm = clock.local(whole);
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    // A leap second comes as 60, which valid() would refuse.
    t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    t.micro = static_cast<int>((wall - whole) * 1e6);
    if (t.micro > 999999) t.micro = 999999;
    return t;
}

// Moves a line's stamp by the difference between the two clocks. With the PC at 12:00:00 and the
// Deck at 12:00:05, a line of 11:59:58.250 becomes 12:00:03.250. A line without a proper stamp
// comes back unchanged.
std::string remap_log_line(const std::string& line, const LocalTime& pc_now, const LocalTime& deck_now) {
    static const Regex stamp(R"(^([0-9]{1,2})/([0-9]{1,2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{3})(\s{2}.*)$)",
                             Regex::DOTALL);
    const auto m = stamp.match(line);
    if (!m) return line;
    // The stamp has no year, so the PC's current one is assumed; the milliseconds are scaled to
    // micros.
    LocalTime at{pc_now.year,          to_int(m->group(1)), to_int(m->group(2)), to_int(m->group(3)),
                 to_int(m->group(4)), to_int(m->group(5)), to_int(m->group(6)) * 1000};
    if (!valid(at)) return line;
    const long long pc = to_micros(pc_now);
    constexpr long long TWO_DAYS = 2LL * 86400 * 1000000;
    // Read on January 1st, a 12/31 stamp lands 364 days ahead and goes back a year. The two days
    // leave room for stamps slightly ahead of the PC's time.
    if (to_micros(at) - pc > TWO_DAYS) {
        // A late-December line read in early January.
        --at.year;
        // Checked again, as February 29th may not exist in the year before.
        if (!valid(at)) return line;
    }
    const long long deck = to_micros(deck_now) + (to_micros(at) - pc);
    const LocalTime out = from_micros(deck);
    if (!valid(out)) return line;
    return std::to_string(out.month) + "/" + std::to_string(out.day) + " " + two(out.hour) + ":" + two(out.minute) +
           ":" + two(out.second) + "." + three(out.micro / 1000) + m->group(7);
}

// ---- the mirror ----

CompanionLogMirror::CompanionLogMirror(fs::path folder, const Clock& clock) : folder_(std::move(folder)), clock_(clock) {}

fs::path CompanionLogMirror::path_for(std::string_view pc_id) const {
    std::string safe;
    for (char c : pc_id)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            safe += c;
    if (safe.empty()) safe = "pc";
    return folder_ / ("WoWChatLog-" + safe + ".txt");
}

std::size_t CompanionLogMirror::append(std::string_view pc_id, const std::vector<std::string>& lines,
                                       const LocalTime& pc_now, std::optional<LocalTime> deck_now) {
    if (lines.empty()) return 0;
    // One Deck time serves the whole batch, so all its lines move by the same amount and keep
    // their distances.
    const LocalTime now = deck_now ? *deck_now : local_now(clock_);
    // Throws if the folder can't be made; on_log() catches that and leaves the batch
    // unacknowledged.
    fs::create_directories(folder_);
    std::string text;
    for (const auto& line : lines) {
        text += remap_log_line(line, pc_now, now);
        text += '\n';
    }
    append_file(path_for(pc_id), text);
    return lines.size();
}

// ---- the carried executable ----

namespace {

std::optional<std::string> file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::string block(1048576, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and ends the loop, but its bytes still count, so
        // they are hashed before the stream is tested again.
        const auto n = in.gcount();
        if (n > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
        if (in.bad()) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    unsigned char md[32];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

CompanionUpdate::CompanionUpdate(fs::path folder) : folder_(std::move(folder)) {}

// Describes the executable on disk, or returns nothing if build.json or the file can't be used.
// The signed document is optional here; offer() is what insists on it.
std::optional<CompanionUpdate::Info> CompanionUpdate::info() {
    const auto raw = read_file(folder_ / "build.json");
    if (!raw) return std::nullopt;
    const auto doc = parse_json_bounded(*raw);
    if (!doc || !doc->is_object()) return std::nullopt;
    Info out;
    const auto b = doc->find("build");
    if (b == doc->end() || b->is_null()) {
        // A missing build is let through as 0 and then refused by the check for positive values
        // below.
        out.build = 0;
    } else if (b->is_number_integer()) {
        out.build = b->get<long long>();
    } else if (b->is_number_float() && std::isfinite(b->get<double>()) && std::fabs(b->get<double>()) < 9e18) {
        out.build = static_cast<long long>(b->get<double>());
    } else {
        return std::nullopt;
    }
    const auto v = doc->find("version");
    if (v != doc->end() && v->is_string()) out.version = v->get<std::string>();
    if (out.version.empty()) out.version = std::to_string(out.build);

    const fs::path exe = folder_ / COMPANION_EXE_NAME;
    std::error_code ec;
    const auto size = fs::file_size(exe, ec);
    if (ec) return std::nullopt;
    const auto mtime = fs::last_write_time(exe, ec);
    if (ec) return std::nullopt;
    out.size = static_cast<long long>(size);
    if (out.build <= 0 || out.size <= 0) return std::nullopt;
    const std::pair<long long, long long> key{
        out.size, static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count())};
    {
        std::lock_guard lock(mutex_);
        // Size and modification time tell whether the file has changed. on_update_get() asks for
        // this information with each chunk, and without the cache the whole executable would be
        // hashed each time.
        if (cached_key_ != key) {
            const auto digest = file_sha256(exe);
            if (!digest) return std::nullopt;
            cached_digest_ = *digest;
            cached_key_ = key;
        }
        out.sha256 = cached_digest_;
    }
    const ReadResult doc_file = read_file_status(folder_ / COMPANION_SIGNED_FILE);
    if (doc_file.status == ReadStatus::ok && doc_file.data.size() <= SIGNED_DOCUMENT_MAX_BYTES &&
        valid_utf8(doc_file.data))
        out.signed_document = doc_file.data;
    return out;
}

std::string CompanionUpdate::read(long long offset, std::size_t size) const {
    std::ifstream in(folder_ / COMPANION_EXE_NAME, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open the executable");
    in.seekg(offset);
    if (!in) throw std::system_error(EIO, std::generic_category(), "cannot seek in the executable");
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    // Reaching the end of the file isn't an error: it sets other flags than bad(), and the string
    // is cut to the bytes that were read.
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read the executable");
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

}  // namespace nim
