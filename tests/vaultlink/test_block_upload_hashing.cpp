// Block preparation: block counts and block files, the whole-file SHA-1 and its resumable state
// in the hash cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "common/StrHelper.h"
#include "platform/clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/block_store_seed.h"
#include "tests/support/wide_text.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/HashCacheDb.h"
#include "vaultlink/ZQ_UPDOWN/BlockCrypto.h"
#include "vaultlink/ZQ_UPDOWN/BlockGenerator.h"

namespace {

using block_seed::MakeBytes;
using corvane_test::ReadFile;
using corvane_test::TempDir;
using corvane_test::WriteFile;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBlock = 4 * kMiB;

using corvane_test::W;

// A large file that is mostly a hole, with marks at a few places.
void MakeLargeFile(const std::string& path, std::uint64_t size, char mark) {
    // O_TRUNC drops what an earlier call left at this path, so a second call with another mark
    // leaves no old bytes behind. ftruncate then sets the full length, and everything between the
    // marks reads as zeros.
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    // For 200 MiB the marks land at 0, 69905066, 104857607 and 209715199, two on each side of the
    // 100 MiB point where a later test stops hashing. The size has to be at least 1, because size
    // - 1 wraps around for 0.
    for (std::uint64_t at : {std::uint64_t(0), size / 3, size / 2 + 7, size - 1}) {
        ASSERT_EQ(::pwrite(fd, &mark, 1, static_cast<off_t>(at)), 1);
    }
    ::close(fd);
}

// Sets access and modification time to the same whole second, the unit in which the tests compare
// file times with cache rows.
void SetMtime(const std::string& path, time_t when) {
    struct utimbuf times {when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// EVP_Digest reports the digest's length, 16 bytes for MD5 and 20 for SHA-1, and that many bytes
// go into the hex text, so one helper serves both.
std::string Digest(const EVP_MD* md, const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
    return BytesToHexStringA(digest, length);
}

// Computes the expected SHA-1 with OpenSSL directly and without the hash cache, so it can
// contradict the generator. Reading in pieces of 1 MiB keeps a 200 MiB file out of memory.
std::string Sha1OfFile(const std::string& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    ::close(fd);
    unsigned char digest[20];
    EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
    return BytesToHexStringA(digest, 20);
}

// The tests run a CBlockGenerator over files in a temporary folder and compare its digests, block
// files and cache rows with values worked out separately. The scoped member takes the address of
// clock, so clock must be declared before it; dir comes first and is therefore destroyed last.
class BlockGeneratorTest : public ::testing::Test {
protected:
    // The hash cache is one instance for the whole process. Opening it on a database in this
    // test's own folder keeps rows of one test away from the next.
    void SetUp() override { file_hash_cache::instance().open(dir.sub("hash.db")); }

    TempDir dir{"blockgen"};
    platform::ManualClock clock;
    platform::ScopedClock scoped{&clock};
};

TEST_F(BlockGeneratorTest, EmptyFileIsItsOwnEmptyBlock) {
    WriteFile(dir.sub("empty"), "");
    CBlockGenerator gen(W(dir.path() + "/"));
    gen.set_source_path(W(dir.sub("empty")));
    ASSERT_EQ(gen.calc_file_sha1(), Err_None);
    EXPECT_EQ(gen.file_sha1_hex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    ASSERT_EQ(gen.block_digests().size(), 1u);
    EXPECT_EQ(gen.block_digests()[0].md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(gen.block_digests()[0].sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(gen.block_count(), 1u);
    std::wstring path;
    // Starts at 7 so that the 0 expected below must have been written by generate_block. The path
    // returned is the source itself, as nothing has to be cut.
    std::uint64_t size = 7;
    ASSERT_EQ(gen.generate_block(0, false, path, size), Err_None);
    EXPECT_EQ(path, W(dir.sub("empty")));
    EXPECT_EQ(size, 0u);
}

TEST_F(BlockGeneratorTest, CacheFolderTakesOneSlashForEachRunOfBackslashes) {
    // The C++ literal holds two backslashes, then base, then one backslash. The pair becomes a
    // single slash, the last one becomes the slash before cache, and the folder already exists
    // once the constructor returns.
    CBlockGenerator gen(W(dir.path() + "\\\\base\\"));
    EXPECT_EQ(gen.cache_folder(), W(dir.path() + "/base/cache/"));
    EXPECT_TRUE(FileHelper::exists(gen.cache_folder()));
}

TEST_F(BlockGeneratorTest, BlocksAreCutFromTheSource) {
    // The sizes lie on and beside the block borders. Two full blocks give a count of 2 with no
    // empty third one, while 8388609 bytes give 3 blocks, the last holding 1 byte.
    struct Case {
        std::uint64_t size;
        std::uint64_t blocks;
        std::uint64_t last;
    } cases[] = {{1, 1, 1}, {kBlock - 1, 1, kBlock - 1}, {kBlock, 1, kBlock}, {2 * kBlock, 2, kBlock},
                 {2 * kBlock + 1, 3, 1}};
    // Each round writes the same path, so a new seed gives it new contents and digests left from
    // the round before would not match.
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string data = MakeBytes(c.size, seed++);
        const std::string source = dir.sub("src.bin");
        WriteFile(source, data);
        CBlockGenerator gen(W(dir.path() + "/base/"));
        EXPECT_EQ(gen.cache_folder(), W(dir.path() + "/base/cache/"));
        gen.set_source_path(W(source));
        ASSERT_EQ(gen.calc_file_sha1(), Err_None);
        EXPECT_EQ(gen.file_sha1_hex(), Sha1OfFile(source));
        ASSERT_EQ(gen.block_count(), c.blocks);
        std::vector<std::wstring> made;
        for (std::uint64_t n = 0; n < c.blocks; ++n) {
            std::wstring path;
            std::uint64_t size = 0;
            ASSERT_EQ(gen.generate_block(n, false, path, size), Err_None);
            // Every block but the last is full. In the 8388609-byte case, n = 2 starts at offset
            // 8388608 and has size 1.
            EXPECT_EQ(size, n + 1 == c.blocks ? c.last : kBlock);
            EXPECT_EQ(ReadFile(UnicodeToUtf8(path)), data.substr(n * kBlock, size));
            // The hashing pass digested each block as well.
            block_digest read;
            ASSERT_TRUE(gen.plain_block_digest(n, read));
            EXPECT_EQ(read.size, size);
            EXPECT_EQ(read.sha1, Digest(EVP_sha1(), data.substr(n * kBlock, size)));
            EXPECT_EQ(read.md5, Digest(EVP_md5(), data.substr(n * kBlock, size)));
            // A file of at most one block is never copied.
            EXPECT_EQ(path == W(source), c.size <= kBlock);
            // Asking for a block a second time must hand back the same file, not cut another one.
            std::wstring again;
            ASSERT_EQ(gen.generate_block(n, false, again, size), Err_None);
            EXPECT_EQ(again, path);
            made.push_back(path);
        }
        std::wstring none;
        std::uint64_t size = 0;
        // Valid indexes end at block_count() - 1, so the count itself is refused with an error
        // instead of giving an empty block.
        EXPECT_EQ(gen.generate_block(c.blocks, false, none, size), Err_Local_FileSystem);
        // reset() deletes the block files that were cut but must leave the user's source alone.
        // For files of one block the list made holds the source path itself, which is why the loop
        // below passes over it.
        gen.reset();
        EXPECT_TRUE(FileHelper::exists(W(source)));
        for (const auto& p : made) {
            if (p != W(source)) {
                EXPECT_FALSE(FileHelper::exists(p));
            }
        }
    }
}

TEST_F(BlockGeneratorTest, EncryptedBlocksAreMadeAsAesupFiles) {
    KAesFileZQ3::UsrEncryptKeyInfo_t info;
    info.clientKey = std::string(32, 'c');
    info.clientTime = 5;
    info.xid = info.userId = 6000000001ULL;
    info.domainId = 2;
    // The key is derived before serverKey is filled in, since serverKey is made with it: the
    // transfer key of 32 bytes is encrypted under the derived key and stored as hex text.
    const std::string derived = KAesFileZQ3::derive_key_from_key_info(info);
    const std::string transfer(32, 't');
    std::string cipher;
    ASSERT_TRUE(KAesFileZQ3::aes256cbc_encrypt_buffer(reinterpret_cast<const unsigned char*>(derived.data()),
                                                      reinterpret_cast<const unsigned char*>(derived.data()),
                                                      reinterpret_cast<const unsigned char*>(transfer.data()),
                                                      transfer.size(), cipher));
    info.serverKey = BytesToHexStringA(cipher.data(), cipher.size());

    const std::string source = dir.sub("small.bin");
    WriteFile(source, MakeBytes(kBlock, 9));
    CBlockGenerator gen(W(dir.path() + "/"));
    gen.set_source_path(W(source));
    gen.set_key_info(info);
    ASSERT_EQ(gen.calc_file_sha1(), Err_None);
    std::wstring path;
    std::uint64_t size = 0;
    ASSERT_EQ(gen.generate_block(0, true, path, size), Err_None);
    // The same file would be handed out as its own block when plain. With encryption even a single
    // block needs a file of its own, because the source must not be changed.
    EXPECT_NE(path, W(source));
    EXPECT_EQ(path.substr(path.size() - 6), L".aesup");
    // The padding takes a whole cipher block of 16 bytes when the input is already a multiple of
    // 16, so 4194304 bytes become 4194320.
    EXPECT_EQ(size, kBlock + 16);
    gen.reset();
    EXPECT_FALSE(FileHelper::exists(path));
    EXPECT_TRUE(FileHelper::exists(W(source)));

    // Without a usable key the block has no file.
    CBlockGenerator nokey(W(dir.path() + "/"));
    nokey.set_source_path(W(source));
    ASSERT_EQ(nokey.calc_file_sha1(), Err_None);
    // The call still returns Err_None, so a caller has to look at the path to notice that there is
    // no block file. Both outputs hold values from the first generator here, so the checks below
    // also show that they were overwritten.
    ASSERT_EQ(nokey.generate_block(0, true, path, size), Err_None);
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(size, 0u);
}

TEST_F(BlockGeneratorTest, HashingPausesOneMillisecondPerPiece) {
    const std::string source = dir.sub("paced.bin");
    // 655365 bytes make ten pieces of 65536 and one of 5.
    WriteFile(source, MakeBytes(10 * 65536 + 5, 3));
    CBlockGenerator gen(W(dir.path() + "/"));
    gen.set_source_path(W(source));
    // The clock keeps a running total, so the difference counts the pauses of this one call.
    const std::uint64_t before = clock.TotalSleptMs();
    ASSERT_EQ(gen.calc_file_sha1(), Err_None);
    // Eleven pieces and the final look that finds the end.
    EXPECT_EQ(clock.TotalSleptMs() - before, 12u);
}

TEST_F(BlockGeneratorTest, FilesUpTo120MiBNeverUseTheHashCache) {
    const std::string at = dir.sub("at.bin");
    // Exactly the minimum size, which still belongs to the files hashed without a cache row.
    MakeLargeFile(at, CBlockGenerator::kHashCacheMinSize, 'a');
    CBlockGenerator gen(W(dir.path() + "/"));
    gen.set_source_path(W(at));
    ASSERT_EQ(gen.calc_file_sha1(), Err_None);
    EXPECT_EQ(file_hash_cache::instance().find(W(at)), nullptr);
}

// Cancelled after 100 MiB, resumed, reused while unchanged, hashed again after a change.
TEST_F(BlockGeneratorTest, LargeFileHashResumesAndIsReusedOnlyWhileUnchanged) {
    const std::string big = dir.sub("big.bin");
    MakeLargeFile(big, 200 * kMiB, 'x');
    // Older than the clock's second, so that rows written now can vouch for it.
    SetMtime(big, clock.WallMs() / 1000 - 100);
    const std::string expected = Sha1OfFile(big);

    std::vector<double> reports;
    {
        CBlockGenerator gen(W(dir.path() + "/"));
        gen.set_source_path(W(big));
        // Shared by the two callbacks: the progress report stores the bytes done and the cancel
        // checker reads them. Returning false from the report lets the hashing go on.
        double hashed = 0;
        gen.set_progress_delegate([&](ProgressType t, double, double done, double) {
            EXPECT_EQ(t, Progress_Hash);
            hashed = done;
            return false;
        });
        gen.set_cancel_checker([&] { return hashed >= 100.0 * kMiB; });
        EXPECT_EQ(gen.calc_file_sha1(), Err_UserCancel);
    }
    auto row = file_hash_cache::instance().find(W(big));
    ASSERT_NE(row, nullptr);
    // The row stops exactly at the cancel point. An empty sha1 marks it as unfinished, and
    // sha1_obj carries the saved SHA-1 state from which a later run goes on.
    EXPECT_EQ(row->complete_size, 100 * kMiB);
    EXPECT_TRUE(row->sha1.empty());
    EXPECT_EQ(row->sha1_obj.size(), SHA1StateSize);

    {
        // A new generator has nothing in memory from the cancelled one, so the resume can come
        // only from the stored row.
        CBlockGenerator gen(W(dir.path() + "/"));
        gen.set_source_path(W(big));
        gen.set_progress_delegate([&](ProgressType, double, double done, double) {
            reports.push_back(done);
            return false;
        });
        ASSERT_EQ(gen.calc_file_sha1(), Err_None);
        EXPECT_EQ(gen.file_sha1_hex(), expected);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front(), 100.0 * kMiB);  // the resume point
        // Blocks before the resume point were not read: their digests are not known.
        block_digest read;
        EXPECT_FALSE(gen.plain_block_digest(0, read));
    }
    row = file_hash_cache::instance().find(W(big));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->sha1, expected);

    {
        // The vector still holds the reports of the resumed run, which would spoil the count of
        // one below.
        reports.clear();
        CBlockGenerator gen(W(dir.path() + "/"));
        gen.set_source_path(W(big));
        gen.set_progress_delegate([&](ProgressType, double, double done, double) {
            reports.push_back(done);
            return false;
        });
        ASSERT_EQ(gen.calc_file_sha1(), Err_None);
        EXPECT_TRUE(gen.is_complete());
        EXPECT_EQ(gen.file_sha1_hex(), expected);
        EXPECT_EQ(reports.size(), 1u);  // taken from the cache, not read
    }

    // A row written in the file's modification second cannot vouch for the contents: a change
    // within that second at the same size must not reuse the old SHA-1.
    const time_t second = static_cast<time_t>(clock.WallMs() / 1000);
    SetMtime(big, second);
    {
        CBlockGenerator gen(W(dir.path() + "/"));
        gen.set_source_path(W(big));
        ASSERT_EQ(gen.calc_file_sha1(), Err_None);
        EXPECT_EQ(gen.file_sha1_hex(), expected);
    }
    row = file_hash_cache::instance().find(W(big));
    ASSERT_NE(row, nullptr);
    // These two checks make sure the row is the misleading one: the old SHA-1, entered in the very
    // second of the file's modification time. Otherwise the last check could pass for another
    // reason.
    ASSERT_EQ(row->sha1, expected);
    ASSERT_EQ(row->entry_time, static_cast<std::int64_t>(second));
    MakeLargeFile(big, 200 * kMiB, 'y');
    // Rewriting the file moved its modification time, so it is put back. Size and time now match
    // the row and only the contents differ.
    SetMtime(big, second);
    const std::string changed = Sha1OfFile(big);
    ASSERT_NE(changed, expected);
    {
        CBlockGenerator gen(W(dir.path() + "/"));
        gen.set_source_path(W(big));
        ASSERT_EQ(gen.calc_file_sha1(), Err_None);
        EXPECT_EQ(gen.file_sha1_hex(), changed);
    }
}

TEST(BlockRecord, ReadsHeaderAndKeepsOnlyThePresentBytes) {
    TempDir dir("record");
    const std::string data = "0123456789";
    // The size field is hexadecimal: a means the 10 bytes after the line end. The xid is decimal
    // and does not fit in 32 bits.
    WriteFile(dir.sub("full"), "BLK;bid=3;crc=77;weak=w1;strong=s1;version=9;stub=/t/1;xid=6000000001;size=a\n" + data);
    block_record r;
    ASSERT_TRUE(r.load(W(dir.sub("full"))));
    EXPECT_EQ(r.bid, 3);
    EXPECT_EQ(r.crc, 77u);
    EXPECT_EQ(r.weak, "w1");
    EXPECT_EQ(r.strong, "s1");
    EXPECT_EQ(r.version, 9u);
    EXPECT_EQ(r.stub, "/t/1");
    EXPECT_EQ(r.xid, 6000000001u);
    EXPECT_EQ(r.size, 10u);
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(r.data_sha1(), "87acec17cd9dcd20a716cc2cf67417b71c8a7016");

    // The header promises ff, which is 255 bytes, but three follow. Loading still succeeds, and
    // size is set to the 3 bytes found, so size and data agree.
    WriteFile(dir.sub("short"), "BLK;bid=1;crc=0;weak=;strong=;version=1;stub=/;xid=1;size=ff\nabc");
    block_record s;
    ASSERT_TRUE(s.load(W(dir.sub("short"))));
    EXPECT_EQ(s.data, "abc");
    EXPECT_EQ(s.size, 3u);
    EXPECT_FALSE(block_record().load(W(dir.sub("missing"))));
}

}  // namespace
