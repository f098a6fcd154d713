/*
 * Installs speech models and the graphics card pack, finds out what the PC can run, and picks a
 * model to suit it. Both downloads fill a ".download" folder beside the target, write the
 * ".complete" marker last and only then take the target's place, so a broken download never reads
 * as installed. Deleting and moving whole installs goes through replaceable folder operations. A
 * pack folder that can't be cleared is moved aside or bypassed with a second folder name. Failures
 * travel as exceptions whose type and text download_problem turns into one plain sentence.
 */
#include "pc_models.hpp"

#include "nim_files.hpp"
#include "nim_json.hpp"
#include "nim_log.hpp"
#include "pc_updates.hpp"
#include "speech_engine.hpp"
#include "win_dll_path.hpp"
#include "win_seams.hpp"
#include "win_tools.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#ifndef NIM_HUB_URL
#error "the build sets the hub and package index addresses (windows/companion/app/CMakeLists.txt)"
#endif

namespace nim {

const std::string HUB_URL = NIM_HUB_URL;
const std::string PACKAGE_INDEX_URL = NIM_PACKAGE_INDEX_URL;

// The ids are what the rest of the code passes around, and the repository name also decides the
// folder on disk through model_folder. Changing a repository therefore makes an installed model
// look missing.
const std::vector<Model> MODELS = {
    {"base.en", "Fast", "Works on every PC. Same as the Steam Deck. Always installed.", NIM_REPO_BASE_EN, 0.15, false},
    {"small.en", "Balanced", "For PCs with an NVIDIA graphics card. A bit more accurate.", NIM_REPO_SMALL_EN, 0.5,
     true},
    {"large-v3", "Accurate", "For NVIDIA graphics cards with 10 GB or more. The most accurate.", NIM_REPO_LARGE_V3,
     3.1, true},
};
// Has to name the same ids as the table above: installed_models goes through this list, and an id
// without a table entry counts as not installed.
const std::vector<std::string> MODEL_IDS = {"base.en", "small.en", "large-v3"};
// Compared letter for letter. They are dropped while the list is parsed, so their sizes don't
// count towards the total either.
const std::vector<std::string> SKIP_FILES = {".gitattributes", "README.md"};

// Each entry gives the package, its version, the folder inside the archive to unpack from, and a
// digest. An empty digest leaves only the one from the index to compare with.
const std::vector<GpuPackage> GPU_PACKAGES = {
    {"nvidia-cublas-cu12", "12.8.4.1", "nvidia/", NIM_CUBLAS_SHA256},
    {"nvidia-cudnn-cu12", "9.8.0.87", "nvidia/", NIM_CUDNN_SHA256},
};
// Two names, so that a new pack can be installed while a program still holds the old one.
// install_gpu_folder tries both and gpu_folder picks the one finished last.
const std::vector<std::string> GPU_FOLDER_NAMES = {"gpu", "gpu-2"};

// download_problem picks these by position, so the order must not change without it.
const std::vector<std::string> PLAIN_PROBLEMS = {
    "An old copy is still in use by another program. Restart your PC, then try again.",
    "A file arrived damaged. Try again.",
    "Check your internet connection and try again.",
    "There isn't enough free space on the drive.",
    "Windows didn't allow saving the files. Restart Nimbrel and try again.",
    "Something went wrong. Try again; if it keeps failing, use Report a problem.",
};

namespace {

constexpr std::size_t LIST_LIMIT = 16 * 1024 * 1024;  // a file list or package description
constexpr const char* AGENT = "Nimbrel";

std::optional<fs::path> env_folder(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset; otherwise it would give a path relative to the
    // working folder.
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
}

// A test override from the environment; always none in the packaged executable.
std::string test_override(const char* name) {
#ifdef NIM_PACKAGED
    (void)name;
    return {};
#else
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
#endif
}

HubSource source_with_override(const std::string& configured, const char* address_name) {
    HubSource s{configured, {}};
    const std::string address = test_override(address_name);
    if (address.rfind("https://", 0) != 0) return s;  // unset, or not an https address
    // Trailing slashes go because callers add their own. The size test in the loop stops it from
    // eating into the eight characters of the scheme.
    s.url = address;
    while (s.url.size() > 8 && s.url.back() == '/') s.url.pop_back();
    // The extra certificate file is used only together with a replaced address; the configured one
    // keeps an empty setting.
    s.ca_file = test_override("NIMBREL_TEST_CA_FILE");
    return s;
}

std::mutex ops_mutex;
std::optional<FolderOps> ops_override;  // under ops_mutex

// Returns a copy, so a slow delete runs without the mutex and isn't disturbed when the operations
// are replaced meanwhile.
FolderOps ops() {
    std::lock_guard lock(ops_mutex);
    return ops_override ? *ops_override : default_folder_ops();
}

// Deletes through the seam; errors ignored.
void seam_remove_quietly(const fs::path& path) {
    try {
        ops().remove_all(path);
    } catch (const std::exception&) {
    }
}

// Looks at the entry itself and doesn't follow links, so a link to a file is not a regular file
// here. An error reads as no.
bool regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::string fetch_text(const std::string& url, const std::string& ca_file) {
    HttpOptions o;
    o.ca_file = ca_file;
    o.user_agent = AGENT;
    try {
        return http_fetch(url, LIST_LIMIT, o);
    } catch (const NimError& e) {
        // The type is what lets download_problem suggest checking the connection, so errors of the
        // web calls are all turned into it.
        throw NetworkError(e.what());
    }
}

// Gives errors in the middle of a transfer the same type as errors on opening. It owns the
// download, which ends with this object.
class CurlByteStream final : public ByteStream {
public:
    explicit CurlByteStream(std::unique_ptr<DownloadStream> s) : s_(std::move(s)) {}
    std::string read(std::size_t max) override {
        try {
            return s_->read(max);
        } catch (const NimError& e) {
            throw NetworkError(e.what());
        }
    }

private:
    std::unique_ptr<DownloadStream> s_;
};

// A whole, non-negative size; digits in a text read as their number; anything else 0.
long long entry_size(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        // A number too large for the signed type becomes 0, since a wrapped negative one would
        // spoil the sum of sizes.
        return u > static_cast<unsigned long long>(LLONG_MAX) ? 0 : static_cast<long long>(u);
    }
    if (v.is_number_integer()) return std::max(0LL, v.get<long long>());
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // At most 18 digits, because the largest long long has 19 and stoll would throw on an
        // overflow. "1048576" gives 1048576, while "12a", "-5" and an empty text give 0.
        if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return 0;
        return std::stoll(s);
    }
    return 0;
}

