// The block-path gate of the download engine and the merging of downloaded blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/StrHelper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/block_store_seed.h"
#include "tests/support/wide_text.h"
#include "vaultlink/ZQ_UPDOWN/BlockCache.h"
#include "vaultlink/ZQ_UPDOWN/BlockMerger.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileDownload.h"

namespace {

namespace gate = ZQFILE_UPDOWN::BlockPathGate;
using corvane_test::ReadFile;
using corvane_test::TempDir;
using corvane_test::WriteFile;

using corvane_test::W;

// Eight threads pass the gate 200 times each, which makes 8 * 200 = 1600 passes, and the test
// records the largest number of threads seen between Acquire and Release. That maximum has to be
// 1, and no path may still count as held once all threads have finished.
TEST(BlockPathGate, OneHolderPerPathAtATime) {
    const std::wstring path = L"/cache/ab/cdef.sha1";
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> passes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                gate::Acquire(path);
                const int now = ++inside;
                int seen = most.load();
                // Raises most to now without losing a larger value stored by another thread: a
                // failed exchange loads the current value into seen, and the loop ends once seen
                // is no longer below now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Yielding while inside gives the other threads a chance to run into the gate, so
                // that a gate letting two of them through would show up as a 2.
                std::this_thread::yield();
                // The count has to drop before Release. After it, the next holder could already
                // have counted itself, and most would read 2 although the gate works.
                --inside;
                ++passes;
                gate::Release(path);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(passes.load(), 1600);
    EXPECT_EQ(gate::HeldPaths(), 0u);
}

// One thread holds two paths while a second thread asks for the first of them. That Acquire(b)
// returns at all shows that holding one path does not block another.
TEST(BlockPathGate, AWaiterGoesOnOnlyAfterTheRelease) {
    const std::wstring a = L"/cache/aa/1.sha1";
    const std::wstring b = L"/cache/bb/2.sha1";
    gate::Acquire(a);
    gate::Acquire(b);  // another path does not wait
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        gate::Acquire(a);
        entered = true;
        gate::Release(a);
    });
    // The pause gives the waiter time to reach the gate. A slow start of the thread cannot make
    // the next check fail, since entered is set only after Acquire returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    gate::Release(a);
    waiter.join();
    EXPECT_TRUE(entered.load());
    gate::Release(b);
    EXPECT_EQ(gate::HeldPaths(), 0u);
}

// Only runs of backslashes collapse; forward slashes are left as they are, so the double slash in
// d//e is still there in the result.
TEST(BlockPaths, BackslashRunsBecomeOneSlash) {
    EXPECT_EQ(ZQBlockCache::NormalizeSeparators(L"C:\\\\a\\\\\\b\\C/d//e\\"), L"C:/a/b/C/d//e/");
    EXPECT_EQ(ZQBlockCache::NormalizeSeparators(L""), L"");
    // The constructor normalizes the target path and the cache folder in the same way, and the
    // cache folder also gains a closing slash that the argument did not have.
    ZQFILE_UPDOWN::CZQFileDownload download("t", "", 1, 0, 0, L"\\\\tmp\\x\\\\Y.bin", L"\\tmp\\\\cache");
    EXPECT_EQ(download.get_target_path(), L"/tmp/x/Y.bin");
    EXPECT_EQ(download.get_cache_folder(), L"/tmp/cache/");
}

// Blocks are written into the cache folder and appended to merge_. The initializer of merge_ uses
// dir_, so dir_ has to stay declared before it.
class BlockMergerTest : public ::testing::Test {
protected:
    std::string Block(const std::string& name, const std::string& bytes) {
        const std::string path = dir_.sub("cache/" + name);
        WriteFile(path, bytes);
        return path;
    }
    TempDir dir_{"merge"};
    std::string merge_ = dir_.sub("file.aesdown");
};

// The block named two is written first, so "defgabc" follows the order of the calls and not the
// names. The merger is built with 4 + 3 = 7, the total size of both blocks.
TEST_F(BlockMergerTest, AppendsBlocksInCallOrder) {
    CBlockMerger merger(W(dir_.sub("cache/")), 7);
    const std::string one = Block("one.sha1", "abc");
    const std::string two = Block("two.sha1", "defg");
    EXPECT_EQ(merger.write_block(W(two), W(merge_), false), Err_None);
    EXPECT_EQ(merger.write_block(W(one), W(merge_), false), Err_None);
    EXPECT_EQ(ReadFile(merge_), "defgabc");
    EXPECT_EQ(merger.merged_bytes(), 7u);
    EXPECT_EQ(merger.merged_sha1_hex(), block_seed::Sha1Hex("defgabc"));
    ASSERT_EQ(merger.merged_blocks().size(), 2u);
    EXPECT_EQ(merger.merged_blocks()[0], W(two));
    EXPECT_TRUE(boost::filesystem::exists(one));  // blocks stay in the cache
}

TEST_F(BlockMergerTest, MissingBlockOrFolderAppendsNothing) {
    CBlockMerger merger(W(dir_.sub("cache/")), 3);
    WriteFile(merge_, "xy");
    // A folder under a block's name does exist, so a mere existence check would not be enough to
    // refuse it.
    boost::filesystem::create_directories(dir_.sub("cache/folder.sha1"));
    EXPECT_EQ(merger.write_block(W(dir_.sub("cache/none.sha1")), W(merge_), false), Err_Local_FileSystem);
    EXPECT_EQ(merger.write_block(W(dir_.sub("cache/folder.sha1")), W(merge_), false), Err_Local_FileSystem);
    EXPECT_EQ(ReadFile(merge_), "xy");
    EXPECT_TRUE(merger.merged_blocks().empty());
}

