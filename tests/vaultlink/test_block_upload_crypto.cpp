// Block-file encryption, the transfer key and the checks on block descriptions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <json/value.h>

#include "common/StrHelper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wide_text.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/ZQ_UPDOWN/BlockCache.h"
#include "vaultlink/ZQ_UPDOWN/BlockCipherParams.h"
#include "vaultlink/ZQ_UPDOWN/BlockCrypto.h"

namespace {

using corvane_test::ReadFile;
using corvane_test::TempDir;
using corvane_test::WriteFile;
using namespace KAesFileZQ3;

using corvane_test::W;

// Shared with tests/service/test_block_upload.py: the stand-in derives the same key.
const char kVectorClientKey[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";
const char kVectorDerived[] = "b83179b6b6dXQ5c9dfd0#754d7d1cdH9";
// At 32 characters this is the shortest transfer key accepted. Padding adds a full AES block to
// it, so its encryption is 48 bytes, or 96 hex digits.
const char kVectorTransferKey[] = "0123456789abcdefghijABCDEFGHIJ#@";
// The stand-in's encryption of kVectorTransferKey under kVectorDerived.
const char kVectorServerKey[] =
    "b432285c5b7ee24c577170a333c8b2faf9836fc837a2fd0beabe2c07fe099ed03afd24ee18145be13043e7d5a89b7c0d";

// Each call builds a new record, so a test can change its copy without touching the others. The
// derived key depends on the four numbers as well as on clientKey, so altering any of them here
// invalidates kVectorDerived and kVectorServerKey.
UsrEncryptKeyInfo_t VectorRecord() {
    UsrEncryptKeyInfo_t info;
    info.clientKey = kVectorClientKey;
    info.clientTime = 1700000000;
    info.xid = 6000000001ULL;
    info.domainId = 1;
    info.userId = 6000000001ULL;
    info.serverKey = kVectorServerKey;
    return info;
}

// The service's side: the transfer key encrypted under the record's derived key, as hex.
std::string ServerKeyFor(const UsrEncryptKeyInfo_t& info, const std::string& transfer_key) {
    // The derived key is passed twice, as the AES key and as the initialisation vector, of which
    // CBC uses 16 bytes. The shared vector test shows that this gives the same hex as the service,
    // which lets other tests build server keys with this helper.
    const std::string derived = derive_key_from_key_info(info);
    std::string cipher;
    EXPECT_TRUE(aes256cbc_encrypt_buffer(reinterpret_cast<const unsigned char*>(derived.data()),
                                         reinterpret_cast<const unsigned char*>(derived.data()),
                                         reinterpret_cast<const unsigned char*>(transfer_key.data()),
                                         transfer_key.size(), cipher));
    return BytesToHexStringA(cipher.data(), cipher.size());
}

TEST(BlockCrypto, SharedVectorWithTheService) {
    UsrEncryptKeyInfo_t info = VectorRecord();
    EXPECT_EQ(derive_key_from_key_info(info), kVectorDerived);
    std::string key, key16;
    ASSERT_TRUE(get_transfer_key(info, key, key16));
    EXPECT_EQ(key, kVectorTransferKey);
    // key16 is the first half of the 32-character key, here "0123456789abcdef".
    EXPECT_EQ(key16, std::string(kVectorTransferKey, 16));
    // The same vector is run in the other direction to check the helper itself.
    EXPECT_EQ(ServerKeyFor(info, kVectorTransferKey), kVectorServerKey);
}

TEST(BlockCrypto, DerivationDependsOnEveryNumberAndItsPlace) {
    const UsrEncryptKeyInfo_t base = VectorRecord();
    const std::string key = derive_key_from_key_info(base);
    // The length is settled first, so the differences below are between complete keys.
    ASSERT_EQ(key.size(), 32u);
    UsrEncryptKeyInfo_t changed[5] = {base, base, base, base, base};
    changed[0].clientTime += 1;
    changed[1].xid += 1;
    changed[2].domainId += 1;
    changed[3].userId += 1;
    // Here clientTime becomes 1 and domainId 1700000000. A derivation that merely summed the
    // numbers would pass the four cases above and fail this one.
    std::swap(changed[4].clientTime, changed[4].domainId);  // same numbers, other places
    for (const auto& c : changed) EXPECT_NE(derive_key_from_key_info(c), key);
    // The buffer holds 32 characters and the terminating null that strlen and EXPECT_STRNE rely
    // on.
    char mixed[33];
    const std::string d1 = sha1_hex_of_text("a"), d2 = sha1_hex_of_text("b");
    mix_key_digests(d1.c_str(), d2.c_str(), mixed);
    char swapped[33];
    // Swapping the digests must change the result, so callers have to keep their order.
    mix_key_digests(d2.c_str(), d1.c_str(), swapped);
    EXPECT_EQ(std::strlen(mixed), 32u);
    EXPECT_STRNE(mixed, swapped);
}

TEST(BlockCrypto, ClientKeysComeFromTheAlphabet) {
    const std::string a = GenRandomClientKey(), b = GenRandomClientKey();
    ASSERT_EQ(a.size(), 32u);
    // Two calls in a row must differ, which a fixed or constantly reseeded generator would fail.
    EXPECT_NE(a, b);
    for (char c : a) EXPECT_NE(std::strchr(params::kClientKeyAlphabet, c), nullptr) << c;
}

TEST(BlockCrypto, TransferKeysShorterThan32BytesAreRefused) {
    UsrEncryptKeyInfo_t info = VectorRecord();
    std::string key, key16;
    for (const std::string& transfer : {std::string("0123456789abcdef"), std::string(31, 'k'), std::string()}) {
        // For the empty case the server key itself is empty, as in a record that has none, rather
        // than the encryption of an empty text. The lengths 16 and 31 are properly encrypted and
        // are refused only after decryption.
        info.serverKey = transfer.empty() ? std::string() : ServerKeyFor(info, transfer);
        EXPECT_FALSE(get_transfer_key(info, key, key16)) << transfer.size();
    }
    // Only the first two digits are replaced, so the text keeps its length of 96 and fails on its
    // characters alone.
    info.serverKey = "zz" + std::string(kVectorServerKey).substr(2);  // not hex
    EXPECT_FALSE(get_transfer_key(info, key, key16));
    // 32 is a minimum and not a fixed length: a 40-character key comes back whole.
    info.serverKey = ServerKeyFor(info, std::string(40, 'q'));
    ASSERT_TRUE(get_transfer_key(info, key, key16));
    EXPECT_EQ(key, std::string(40, 'q'));
}

TEST(BlockCrypto, BlockFilesEncryptToPaddedSizesAndBack) {
    TempDir dir("crypt");
    const UsrEncryptKeyInfo_t info = VectorRecord();
    struct Case {
        std::size_t plain;
        std::uint64_t stored;
    } cases[] = {{0, 16}, {1, 16}, {4194303, 4194304}, {4194304, 4194320}};
    // Padding always adds 1 to 16 bytes, so the stored size is (plain / 16 + 1) * 16. 4194303
    // bytes need one more and become 4194304, while 4194304 is already a multiple of 16 and grows
    // by a whole AES block to 4194320.
    for (const Case& c : cases) {
        std::string data(c.plain, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
        WriteFile(dir.sub("plain"), data);
        ASSERT_TRUE(encrypt_block_file(W(dir.sub("plain")), W(dir.sub("one.aesup")), info));
        ASSERT_TRUE(encrypt_block_file(W(dir.sub("plain")), W(dir.sub("two.aesup")), info));
        std::uint64_t size = 0;
        FileHelper::getFileSize(W(dir.sub("one.aesup")), size);
        EXPECT_EQ(size, c.stored) << c.plain;
        // Encrypting the same bytes with the same record must give the same file. The range test
        // below depends on this when it compares two separate encryptions.
        EXPECT_EQ(ReadFile(dir.sub("one.aesup")), ReadFile(dir.sub("two.aesup")));
        ASSERT_TRUE(decrypt_block_file(W(dir.sub("one.aesup")), W(dir.sub("back.aesdown")), info));
        EXPECT_EQ(ReadFile(dir.sub("back.aesdown")), data);
    }
}

// A range of a source encrypted in pieces is the encryption of that range cut out, and the
// pieces handed out are the bytes written.
TEST(BlockCrypto, RangesEncryptLikeTheirCutOutBlocks) {
    TempDir dir("cryptrange");
    const UsrEncryptKeyInfo_t info = VectorRecord();
    // The source is 197385 bytes long, with an uneven tail after three stretches of 65536.
    std::string data(3 * 65536 + 777, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 5);
    WriteFile(dir.sub("source"), data);
    struct Case {
        std::uint64_t offset;
        std::uint64_t size;
    } cases[] = {{0, 0}, {0, 1}, {100, 65536}, {65536, 2 * 65536 + 777}, {5, data.size() - 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        WriteFile(dir.sub("cut"), data.substr(c.offset, c.size));
        // The range cut out as a file of its own gives the expected bytes. Padding belongs to the
        // range and not to the source, so even the empty range gives 16 bytes.
        ASSERT_TRUE(encrypt_block_file(W(dir.sub("cut")), W(dir.sub("whole.aesup")), info));
        std::FILE* source = std::fopen(dir.sub("source").c_str(), "rb");
        ASSERT_NE(source, nullptr);
        // encrypt_block_range takes a size but no offset and reads from the current position, so
        // the caller has to seek first.
        ASSERT_EQ(std::fseek(source, static_cast<long>(c.offset), SEEK_SET), 0);
        std::string seen;
        EXPECT_TRUE(encrypt_block_range(source, c.size, W(dir.sub("range.aesup")), info,
                                        [&](const unsigned char* p, std::size_t n) {
                                            seen.append(reinterpret_cast<const char*>(p), n);
                                        }));
        // The source stays the caller's to close, after success and after failure alike.
        std::fclose(source);
        EXPECT_TRUE(ReadFile(dir.sub("range.aesup")) == ReadFile(dir.sub("whole.aesup")));
        EXPECT_TRUE(seen == ReadFile(dir.sub("whole.aesup")));
    }
    // A source shorter than the range leaves no block file.
    std::FILE* source = std::fopen(dir.sub("source").c_str(), "rb");
    ASSERT_NE(source, nullptr);
    // The range asks for one byte more than the source has, so the shortage shows only at the very
    // end of reading, when output may already have been written. The empty CipherSink stands for a
    // caller that does not want the pieces.
    EXPECT_FALSE(encrypt_block_range(source, data.size() + 1, W(dir.sub("short.aesup")), info, CipherSink()));
    std::fclose(source);
    EXPECT_FALSE(FileHelper::exists(W(dir.sub("short.aesup"))));
}

TEST(BlockCrypto, FailuresLeaveNoDestination) {
    TempDir dir("cryptfail");
    UsrEncryptKeyInfo_t info = VectorRecord();
    WriteFile(dir.sub("plain"), "some bytes");
    EXPECT_FALSE(encrypt_block_file(W(dir.sub("missing")), W(dir.sub("a.aesup")), info));
    EXPECT_FALSE(FileHelper::exists(W(dir.sub("a.aesup"))));
    // Without a server key there is no transfer key to encrypt with, although the source is
    // readable.
    info.serverKey.clear();
    EXPECT_FALSE(encrypt_block_file(W(dir.sub("plain")), W(dir.sub("b.aesup")), info));
    EXPECT_FALSE(FileHelper::exists(W(dir.sub("b.aesup"))));
    // A block that is no encryption under the key.
    EXPECT_FALSE(decrypt_block_file(W(dir.sub("plain")), W(dir.sub("c.aesdown")), VectorRecord()));
    EXPECT_FALSE(FileHelper::exists(W(dir.sub("c.aesdown"))));
}

TEST(BlockCache, DescriptionsFromTheServiceAreChecked) {
    const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
    // A digest must be exactly 40 lowercase hex digits. The refused ones have capitals, 39
    // characters, path characters at the right length, and 41 characters.
    struct {
        std::string text;
        bool ok;
    } sha1s[] = {{sha1, true},
                 {"0123456789ABCDEF0123456789abcdef01234567", false},
                 {sha1.substr(1), false},
                 {"../3456789abcdef0123456789abcdef01234567", false},
                 {sha1 + "0", false}};
    for (const auto& c : sha1s) EXPECT_EQ(ZQBlockCache::IsValidBlockSha1(c.text), c.ok) << c.text;

    // A stub has to begin with a slash and may not hold an at sign, a line break, a space or a
    // backslash. Spaces and line breaks separate the parts of an HTTP request, so they cannot
    // stand inside a path.
    struct {
        std::string text;
        bool ok;
    } stubs[] = {{"/abc", true},          {"/d/" + sha1, true},    {"abc", false},
                 {"", false},             {"/a@evil.example/x", false}, {"/a\r\nHost: x", false},
                 {"/a b", false},         {"/a\\b", false}};
    for (const auto& c : stubs) EXPECT_EQ(ZQBlockCache::IsValidBlockStub(c.text), c.ok) << c.text;

    Json::Value good(Json::objectValue);
    good["X-Block-Ticket"] = "abc";
    // Integer values are accepted next to strings.
    good["X-Block-Index"] = 3;
    EXPECT_TRUE(ZQBlockCache::AreValidBlockHeaders(good));
    // A default Json::Value is null, meaning that the description has no headers, and that is
    // valid.
    EXPECT_TRUE(ZQBlockCache::AreValidBlockHeaders(Json::Value()));
    Json::Value bad = good;
    // A line break in a value would end the header and begin another one.
    bad["X-Evil"] = "v\r\nInjected: 1";
    EXPECT_FALSE(ZQBlockCache::AreValidBlockHeaders(bad));
    Json::Value badName(Json::objectValue);
    badName["Bad Name:"] = "v";
    EXPECT_FALSE(ZQBlockCache::AreValidBlockHeaders(badName));
    Json::Value nested(Json::objectValue);
    // A header value has to be a single value, so an object is refused, as is an array in place of
    // the whole set below.
    nested["X"] = Json::Value(Json::objectValue);
    EXPECT_FALSE(ZQBlockCache::AreValidBlockHeaders(nested));
    EXPECT_FALSE(ZQBlockCache::AreValidBlockHeaders(Json::Value(Json::arrayValue)));
}

TEST(BlockCache, CachePathsStayInTheFolder) {
    std::string name;
    const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
    const std::wstring path = ZQBlockCache::FormatBlockCachePath(L"/c/cache/", sha1, name);
    // The first two digits become a subfolder and the other 38 the file name, which is also handed
    // back through name.
    EXPECT_EQ(path, L"/c/cache/01/23456789abcdef0123456789abcdef01234567.sha1");
    EXPECT_EQ(name, "23456789abcdef0123456789abcdef01234567.sha1");
    // The download path is the cache path with .sha1 replaced by .d, so both files lie in the same
    // folder.
    EXPECT_EQ(ZQBlockCache::BlockDownloadPath(path), L"/c/cache/01/23456789abcdef0123456789abcdef01234567.d");
    EXPECT_TRUE(ZQBlockCache::FormatBlockCachePath(L"/c/cache/", "../../../../etc/passwd/0123456789abcdef", name).empty());
    // name still held the result of the first call, so this shows that a refusal clears it.
    EXPECT_TRUE(name.empty());
    // A path that does not end in .sha1 is no cache path and gives an empty result.
    EXPECT_TRUE(ZQBlockCache::BlockDownloadPath(L"/c/cache/x.d").empty());
}

}  // namespace
