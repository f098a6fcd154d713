// Links every library of the Windows sysroot statically and calls each once, so that a
// missing system library, a DLL-import declaration or a data item cut too far shows here
// rather than in the app. Exits 0 when all of them answer as expected.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <portaudio.h>
#include <sqlite3.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <zlib.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what, const std::string& detail = {}) {
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
    if (!ok) ++failures;
}

std::string hex(const unsigned char* p, unsigned n) {
    std::string out;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

void check_openssl() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    const bool digested = EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr) == 1;
    check(digested && hex(md, n) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
          "libcrypto SHA-256", digested ? hex(md, n) : "EVP_Digest failed");
    // Its configuration, engines and modules folders: fixed folders only an administrator
    // can write, never the build's own prefix.
    const std::string dir = OpenSSL_version(OPENSSL_DIR);
    check(dir == "OPENSSLDIR: \"C:/Program Files/Common Files/SSL\"", "libcrypto configuration folder", dir);
    const std::string engines = OPENSSL_info(OPENSSL_INFO_ENGINES_DIR);
    const std::string modules = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
    check(engines.rfind("C:/Program Files/OpenSSL/", 0) == 0 && modules.rfind("C:/Program Files/OpenSSL/", 0) == 0,
          "libcrypto engines and modules folders", engines + " " + modules);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    check(ctx != nullptr, "libssl SSL_CTX");
    SSL_CTX_free(ctx);
}

void check_curl() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    const std::string ssl = v->ssl_version ? v->ssl_version : "";
    bool https = false, ftp = false;
    for (const char* const* p = v->protocols; *p; ++p) {
        https = https || std::strcmp(*p, "https") == 0;
        ftp = ftp || std::strcmp(*p, "ftp") == 0;
    }
    check(ssl.find("Schannel") != std::string::npos && (v->features & CURL_VERSION_SSL), "curl over Schannel", ssl);
    check(https && !ftp, "curl HTTP and HTTPS alone");
}

void check_sqlite() {
    sqlite3* db = nullptr;
    int answer = 0;
    if (sqlite3_open(":memory:", &db) == SQLITE_OK) {
        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (20), (22);", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT sum(x) FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            answer = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    check(answer == 42, "SQLite in-memory query", std::to_string(answer));
    // One of debian/rules' options, so a build without them shows.
    check(sqlite3_compileoption_used("SECURE_DELETE") == 1, "SQLite built with Debian's options");
}

void check_pcre2() {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("(\\d+)-(\\d+)"), PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
    std::string group;
    if (re) {
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
        const char* subject = "pages 12-34";
        if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject), std::strlen(subject), 0, 0, md, nullptr) > 0) {
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            group.assign(subject + ov[4], ov[5] - ov[4]);
        }
        pcre2_match_data_free(md);
        pcre2_code_free(re);
    }
    check(group == "34", "PCRE2 match", group);
}

void check_icu() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    std::string out;
    if (U_SUCCESS(status)) nfkc->normalize(icu::UnicodeString::fromUTF8("\xEF\xAC\x81"), status).toUTF8String(out);
    check(U_SUCCESS(status) && out == "fi", "ICU NFKC of U+FB01 (its data item)", U_SUCCESS(status) ? out : u_errorName(status));
    std::string folded;
    icu::UnicodeString::fromUTF8("Stra\xC3\x9F" "e").foldCase().toUTF8String(folded);
    check(folded == "strasse", "ICU case fold", folded);
}

// Writes one file into an archive in memory (with the given format and filter) and reads it back.
std::string archive_round_trip(int (*format)(struct archive*), int (*filter)(struct archive*)) {
    std::vector<char> buffer(64 * 1024);
    size_t used = 0;
    const std::string body = "hello from the sysroot\n";
    struct archive* w = archive_write_new();
    format(w);
    if (filter) filter(w);
    if (archive_write_open_memory(w, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) return archive_error_string(w);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "hello.txt");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_write_header(w, e);
    archive_write_data(w, body.data(), body.size());
    archive_entry_free(e);
    archive_write_close(w);
    archive_write_free(w);

    std::string read;
    struct archive* r = archive_read_new();
    archive_read_support_format_all(r);
    archive_read_support_filter_all(r);
    if (archive_read_open_memory(r, buffer.data(), used) == ARCHIVE_OK) {
        struct archive_entry* got = nullptr;
        if (archive_read_next_header(r, &got) == ARCHIVE_OK) {
            read = archive_entry_pathname(got);
            read += ':';
            char chunk[256];
            la_ssize_t n;
            while ((n = archive_read_data(r, chunk, sizeof chunk)) > 0) read.append(chunk, static_cast<size_t>(n));
        }
    } else {
        read = archive_error_string(r);
    }
    archive_read_free(r);
    return read;
}

void check_libarchive() {
    const std::string want = "hello.txt:hello from the sysroot\n";
    const std::string zip = archive_round_trip(archive_write_set_format_zip, nullptr);
    check(zip == want, "libarchive zip in memory", zip);
    const std::string tgz = archive_round_trip(archive_write_set_format_pax_restricted, archive_write_add_filter_gzip);
    check(tgz == want, "libarchive tar.gz in memory", tgz);
    check(std::strcmp(zlibVersion(), ZLIB_VERSION) == 0, "zlib", zlibVersion());
}

void check_portaudio() {
    const PaError err = Pa_Initialize();
    check(err == paNoError, "PortAudio initialised", Pa_GetErrorText(err));
    if (err != paNoError) return;
    const PaHostApiIndex n = Pa_GetHostApiCount();
    std::string names;
    for (PaHostApiIndex i = 0; i < n; ++i) names += std::string(i ? ", " : "") + Pa_GetHostApiInfo(i)->name;
    // Wine may offer no devices; the host APIs compiled in still register.
    check(n >= 1, "PortAudio host APIs", names);
    Pa_Terminate();
}

int benchmark_runs = 0;

void check_benchmark() {
    benchmark::RegisterBenchmark("sysroot_noop", [](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(++benchmark_runs);
    })->Iterations(1);
    const size_t ran = benchmark::RunSpecifiedBenchmarks();
    check(ran == 1 && benchmark_runs == 1, "benchmark registered and run", std::to_string(ran));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    check_openssl();
    check_curl();
    check_sqlite();
    check_pcre2();
    check_icu();
    check_libarchive();
    check_portaudio();
    check_benchmark();
    return failures == 0 ? 0 : 1;
}