// A downloaded or unpacked file; its failures are filesystem errors, as the rest of the
// install's are.
class ModelPartFile {
public:
    explicit ModelPartFile(const fs::path& path) {
        try {
            out_ = OutFile(path);
        } catch (const std::system_error& e) {
            // A filesystem error carries the path and is still a system error, so download_problem
            // can read its code and tell a full drive from a refused write.
            throw fs::filesystem_error("could not create", path, e.code());
        }
    }
    void write(const void* data, std::size_t size) {
        try {
            out_.write(std::string_view(static_cast<const char*>(data), size));
        } catch (const std::system_error& e) {
            throw fs::filesystem_error("could not write", out_.path(), e.code());
        }
    }
    // Called before a file is used or renamed, so that a failure to write the last data is
    // reported as an error.
    void close() {
        try {
            out_.close();
        } catch (const std::system_error& e) {
            throw fs::filesystem_error("could not write", out_.path(), e.code());
        }
    }

private:
    OutFile out_;
};

// libarchive opens a narrow name here and a wide one on Windows.
int open_archive_file(struct archive* a, const char* name, std::size_t block) {
    // Which of the two overloads is used follows from the character type of the path on this
    // system, so the caller needs no platform test.
    return archive_read_open_filename(a, name, block);
}
[[maybe_unused]] int open_archive_file(struct archive* a, const wchar_t* name, std::size_t block) {
    return archive_read_open_filename_w(a, name, block);
}

void write_text(const fs::path& path, std::string_view text) {
    ModelPartFile f(path);
    f.write(text.data(), text.size());
    f.close();
}

}  // namespace

// ---- Speech models ----------------------------------------------------------------------

const Model* model(std::string_view id) {
    // The pointer goes into the constant table and stays valid as long as that does. Callers have
    // to handle null for an unknown id.
    for (const Model& m : MODELS)
        if (m.id == id) return &m;
    return nullptr;
}

fs::path data_folder() {
    // The first variable that is set wins; with none of them the folder is relative to the working
    // folder.
    if (auto v = env_folder("LOCALAPPDATA")) return *v / "Nimbrel";
    if (auto v = env_folder("APPDATA")) return *v / "Nimbrel";
    if (auto v = env_folder("HOME")) return *v / "Nimbrel";
    return fs::path("Nimbrel");
}

fs::path models_home() {
    // This variable moves the models and the pack folders together, since both are placed under
    // models_home.
    if (auto v = env_folder("NIMBREL_MODELS_HOME")) return *v;
    return data_folder();
}

fs::path models_folder() { return models_home() / "models"; }

