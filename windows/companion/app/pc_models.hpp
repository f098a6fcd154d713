#pragma once
// The speech models (their table, folders, installed check and download from the model
// hub), the graphics card pack (NVIDIA's runtime libraries from the package index) and the
// PC detection that suggests a model and words a failed download for the player.
#include "nim_errors.hpp"
#include "nim_thread.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nim {

namespace fs = std::filesystem;

// ---- Speech models ----------------------------------------------------------------------

struct Model {
    std::string id;
    std::string label;
    std::string good_for;
    std::string repo;  // publisher/name on the model hub
    double size_gb;
    bool needs_gpu;
};

// Set by the build (windows/companion/app/CMakeLists.txt).
extern const std::string HUB_URL;
extern const std::string PACKAGE_INDEX_URL;

extern const std::vector<Model> MODELS;
extern const std::vector<std::string> MODEL_IDS;
inline constexpr const char* DEFAULT_MODEL = "base.en";
inline constexpr const char* FAST_MODEL = "base.en";
extern const std::vector<std::string> SKIP_FILES;
inline constexpr std::size_t CHUNK = 1048576;
inline constexpr double MODEL_TIMEOUT_SECONDS = 30.0;

// A cancelled download.
class Cancelled : public NimError {
public:
    Cancelled() : NimError("cancelled") {}
};

// The request failed: address, connection, time-out, TLS or an HTTP error status.
class NetworkError : public NimError {
public:
    using NimError::NimError;
};

// Where the downloads go and whom they trust (tests: a local server and its certificate).
struct HubSource {
    std::string url = HUB_URL;
    std::string ca_file;
};

// The configured hub and package index. A development build (never the packaged one) lets
// a test point them at a local server that it trusts through the environment: the
// addresses NIMBREL_TEST_HUB_URL and NIMBREL_TEST_PACKAGE_INDEX_URL (https only) and the
// certificate file NIMBREL_TEST_CA_FILE.
HubSource hub_source();
HubSource package_index_source();

const Model* model(std::string_view id);
fs::path data_folder();
fs::path models_home();
fs::path models_folder();
fs::path model_folder(std::string_view id, const std::optional<fs::path>& root = std::nullopt);
bool is_installed(std::string_view id, const std::optional<fs::path>& root = std::nullopt);
std::vector<std::string> installed_models(const std::optional<fs::path>& root = std::nullopt);
void remove_model(std::string_view id, const std::optional<fs::path>& root = std::nullopt);

using Progress = std::function<void(long long done, long long total)>;

struct RepoFile {
    std::string path;
    long long size = 0;
};

// The hub's file list of a repository, from its JSON text; throws NimError when it is not
// a JSON array.
std::vector<RepoFile> parse_repo_files(std::string_view body);
std::vector<RepoFile> repo_files(const std::string& repo, const HubSource& source = hub_source());

// A streamed GET with the app's User-Agent and time-outs; redirects go to https only.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual std::string read(std::size_t max) = 0;  // "" at the end; throws NetworkError
};
std::unique_ptr<ByteStream> open_url(const std::string& url, const std::string& ca_file = {});

// Streams url into target through "<target>.part"; answers done_before plus its bytes.
long long fetch_file(const std::string& url, const fs::path& target, long long done_before, long long total,
                     const Progress& progress, const StopEvent& cancel, const std::string& ca_file = {});

struct ModelDownload {
    HubSource source = hub_source();
    std::function<std::vector<RepoFile>(const std::string& repo)> list_files;  // default: repo_files
    std::function<long long(const std::string& url, const fs::path& target, long long done_before, long long total,
                            const Progress&, const StopEvent&)>
        fetch;  // default: fetch_file
};

fs::path download_model(std::string_view id, const Progress& progress, const StopEvent* cancel = nullptr,
                        const std::optional<fs::path>& root = std::nullopt, const ModelDownload& how = {});

// A plain file name of the hub's list: no folder part, no drive or stream, no leading dot.
bool plain_file_name(std::string_view name);

// ---- File seam ---------------------------------------------------------------------------

