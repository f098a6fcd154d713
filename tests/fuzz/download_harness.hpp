#pragma once
// The download lists the PC app reads from outside: the model hub's file list, the package
// index's description, archive member names and nvidia-smi's output. The first byte picks
// which; a broken rule traps.
#include "pc_models.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nim::fuzz {

inline void download_lists(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0:
        try {
            for (const RepoFile& f : parse_repo_files(rest))
                if (f.size < 0) __builtin_trap();
        } catch (const NimError&) {
        }
        break;
    case 1:
        try {
            const WheelChoice w = choose_wheel(rest, "p", "1");
            if (w.size < 0) __builtin_trap();
        } catch (const NimError&) {
        }
        break;
    case 2:
        if (const auto name = pack_member_name(rest, "nvidia/")) {
            if (name->empty() || *name == "." || *name == ".." || name->find_first_of("/\\:") != std::string::npos)
                __builtin_trap();
        }
        break;
    default:
        for (const GpuInfo& g : parse_nvidia_smi(rest))
            if (g.name.find('\n') != std::string::npos) __builtin_trap();
        break;
    }
}

}  // namespace nim::fuzz