fs::path model_folder(std::string_view id, const std::optional<fs::path>& root) {
    const Model* m = model(id);
    std::string name = m ? m->repo : std::string(id);
    // Only the part after the first slash names the folder: "owner/name" gives "name". An id that
    // isn't in the table is used as the name itself.
    if (const auto slash = name.find('/'); slash != std::string::npos) name = name.substr(slash + 1);
    return (root ? *root : models_folder()) / name;
}

bool is_installed(std::string_view id, const std::optional<fs::path>& root) {
    if (!model(id)) return false;
    const fs::path folder = model_folder(id, root);
    // All three are needed. The marker is written after the last file, so a folder without it
    // isn't taken as a finished model even when model.bin is there.
    return regular(folder / "model.bin") && regular(folder / "config.json") && regular(folder / ".complete");
}

std::vector<std::string> installed_models(const std::optional<fs::path>& root) {
    std::vector<std::string> out;
    for (const std::string& id : MODEL_IDS)
        if (is_installed(id, root)) out.push_back(id);
    return out;
}

void remove_model(std::string_view id, const std::optional<fs::path>& root) {
    // Unknown ids are refused before a path is made from them. An empty id would otherwise give
    // the models folder itself, and all models would be deleted.
    if (!model(id)) return;
    seam_remove_quietly(model_folder(id, root));
}

std::vector<RepoFile> parse_repo_files(std::string_view body) {
    const auto doc = parse_json(body);
    // A wrong outer shape fails the download, while single odd entries below are skipped.
    if (!doc || !doc->is_array()) throw NimError("the model hub's file list is not a JSON list");
    std::vector<RepoFile> out;
    for (const Json& entry : *doc) {
        if (!entry.is_object()) continue;
        const auto type = entry.find("type");
        const auto path = entry.find("path");
        // Folders in the list have another type and are left out, so only files at hand are
        // downloaded.
        if (type == entry.end() || path == entry.end() || !path->is_string() || *type != "file") continue;
        const std::string& name = path->get_ref<const std::string&>();
        if (std::find(SKIP_FILES.begin(), SKIP_FILES.end(), name) != SKIP_FILES.end()) continue;
        const auto size = entry.find("size");
        // A missing size counts as 0, which affects the progress figures and not the download.
        out.push_back({name, size == entry.end() ? 0 : entry_size(*size)});
    }
    return out;
}

HubSource hub_source() { return source_with_override(HUB_URL, "NIMBREL_TEST_HUB_URL"); }

HubSource package_index_source() {
    return source_with_override(PACKAGE_INDEX_URL, "NIMBREL_TEST_PACKAGE_INDEX_URL");
}

std::vector<RepoFile> repo_files(const std::string& repo, const HubSource& source) {
    // The whole list is fetched as one text within LIST_LIMIT; a failed fetch comes out as a
    // NetworkError, a wrong list as a NimError.
    return parse_repo_files(fetch_text(source.url + "/api/models/" + repo + "/tree/main", source.ca_file));
}

std::unique_ptr<ByteStream> open_url(const std::string& url, const std::string& ca_file) {
    HttpOptions o;
    o.ca_file = ca_file;
    o.user_agent = AGENT;
    try {
        // Errors on opening are translated here, those during reading by the wrapper, so callers
        // see one type for both.
        return std::make_unique<CurlByteStream>(http_open(url, MODEL_TIMEOUT_SECONDS, o));
    } catch (const NimError& e) {
        throw NetworkError(e.what());
    }
}

long long fetch_file(const std::string& url, const fs::path& target, long long done_before, long long total,
                     const Progress& progress, const StopEvent& cancel, const std::string& ca_file) {
    fs::path part = target;
    // The data goes into a ".part" file that gets its real name when complete. A name without the
    // suffix therefore stands for a whole transfer.
    part += ".part";
    // Counts across all files of one install. With 100 bytes before and a file of 50, progress
    // ends at 150, and the returned 150 is what the next call starts from.
    long long done = done_before;
    auto stream = open_url(url, ca_file);
    ModelPartFile out(part);
    for (;;) {
        // Asked once per block, so cancelling takes effect after the read under way. The part file
        // stays behind; the callers remove it with their work folder.
        if (cancel.is_set()) throw Cancelled();
        const std::string block = stream->read(CHUNK);
        // An empty block is the end of the stream.
        if (block.empty()) break;
        out.write(block.data(), block.size());
        done += static_cast<long long>(block.size());
        if (progress) progress(done, total);
    }
    // Closed before the rename, because Windows may refuse to rename an open file and because a
    // late write error must stop the file from getting its final name.
    out.close();
    fs::rename(part, target);
    return done;
}

bool plain_file_name(std::string_view name) {
    // The name comes from the hub and is joined to a local path, so it must stay one plain name.
    // "config.json" passes; "a/b.json", "..", hidden names and those with a drive colon don't.
    return !name.empty() && name.front() != '.' && name.find_first_of("/\\:") == std::string_view::npos;
}