TEST_F(BlockMergerTest, EncryptedBlocksAreDecryptedFirst) {
    const block_seed::TransferKey key = block_seed::MakeTransferKey();
    const std::string plain = block_seed::MakeBytes(block_seed::kBlock, 7);
    const std::string path = Block("enc.sha1", block_seed::StoredBlock(plain, key.key));
    CBlockMerger merger(W(dir_.sub("cache/")), plain.size());
    merger.set_key_info(key.info);
    EXPECT_EQ(merger.write_block(W(path), W(merge_), true), Err_None);
    EXPECT_TRUE(ReadFile(merge_) == plain);
    // No decrypted copy may stay beside the stored block once the merge is done.
    EXPECT_FALSE(boost::filesystem::exists(path + ".aesdown"));
}

// A block appended while it arrives and then taken back (a failed attempt, a wrong SHA-1)
// leaves the merge as it was; appended again it gives what write_block gives.
TEST_F(BlockMergerTest, ABlockTakenBackLeavesTheMergeAsItWas) {
    const block_seed::TransferKey key = block_seed::MakeTransferKey();
    const std::string first = block_seed::MakeBytes(1000, 3);
    const std::string second = block_seed::MakeBytes(block_seed::kBlock, 4);
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        auto stored = [&](const std::string& plain) {
            return encrypted ? block_seed::StoredBlock(plain, key.key) : plain;
        };
        const std::string one = Block("one.sha1", stored(first));
        const std::string two = Block("two.sha1", stored(second));
        const std::string bytes = ReadFile(two);
        // The encrypted pass would otherwise append to the merge file left by the plain pass.
        boost::filesystem::remove(merge_);
        CBlockMerger merger(W(dir_.sub("cache/")), first.size() + second.size());
        merger.set_key_info(key.info);
        ASSERT_EQ(merger.write_block(W(one), W(merge_), encrypted), Err_None);
        // Kept to show that taking a block back restores the running digest too, and not just the
        // length of the file.
        const std::string sha1 = merger.merged_sha1_hex();

        // Half of the block arrives, then the attempt fails.
        merger.begin_block(W(merge_), encrypted);
        merger.add_block_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() / 2);
        // Passing false takes the half block back: the file, the byte count, the digest and the
        // block list return to their state after the first block.
        EXPECT_EQ(merger.end_block(W(two), false), Err_None);
        EXPECT_TRUE(ReadFile(merge_) == first);
        EXPECT_EQ(merger.merged_bytes(), first.size());
        EXPECT_EQ(merger.merged_sha1_hex(), sha1);
        EXPECT_EQ(merger.merged_blocks().size(), 1u);

        // The next attempt brings it whole, in uneven pieces.
        merger.begin_block(W(merge_), encrypted);
        // 70001 is 4375 * 16 + 1, so the cuts do not fall on 16-byte boundaries and a decrypting
        // merge has to carry a remainder from one piece to the next. The last piece is whatever is
        // left.
        for (std::size_t at = 0; at < bytes.size(); at += 70001) {
            merger.add_block_bytes(reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                                   std::min<std::size_t>(70001, bytes.size() - at));
        }
        EXPECT_EQ(merger.end_block(W(two), true), Err_None);
        EXPECT_TRUE(ReadFile(merge_) == first + second);
        EXPECT_EQ(merger.merged_sha1_hex(), block_seed::Sha1Hex(first + second));
        EXPECT_EQ(merger.merged_blocks().size(), 2u);
    }
}

// Each case spoils either the stored bytes or the key record. All of them end in the same error as
// a missing block, and the merge file keeps what it held before.
TEST_F(BlockMergerTest, UndecryptableBlocksFail) {
    const block_seed::TransferKey key = block_seed::MakeTransferKey();
    std::string damaged = block_seed::StoredBlock("some plain bytes of a block", key.key);
    damaged.back() = static_cast<char>(damaged.back() ^ 0x5A);  // breaks the padding
    struct Case {
        const char* what;
        std::string stored;
        KAesFileZQ3::UsrEncryptKeyInfo_t info;
    };
    // This key has 16 characters, while the wrong key in the table has 32 and so gets past a check
    // of the length alone.
    KAesFileZQ3::UsrEncryptKeyInfo_t short_key = block_seed::MakeTransferKey("only-16-chars-ok").info;
    const Case cases[] = {
        {"damaged padding", damaged, key.info},
        {"wrong key", block_seed::StoredBlock("x", key.key), block_seed::MakeTransferKey(std::string(32, 'Q')).info},
        {"transfer key too short", block_seed::StoredBlock("x", key.key), short_key},
        {"no key record", block_seed::StoredBlock("x", key.key), KAesFileZQ3::UsrEncryptKeyInfo_t()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Block("bad.sha1", c.stored);
        WriteFile(merge_, "kept");
        CBlockMerger merger(W(dir_.sub("cache/")), 1);
        merger.set_key_info(c.info);
        EXPECT_EQ(merger.write_block(W(path), W(merge_), true), Err_Local_FileSystem);
        EXPECT_EQ(ReadFile(merge_), "kept");
        EXPECT_FALSE(boost::filesystem::exists(path + ".aesdown"));
    }
}

}  // namespace