// Removal and renames of the model and pack folders go through here, so a test can make a
// folder behave as held open by another program (or the disk full) for one path.
struct FolderOps {
    std::function<void(const fs::path&)> remove_all;                   // throws filesystem_error
    std::function<void(const fs::path& from, const fs::path& to)> rename;  // throws filesystem_error
};
FolderOps default_folder_ops();
void set_folder_ops(std::optional<FolderOps> ops);  // nullopt: the real calls

// ---- Graphics card pack ------------------------------------------------------------------

struct GpuPackage {
    std::string package;
    std::string version;
    std::string prefix;
    std::string sha256;  // the release's expected digest of the Windows archive; "" when unset
};
extern const std::vector<GpuPackage> GPU_PACKAGES;
extern const std::vector<std::string> GPU_FOLDER_NAMES;

// No pack folder place could be freed.
class FolderInUse : public std::system_error {
public:
    explicit FolderInUse(const std::string& text)
        : std::system_error(std::make_error_code(std::errc::device_or_resource_busy)), text_(text) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

struct WheelChoice {
    std::string url;
    long long size = 0;
    std::string sha256;
};
// The first 64-bit Windows archive with a digest in the index's description.
WheelChoice choose_wheel(std::string_view body, const std::string& package, const std::string& version);
WheelChoice wheel_url(const std::string& package, const std::string& version, const HubSource& index);

// The base name an archive member is written under, or nullopt when it is not taken.
std::optional<std::string> pack_member_name(std::string_view member, std::string_view prefix);

std::string sha256_file(const fs::path& path);
fs::path gpu_folder();
bool gpu_pack_installed(const std::optional<fs::path>& folder = std::nullopt);
bool use_gpu_pack(const std::optional<fs::path>& folder = std::nullopt);
bool cuda_usable();

struct GpuDownload {
    HubSource index = package_index_source();
    std::vector<GpuPackage> packages = GPU_PACKAGES;
};
fs::path download_gpu_pack(const Progress& progress, const StopEvent* cancel = nullptr,
                           const std::optional<fs::path>& folder = std::nullopt, const GpuDownload& how = {});
fs::path install_gpu_folder(const fs::path& work, const fs::path& wanted);
std::optional<std::string> clear_folder(const fs::path& place);  // nullopt: free; else why not
void clear_old_gpu_folders();

// ---- PC detection ------------------------------------------------------------------------

struct GpuInfo {
    std::string name;
    double vram_gb = 0.0;
};

struct PcInfo {
    std::optional<std::string> gpu;
    double vram_gb = 0.0;
    int cores = 1;
    std::optional<double> ram_gb;
};

extern const std::vector<std::string> PLAIN_PROBLEMS;
inline constexpr double HIDDEN_TIMEOUT_SECONDS = 5.0;

// The program's standard output when it exits with 0, else "". Throws NimError when it
// can't be started or runs past the time-out (it is then ended).
std::string run_hidden(const fs::path& program, const std::vector<std::string>& args,
                       double timeout_seconds = HIDDEN_TIMEOUT_SECONDS);
using HiddenRunner = std::function<std::string(const fs::path&, const std::vector<std::string>&, double)>;

// nvidia-smi by its full path: the driver's copy in the system folder, else NVIDIA's own
// folder; never looked up through PATH.
fs::path nvidia_smi_path();
std::vector<GpuInfo> parse_nvidia_smi(std::string_view output);
std::vector<GpuInfo> nvidia_gpus(const HiddenRunner& runner = {}, const std::optional<fs::path>& tool = std::nullopt);
std::optional<double> total_ram_gb();
// Without cards given, the detected ones, but none while the speech engine can use no card
// (cuda_usable): this build's speech runs on the processor only.
PcInfo this_pc(const std::optional<std::vector<GpuInfo>>& gpus = std::nullopt);
std::string recommended_model(const PcInfo& pc);
std::string starting_model(const PcInfo& pc, const std::optional<fs::path>& root = std::nullopt);
std::string describe_pc(const PcInfo& pc);
std::string download_problem(const std::exception& error);

}  // namespace nim