fs::path download_model(std::string_view id, const Progress& progress, const StopEvent* cancel,
                        const std::optional<fs::path>& root, const ModelDownload& how) {
    const Model* m = model(id);
    if (!m) {
        // In single quotes, or double ones when the id itself holds a single quote.
        const bool dq = id.find('\'') != std::string_view::npos && id.find('"') == std::string_view::npos;
        throw NimError("unknown model " + std::string(dq ? "\"" : "'") + std::string(id) + (dq ? "\"" : "'"));
    }
    // An event that nobody sets stands in for a missing one, so the code below needn't test for
    // null.
    StopEvent never;
    const StopEvent& stop = cancel ? *cancel : never;
    const fs::path folder = model_folder(id, root);
    // A sibling of the target, so the final move is a rename within one parent folder and doesn't
    // copy the data.
    fs::path work = folder;
    work += ".download";
    // Leftovers of an interrupted download go first, or their files would be installed with the
    // new ones.
    seam_remove_quietly(work);
    try {
        fs::create_directories(work);
        // A caller can supply the list and the fetch itself; otherwise the hub is asked.
        const auto files = how.list_files ? how.list_files(m->repo) : repo_files(m->repo, how.source);
        if (std::none_of(files.begin(), files.end(), [](const RepoFile& f) { return f.path == "model.bin"; }))
            throw NimError(m->repo + " has no model.bin");
        long long total = 0;
        for (const RepoFile& f : files) total += f.size;
        // At least 1, so that a progress display can divide by it even if the hub gives no sizes.
        if (total <= 0) total = 1;
        long long done = 0;
        for (const RepoFile& f : files) {
            if (!plain_file_name(f.path)) continue;
            const std::string url = how.source.url + "/" + m->repo + "/resolve/main/" + f.path;
            done = how.fetch ? how.fetch(url, work / f.path, done, total, progress, stop)
                             : fetch_file(url, work / f.path, done, total, progress, stop, how.source.ca_file);
        }
        // Written after every file has arrived and before the move, so the folder appears under
        // its real name already complete.
        write_text(work / ".complete", m->id);
        // The old copy goes only now, after the new one is whole, so a failed or cancelled
        // download leaves it in place. If it can't be removed, the rename below is what fails.
        seam_remove_quietly(folder);
        ops().rename(work, folder);
    } catch (...) {
        // Also runs on a cancel. The error is passed on unchanged, as its type decides what the
        // player is told.
        seam_remove_quietly(work);
        throw;
    }
    return folder;
}

// ---- File seam ---------------------------------------------------------------------------

FolderOps default_folder_ops() {
    return FolderOps{
        // a model folder may be a link to the player's own folder: only the link goes
        [](const fs::path& p) { remove_tree(p); },
        [](const fs::path& from, const fs::path& to) { fs::rename(from, to); },
    };
}

void set_folder_ops(std::optional<FolderOps> o) {
    std::lock_guard lock(ops_mutex);
    // None brings back the default operations.
    ops_override = std::move(o);
}

// ---- Graphics card pack ------------------------------------------------------------------

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// "<stem>*.dll" as Windows matches it: without regard to letter case.
bool has_match(const fs::path& folder, std::string_view stem) {
    std::error_code ec;
    // The error code versions are used so a missing or unreadable folder ends the loop and gives
    // false instead of throwing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = lower(it->path().filename().string());
        // The file name was lowered, so the stem must be given in lower case. The length test
        // keeps stem and ending from overlapping: for "cublas64_" the shortest match is 13
        // characters long.
        if (name.size() >= stem.size() + 4 && name.compare(0, stem.size(), stem) == 0 &&
            name.compare(name.size() - 4, 4, ".dll") == 0 && regular(it->path()))
            return true;
    }
    return false;
}

std::optional<fs::file_time_type> marker_time(const fs::path& folder) {
    std::error_code ec;
    const auto t = fs::last_write_time(folder / ".complete", ec);
    if (ec) return std::nullopt;
    return t;
}

bool present(const fs::path& p) {
    std::error_code ec;
    // Doesn't follow links, so a link whose target is gone still counts as there and gets cleared.
    return fs::exists(fs::symlink_status(p, ec));
}

fs::path with_suffix(fs::path p, const char* suffix) {
    p += suffix;
    return p;
}

// Short text for the log, made from the error code where there is one. Refused access gets its own
// kind, so it stands out from other file errors.
std::string error_reason(const std::exception& e) {
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
        const auto ec = se->code();
        const char* kind = (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
                               ? "PermissionError"
                               : "OSError";
        return std::string(kind) + ": " + ec.message();
    }
    return std::string("Error: ") + e.what();
}

