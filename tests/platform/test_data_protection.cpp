/*
 * Checks that ProtectData and UnprotectData give back the same text, and that a foreign key,
 * changed text or an unusable key file makes them fail. The fixture points CORVANE_KEY_DIR at a
 * temporary folder, and changing that variable between calls plays another user. ProtectData makes
 * the key file when there is none, so a folder has a key only after a first call.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

class DataProtectionTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("CORVANE_KEY_DIR", keys.sub("k1").c_str(), 1); }
    void TearDown() override { unsetenv("CORVANE_KEY_DIR"); }
    corvane_test::TempDir keys{"dp"};
};

TEST_F(DataProtectionTest, RoundTripWithAPrivateRandomKey) {
    // Control, non-UTF-8 and multibyte characters are mixed in, because the text must come back
    // byte for byte.
    const std::string secret = "eyJhbGciOi.token+/=\x01\xff 中文";
    std::string sealed, again, opened;
    ASSERT_TRUE(platform::ProtectData(secret, &sealed));
    ASSERT_TRUE(platform::ProtectData(secret, &again));
    EXPECT_NE(sealed, again);  // fresh nonce each time
    EXPECT_EQ(std::string::npos, sealed.find("eyJhbGciOi"));
    EXPECT_TRUE(platform::IsProtectedText(sealed));
    ASSERT_TRUE(platform::UnprotectData(sealed, &opened));
    EXPECT_EQ(secret, opened);

    struct stat st;
    ASSERT_EQ(0, stat(platform::UserKeyPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(32, st.st_size);

    std::string empty;
    ASSERT_TRUE(platform::ProtectData("", &empty));
    ASSERT_TRUE(platform::UnprotectData(empty, &opened));
    EXPECT_EQ("", opened);
}

TEST_F(DataProtectionTest, AnotherUsersKeyOrDamageCannotOpen) {
    std::string sealed, opened;
    ASSERT_TRUE(platform::ProtectData("secret", &sealed));
    setenv("CORVANE_KEY_DIR", keys.sub("k2").c_str(), 1);
    std::string other;
    ASSERT_TRUE(platform::ProtectData("x", &other));  // makes the second key
    EXPECT_FALSE(platform::UnprotectData(sealed, &opened));
    // Back to the right key, or the next failure would prove nothing about the damage.
    setenv("CORVANE_KEY_DIR", keys.sub("k1").c_str(), 1);
    std::string damaged = sealed;
    // A character inside the Base64 text (the last ones may carry only padding bits).
    const std::size_t at = std::string(platform::kProtectedPrefix).size() + 8;
    // Picks a letter that surely differs from the present one.
    damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(platform::UnprotectData(damaged, &opened));
    EXPECT_TRUE(platform::UnprotectData(sealed, &opened));
}

TEST_F(DataProtectionTest, PlainBase64IsNotTakenForAProtectedText) {
    std::string opened;
    for (const char* plain : {"", "dG9rZW4=", "abc+/def==", "$dp1", "dp1$abc"}) {
        EXPECT_FALSE(platform::IsProtectedText(plain)) << plain;
        EXPECT_FALSE(platform::UnprotectData(plain, &opened)) << plain;
    }
    // Right prefix, but "!" is not a Base64 character.
    EXPECT_FALSE(platform::UnprotectData(std::string(platform::kProtectedPrefix) + "!!!!", &opened));
}

// Five bytes are no 32-byte key. A new key in its place would make everything sealed with the old
// one unreadable.
TEST_F(DataProtectionTest, UnusableKeyFileIsNeverReplaced) {
    corvane_test::WriteFile(platform::UserKeyPath(), "short");
    std::string sealed;
    EXPECT_FALSE(platform::ProtectData("secret", &sealed));
    EXPECT_EQ("short", corvane_test::ReadFile(platform::UserKeyPath()));
}

}  // namespace
