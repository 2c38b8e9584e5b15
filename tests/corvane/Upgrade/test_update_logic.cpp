// The updater's decisions without the network: versions, the check address, signatures and the
// unpacking of a package into its staging folder.
#include <gtest/gtest.h>

#include <minizip/zip.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/StrHelper.h"
#include "corvane/Upgrade/UpdateSignature.h"
#include "corvane/Upgrade/Updator.h"
#include "tests/support/temp_dir.h"

namespace {

using corvane_test::ReadFile;
using corvane_test::TempDir;
using corvane_test::WriteFile;

// Pieces compare as numbers, so 1.10.0 is above 1.9.9 and 0010 equals 10. A missing piece counts
// as zero, which makes 2.0 equal to 2.0.0. Letters compare without regard to case, and a letter
// suffix ranks above none.
TEST(UpdateVersions, ComparesPieceByPiece) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.0.0", "1.0.0", 0},   {"1.0.0", "1.0.1", -1}, {"1.10.0", "1.9.9", 1}, {"2.0", "2.0.0", 0},
        {"2.0.1", "2.0", 1},     {"1.0.0B", "1.0.0b", 0}, {"0010.1", "10.1", 0}, {"9.0.0", "10.0.0", -1},
        {"1.0.0", "1.0.0a", -1},
    };
    for (const Case& c : cases) {
        const int r = CRenovo::CompareVersions(c.a, c.b);
        // Reduces the result to -1, 0 or 1, because only its sign is of interest, not its size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign. A comparison that fails this could offer an
        // update in both directions.
        const int back = CRenovo::CompareVersions(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

// Values are encoded byte by byte from UTF-8, so 张 becomes %E5%BC%A0 and a space becomes %20. An
// unescaped & would begin a new parameter, and an unescaped # would cut off the rest of the query
// as a fragment.
TEST(UpdateCheckUrl, ValuesArePercentEncoded) {
    EXPECT_EQ(CRenovo::BuildCheckUrl("http://u/check", "1.0.0", "张 三&x=1", "7", "corvo#frag?a=/b"),
              "http://u/check?Version=1.0.0&UserName=%E5%BC%A0%20%E4%B8%89%26x%3D1&domainId=7"
              "&domainName=corvo%23frag%3Fa%3D%2Fb");
}

// Holds the public half as 64 lower-case hex digits, the form Verify takes. The private key is
// shared between copies and freed with the last of them.
struct KeyPair {
    std::string public_hex;
    std::shared_ptr<EVP_PKEY> key;
};

KeyPair MakeKey() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    // With raw still null, OpenSSL allocates the key itself and hands it to the caller, who has to
    // free it.
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    KeyPair pair;
    // The deleter must be given here: EVP_PKEY is an incomplete type that plain delete cannot
    // free.
    pair.key.reset(raw, EVP_PKEY_free);
    // A raw Ed25519 public key is exactly 32 bytes. len goes in as the room available and comes
    // back as the size written.
    unsigned char pub[32];
    size_t len = sizeof pub;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(raw, pub, &len), 1);
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : pub) {
        // High half first, so the byte 0xA7 becomes "a7".
        pair.public_hex.push_back(kHex[c >> 4]);
        pair.public_hex.push_back(kHex[c & 15]);
    }
    return pair;
}

std::string Sign(const KeyPair& pair, const std::string& data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL refuses a
    // separate digest for it. For the same reason the data is signed in a single call and not in
    // pieces.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pair.key.get()), 1);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    return std::string(reinterpret_cast<char*>(sig), len);
}

