// The key protection of this machine's stand-in: a per-user key file.
#include "test_support.hpp"
#include "win_crypt.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(ProtectStandin, KeyFileIsPrivateAndBlobsAreTamperProof) {
    nim::test::TempDir home;
    const auto key_file = home / "keys" / "protect.key";
    const std::string blob = nim::protect_with_key_file(key_file, "secret");
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(nim::unprotect_with_key_file(key_file, blob), "secret");
    for (std::size_t i = 0; i < blob.size(); ++i) {
        std::string bad = blob;
        bad[i] ^= 1;
        EXPECT_THROW(nim::unprotect_with_key_file(key_file, bad), std::system_error) << i;
    }
    // Another user's key (another key file) cannot open it.
    EXPECT_THROW(nim::unprotect_with_key_file(home / "other.key", blob), std::system_error);
    // A key file others can read is refused.
    ::chmod(key_file.c_str(), 0644);
    EXPECT_THROW(nim::protect_with_key_file(key_file, "x"), std::system_error);
}