// Writes the members under prefix that end in ".dll" into folder.
void unpack_dlls(const fs::path& archive_path, const std::string& prefix, const fs::path& folder) {
    // Freed on every way out, including the exceptions below.
    std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    if (!a) throw NimError("could not read the graphics card pack archive");
    archive_read_support_format_zip(a.get());
    if (open_archive_file(a.get(), archive_path.c_str(), CHUNK) != ARCHIVE_OK)
        throw NimError(std::string("could not read the graphics card pack archive: ") + archive_error_string(a.get()));
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Warnings are let through, since the entry can still be read; only worse results stop the
        // install.
        if (rc < ARCHIVE_WARN)
            throw NimError(std::string("could not read the graphics card pack archive: ") +
                           archive_error_string(a.get()));
        const char* name = archive_entry_pathname(entry);
        // Folders, links and entries without a name are passed over.
        if (!name || archive_entry_filetype(entry) != AE_IFREG) continue;
        const auto base = pack_member_name(name, prefix);
        if (!base) continue;
        // Only the bare file name is used, so all libraries land directly in one folder, which is
        // where has_match looks for them.
        ModelPartFile out(folder / *base);
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int r = archive_read_data_block(a.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN)
                throw NimError(std::string("could not read the graphics card pack archive: ") +
                               archive_error_string(a.get()));
            out.write(block, size);
        }
        out.close();
    }
}

}  // namespace

std::optional<std::string> pack_member_name(std::string_view member, std::string_view prefix) {
    // Compared letter for letter, unlike the ending. With the prefix "nvidia/", the member
    // "nvidia/bin/Foo.DLL" gives "Foo.DLL", while "other/Foo.dll" and "nvidia/readme.txt" give
    // none.
    if (member.substr(0, prefix.size()) != prefix) return std::nullopt;
    if (member.size() < 4) return std::nullopt;
    std::string tail(member.substr(member.size() - 4));
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    if (tail != ".dll") return std::nullopt;
    // Windows takes both slashes as separators.
    const auto cut = member.find_last_of("/\\");
    const std::string base(cut == std::string_view::npos ? member : member.substr(cut + 1));
    // The result is joined to the install folder, so anything that could mean another place there,
    // such as a colon, is refused.
    if (base.empty() || base == "." || base == ".." || base.find(':') != std::string::npos) return std::nullopt;
    return base;
}

WheelChoice choose_wheel(std::string_view body, const std::string& package, const std::string& version) {
    const auto doc = parse_json(body);
    if (!doc || !doc->is_object()) throw NimError("the package index's description of " + package + " is not JSON");
    const auto urls = doc->find("urls");
    if (urls == doc->end() || !urls->is_array())
        throw NimError("the package index's description of " + package + " has no list of downloads");
    for (const Json& e : *urls) {
        if (!e.is_object()) continue;
        // Takes the first Windows wheel that has a digest and an address. One without a digest is
        // skipped, because download_gpu_pack has nothing to compare the file with.
        const std::string filename = json_string(e, "filename");
        if (filename.size() < 4 || filename.compare(filename.size() - 4, 4, ".whl") != 0 ||
            filename.find("win_amd64") == std::string::npos)
            continue;
        const auto digests = e.find("digests");
        if (digests == e.end() || !digests->is_object()) continue;
        const auto sha = digests->find("sha256");
        if (sha == digests->end() || !sha->is_string()) continue;
        const auto url = e.find("url");
        if (url == e.end() || !url->is_string()) continue;
        const auto size = e.find("size");
        return {url->get<std::string>(), size == e.end() ? 0 : entry_size(*size), sha->get<std::string>()};
    }
    throw NimError(package + " " + version + " has no Windows download");
}

WheelChoice wheel_url(const std::string& package, const std::string& version, const HubSource& index) {
    return choose_wheel(fetch_text(index.url + "/" + package + "/" + version + "/json", index.ca_file), package,
                        version);
}

std::string sha256_file(const fs::path& path) {
    std::error_code ec;
    const InFile f(path, ec);
    if (!f.is_open()) throw fs::filesystem_error("could not read", path, ec);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The file is hashed block by block, so a package of any size needs just one block of memory.
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> block(CHUNK);
    std::uint64_t at = 0;
    for (;;) {
        const std::size_t n = f.read_at(at, block.data(), block.size(), ec);
        // Any read error is reported as a general input error with the path, so the caller gets
        // the same kind of exception as for a file that can't be opened.
        if (ec) throw fs::filesystem_error("could not read", path, std::error_code(EIO, std::generic_category()));
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), block.data(), n);
        at += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, in lower case: the byte 175 becomes "af". Digests are compared as plain
        // text, so the expected ones have to be in lower case too.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

