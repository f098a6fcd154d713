#pragma once
// Pairing-key protection for the current user (DPAPI on Windows). Handed to Settings as
// its protect and unprotect hooks.
#include <filesystem>
#include <string>
#include <string_view>

namespace nim {

inline constexpr const char* PROTECT_DESCRIPTION = "Nimbrel pairing key";

// Throw std::system_error "CryptProtectData failed" / "CryptUnprotectData failed".
std::string protect(std::string_view bytes);
std::string unprotect(std::string_view blob);

// The stand-in's key file: per user, mode 0600; made on first use.
std::filesystem::path protection_key_file();
std::string protect_with_key_file(const std::filesystem::path& key_file, std::string_view bytes);
std::string unprotect_with_key_file(const std::filesystem::path& key_file, std::string_view blob);

}  // namespace nim