TEST(UpdateSignature, OnlyTheSignedBytesUnderTheRightKeyPass) {
    const KeyPair key = MakeKey(), other = MakeKey();
    const std::string data = "#!/bin/sh\necho setup\n";
    const std::string sig = Sign(key, data);
    EXPECT_TRUE(update_signature::Verify(data, sig, key.public_hex));
    EXPECT_FALSE(update_signature::Verify(data + " ", sig, key.public_hex));
    EXPECT_FALSE(update_signature::Verify(data, sig, other.public_hex));
    std::string flipped = sig;
    // A single changed bit must be enough to refuse the signature.
    flipped[10] ^= 1;
    EXPECT_FALSE(update_signature::Verify(data, flipped, key.public_hex));
    // 63 bytes instead of 64: a wrong length has to be refused too.
    EXPECT_FALSE(update_signature::Verify(data, sig.substr(1), key.public_hex));
    // The key keeps its 64 characters but begins with two that are not hex digits, so it is the
    // decoding that must fail, not a length check.
    EXPECT_FALSE(update_signature::Verify(data, sig, "zz" + key.public_hex.substr(2)));

    TempDir dir("upd_sig");
    const std::string installer = dir.sub("setup.sh");
    WriteFile(installer, data);
    std::string error;
    EXPECT_FALSE(update_signature::VerifyInstaller(installer, key.public_hex, &error));
    EXPECT_EQ(error, "installer not signed");
    // The signature lies beside the installer as raw bytes, under the installer's name with ".sig"
    // added.
    WriteFile(installer + ".sig", sig);
    EXPECT_TRUE(update_signature::VerifyInstaller(installer, key.public_hex, &error)) << error;
}

// Entry names go into the archive exactly as given, including "../" and absolute paths, which lets
// the tests build packages that try to leave the folder. The path is returned so that the call can
// be used inline.
std::string MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    zipFile zf = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zf, nullptr);
    for (const auto& e : entries) {
        EXPECT_EQ(zipOpenNewFileInZip(zf, e.first.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        zipWriteInFileInZip(zf, e.second.data(), static_cast<unsigned>(e.second.size()));
        zipCloseFileInZip(zf);
    }
    // Writes the central directory; without it the file is not a readable zip.
    zipClose(zf, nullptr);
    return path;
}

TEST(UpdateUnzip, EntriesStayInTheStagingFolder) {
    TempDir dir("upd_unzip");
    // The slash at the end is needed, because file names are appended to this string directly.
    const std::string staging = dir.sub("stage/");
    ::mkdir(staging.c_str(), 0700);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        int code;
    } cases[] = {
        {"one", {{"index.ini", "[Install]\n"}}, 0},
        {"two", {{"setup.sh", "x"}, {"setup.sh.sig", "y"}}, 0},
        {"three", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, 10},
        {"dotdot", {{"../escape.sh", "x"}, {"setup.sh", "y"}}, 10},
        {"absolute", {{"/tmp/abs_escape.sh", "x"}}, 10},
        {"subfolder", {{"sub/setup.sh", "x"}}, 10},
        {"backslash", {{"..\\escape2.sh", "x"}}, 10},
    };
    // All rows unpack into the same folder, so files from earlier rows are still there for later
    // ones.
    for (const Case& c : cases) {
        const std::string zip = MakeZip(dir.sub(std::string(c.name) + ".zip"), c.entries);
        EXPECT_EQ(CRenovo::UnzipPackage(FromUtf8(staging), FromUtf8(zip)), c.code) << c.name;
    }
    // Seen from the staging folder, "../escape.sh" would land here, directly in the temporary
    // folder.
    EXPECT_EQ(::access(dir.sub("escape.sh").c_str(), F_OK), -1);
    EXPECT_EQ(::access(dir.sub("escape2.sh").c_str(), F_OK), -1);
    EXPECT_EQ(::access("/tmp/abs_escape.sh", F_OK), -1);
    // The "two" row wrote "x". The later "dotdot" package holds a harmless setup.sh with "y"
    // behind its bad entry, so "x" shows that a refused package did not replace the file.
    EXPECT_EQ(ReadFile(staging + "setup.sh"), "x");

    // A link planted at an entry's name is not followed.
    const std::string outside = dir.sub("outside.txt");
    WriteFile(outside, "keep");
    ::unlink((staging + "setup.sh").c_str());
    // symlink fails on a name that exists, hence the unlink before it.
    ASSERT_EQ(::symlink(outside.c_str(), (staging + "setup.sh").c_str()), 0);
    const std::string zip = MakeZip(dir.sub("link.zip"), {{"setup.sh", "evil"}});
    EXPECT_EQ(CRenovo::UnzipPackage(FromUtf8(staging), FromUtf8(zip)), 10);
    // Writing through the link would have left "evil" in this file.
    EXPECT_EQ(ReadFile(outside), "keep");
}

}  // namespace