bool gpu_pack_installed(const std::optional<fs::path>& folder) {
    // Without a folder this asks gpu_folder, which calls back with a folder for each candidate, so
    // the two don't call each other endlessly.
    const fs::path f = folder ? *folder : gpu_folder();
    // The marker alone isn't enough: a library of each of the two packages has to be there as
    // well.
    return regular(f / ".complete") && has_match(f, "cublas64_") && has_match(f, "cudnn64_");
}

fs::path gpu_folder() {
    const fs::path home = models_home();
    std::optional<fs::path> best;
    std::optional<fs::file_time_type> best_time;
    for (const std::string& name : GPU_FOLDER_NAMES) {
        const fs::path place = home / name;
        if (!gpu_pack_installed(place)) continue;
        const auto t = marker_time(place);
        // The pack with the newest marker wins, and on a tie the earlier name stays. One without a
        // readable time is replaced by one that has it.
        if (!best || (t && (!best_time || *t > *best_time))) {
            best = place;
            best_time = t;
        }
    }
    // With no pack installed the first name is returned, which makes it the target of a first
    // download.
    return best ? *best : home / GPU_FOLDER_NAMES.front();
}

bool use_gpu_pack(const std::optional<fs::path>& folder) {
    const fs::path f = folder ? *folder : gpu_folder();
    // An incomplete pack is never put on the library search path.
    if (!gpu_pack_installed(f)) return false;
    return add_dll_folder(f);
}

bool cuda_usable() {
    try {
        // Anything thrown while counting the cards means that the speech engine can't use one.
        return speech::cuda_device_count() > 0;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> clear_folder(const fs::path& place) {
    // No text back means that the place is free; a text is the reason why it isn't. A place that
    // doesn't exist is free already.
    if (!present(place)) return std::nullopt;
    const FolderOps o = ops();
    std::string reason;
    try {
        o.remove_all(place);
        return std::nullopt;
    } catch (const std::exception& e) {
        reason = error_reason(e);
    }
    // If deleting fails, often because a file is in use, the folder is renamed out of the way. An
    // earlier ".old" has to go first to free that name; if it can't, the rename fails and that is
    // reported.
    const fs::path old = with_suffix(place, ".old");
    try {
        o.remove_all(old);
    } catch (const std::exception&) {
    }
    try {
        o.rename(place, old);
    } catch (const std::exception& e) {
        return reason + "; moving it aside failed too: " + error_reason(e);
    }
    log_line("Old folder " + place.string() + " in use (" + reason + "); moved it to " + old.filename().string());
    return std::nullopt;
}

fs::path install_gpu_folder(const fs::path& work, const fs::path& wanted) {
    // The wanted place comes first. The second one is added only if wanted has one of the pack's
    // own two names: "gpu" is followed by "gpu-2", while a folder of another name has no
    // substitute.
    std::vector<fs::path> places{wanted};
    const std::string name = wanted.filename().string();
    for (const std::string& other : GPU_FOLDER_NAMES)
        if (name == GPU_FOLDER_NAMES[0] || name == GPU_FOLDER_NAMES[1])
            if (other != name) places.push_back(wanted.parent_path() / other);
    std::vector<std::string> notes;
    for (const fs::path& place : places) {
        const auto why = clear_folder(place);
        if (!why) {
            ops().rename(work, place);
            // Written again after the move, so its time is that of this install. gpu_folder goes
            // by it when an old copy still stands beside the new one.
            write_text(place / ".complete", "ok");
            if (place != wanted)
                log_line("Graphics card pack installed in " + place.string() + " (old copy in " + wanted.string() +
                         " is in use)");
            return place;
        }
        log_line("Can't clear " + place.string() + ": " + *why);
        // Collected for each place, so the final error says why none of them could be used.
        notes.push_back(place.string() + ": " + *why);
    }
    std::string joined;
    for (const std::string& n : notes) joined += (joined.empty() ? "" : " | ") + n;
    // A type of its own, which download_problem answers with the advice to restart the PC.
    throw FolderInUse("an old copy of the graphics card pack is in use: " + joined);
}

fs::path download_gpu_pack(const Progress& progress, const StopEvent* cancel, const std::optional<fs::path>& folder,
                           const GpuDownload& how) {
    StopEvent never;
    const StopEvent& stop = cancel ? *cancel : never;
    const fs::path wanted = folder ? *folder : gpu_folder();
    // Beside the wanted folder, so install_gpu_folder can move it into either place by a rename in
    // the same parent.
    const fs::path work = with_suffix(wanted, ".download");
    seam_remove_quietly(work);
    try {
        fs::create_directories(work);
        std::vector<WheelChoice> wheels;
        // All packages are looked up before the first is downloaded. The total is then known from
        // the start, and a missing package fails before a long transfer.
        for (const GpuPackage& p : how.packages) wheels.push_back(wheel_url(p.package, p.version, how.index));
        long long total = 0;
        for (const WheelChoice& w : wheels) total += w.size;
        if (total <= 0) total = 1;
        long long done = 0;
        for (std::size_t i = 0; i < how.packages.size(); ++i) {
            const GpuPackage& p = how.packages[i];
            // Each archive gets its own folder inside the work folder, and it is deleted before
            // the next one to save space and to keep it out of the install.
            const fs::path temp = work / (".pkg-" + std::to_string(i));
            fs::create_directories(temp);
            const fs::path archive = temp / "package.whl";
            done = fetch_file(wheels[i].url, archive, done, total, progress, stop, how.index.ca_file);
            // Checked before unpacking, so nothing from a file with the wrong digest gets into the
            // work folder.
            const std::string digest = sha256_file(archive);
            // The release's own digest, where it sets one, guards against an index that lies.
            if (digest != wheels[i].sha256 || (!p.sha256.empty() && digest != p.sha256))
                throw NimError("a GPU pack download was damaged; try again");
            unpack_dlls(archive, p.prefix, work);
            fs::remove_all(temp);
        }
        write_text(work / ".complete", "ok");
        return install_gpu_folder(work, wanted);
    } catch (...) {
        seam_remove_quietly(work);
        throw;
    }
}

void clear_old_gpu_folders() {
    const fs::path home = models_home();
    std::optional<fs::path> keep;
    // If either place holds a complete pack, the one gpu_folder would choose is kept. With both
    // complete and "gpu-2" newer, "gpu" goes and so do both ".old" folders.
    for (const std::string& name : GPU_FOLDER_NAMES)
        if (gpu_pack_installed(home / name)) keep = gpu_folder();
    for (const std::string& name : GPU_FOLDER_NAMES) {
        const fs::path place = home / name;
        for (const fs::path& p : {place, with_suffix(place, ".old")}) {
            if ((keep && p == *keep) || !present(p)) continue;
            // With no complete pack at all, the two main folders are left alone and only the ones
            // moved aside are removed.
            if (p == place && !keep) continue;
            seam_remove_quietly(p);
            // The delete hides its errors, so the log line waits until the folder is really gone.
            // One still in use is tried again at the next call.
            if (!present(p)) log_line("Removed old graphics card pack folder " + p.string());
        }
    }
}

// ---- PC detection ------------------------------------------------------------------------

std::string run_hidden(const fs::path& program, const std::vector<std::string>& args, double timeout_seconds) {
    const auto run = run_tool(program, args, timeout_seconds);
    if (!run) throw NimError("could not start " + program.string());
    if (run->timed_out) throw NimError(program.filename().string() + " timed out");
    // A program that ran but failed gives an empty text, which reads as no cards. Not starting and
    // running too long are exceptions, and nvidia_gpus catches those.
    return run->exit_code == 0 ? run->output : std::string();
}

fs::path nvidia_smi_path() {
    const fs::path system_copy = system_tool(WinSeams{}, "nvidia-smi");
    std::error_code ec;
    // The system copy is used only if it is there as a full path. The two program folders are
    // returned unchecked; if the tool isn't there either, starting it fails and counts as no
    // cards.
    if (system_copy.is_absolute() && fs::is_regular_file(system_copy, ec)) return system_copy;
    if (auto programs = env_folder("ProgramW6432")) return *programs / "NVIDIA Corporation" / "NVSMI" / "nvidia-smi.exe";
    if (auto programs = env_folder("ProgramFiles")) return *programs / "NVIDIA Corporation" / "NVSMI" / "nvidia-smi.exe";
    return system_copy;
}

namespace {

std::string strip(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    // A text of blanks only becomes empty, which number then rejects.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

// Python's float() of a stripped text: a plain decimal number only here.
std::optional<double> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // Cleared first because strtod sets it on a failure but doesn't reset it. The whole text must
    // be used up, so "8192" is accepted, and "8192 MiB" or "[N/A]" is not.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string plain_number(double v) {
    // Whole values are shown without decimals, 8.0 as "8". The limit keeps the conversion to an
    // integer within its range.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return format_float(v);
}

}  // namespace

std::vector<GpuInfo> parse_nvidia_smi(std::string_view output) {
    std::vector<GpuInfo> out;
    std::size_t at = 0;
    while (at <= output.size()) {
        auto end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(at, end - at);
        // After the last line this lands one past the end, which ends the loop even when there is
        // no final line break.
        at = end + 1;
        // Split at the last comma, so a card's name may contain commas itself. "Card A, 8188"
        // becomes "Card A" with 8.0, because 8188 / 1024 is 7.996 and is rounded to one decimal.
        const auto comma = line.rfind(',');
        if (comma == std::string_view::npos) continue;
        const auto mib = number(strip(line.substr(comma + 1)));
        if (!mib) continue;
        out.push_back({strip(line.substr(0, comma)), round1(*mib / 1024.0)});
    }
    return out;
}

std::vector<GpuInfo> nvidia_gpus(const HiddenRunner& runner, const std::optional<fs::path>& tool) {
    const fs::path exe = tool ? *tool : nvidia_smi_path();
    try {
        const std::vector<std::string> args{"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
        // A given runner takes the place of starting the real tool, with the same arguments and
        // time limit.
        const std::string text = runner ? runner(exe, args, HIDDEN_TIMEOUT_SECONDS) : run_hidden(exe, args);
        return parse_nvidia_smi(text);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<double> total_ram_gb() {
    const auto bytes = physical_memory_bytes();
    if (!bytes) return std::nullopt;
    // Divides by 1024 three times over: 17000000000 bytes give 15.8.
    return round1(static_cast<double>(*bytes) / 1073741824.0);
}

PcInfo this_pc(const std::optional<std::vector<GpuInfo>>& gpus) {
    // A card the speech engine cannot use counts as none: nothing then suits it or offers its pack.
    const std::vector<GpuInfo> cards = gpus ? *gpus : cuda_usable() ? nvidia_gpus() : std::vector<GpuInfo>{};
    PcInfo pc;
    const GpuInfo* best = nullptr;
    for (const GpuInfo& g : cards)
        if (!best || g.vram_gb > best->vram_gb) best = &g;
    if (best) {
        pc.gpu = best->name;
        pc.vram_gb = best->vram_gb;
    }
    const unsigned threads = std::thread::hardware_concurrency();
    // The system may answer 0 when it can't tell, and then 1 is assumed.
    pc.cores = threads > 0 ? static_cast<int>(threads) : 1;
    pc.ram_gb = total_ram_gb();
    return pc;
}

std::string recommended_model(const PcInfo& pc) {
    // The memory was rounded to one decimal before, so a card that reports 10200 MiB counts as
    // 10.0 and gets the largest model.
    if (pc.vram_gb >= 10) return "large-v3";
    // A card whose memory is unknown but whose name is there still gets the middle model.
    if ((pc.gpu && !pc.gpu->empty()) || pc.vram_gb > 0) return "small.en";
    return "base.en";
}

std::string starting_model(const PcInfo& pc, const std::optional<fs::path>& root) {
    const std::string id = recommended_model(pc);
    // Starts with a suitable model only if it is already downloaded, so a first start doesn't
    // depend on a download.
    return is_installed(id, root) ? id : FAST_MODEL;
}

std::string describe_pc(const PcInfo& pc) {
    std::string out = pc.gpu ? *pc.gpu + " (" + plain_number(pc.vram_gb) + " GB)" : "no NVIDIA graphics card";
    out += ", " + std::to_string(pc.cores) + " processor threads";
    if (pc.ram_gb && *pc.ram_gb != 0) out += ", " + plain_number(*pc.ram_gb) + " GB memory";
    return out;
}

std::string download_problem(const std::exception& error) {
    // The order of the tests matters: the most specific type comes first, then the text, then the
    // general types.
    if (dynamic_cast<const FolderInUse*>(&error)) return PLAIN_PROBLEMS[0];
    std::string text = error.what();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    // Relies on the wording of the exception in download_gpu_pack; without this word there, the
    // player would get the general sentence.
    if (text.find("damaged") != std::string::npos) return PLAIN_PROBLEMS[1];
    if (dynamic_cast<const NetworkError*>(&error)) return PLAIN_PROBLEMS[2];
    if (const auto* se = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_code ec = se->code();
#ifdef _WIN32
        // Raw system codes are compared besides the portable conditions below, since a library
        // need not map each of them to such a condition.
        if (ec.category() == std::system_category() && (ec.value() == 39 || ec.value() == 112)) return PLAIN_PROBLEMS[3];
        if (ec.category() == std::system_category() && ec.value() == 5) return PLAIN_PROBLEMS[4];
#endif
        if (ec == std::errc::no_space_on_device) return PLAIN_PROBLEMS[3];
        if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return PLAIN_PROBLEMS[4];
    }
    // Everything not recognised above ends here, so the player never sees the raw error text.
    return PLAIN_PROBLEMS[5];
}

}  // namespace nim
