// The older block download engine against the stand-in: the block cache, names that must stay
// inside their folders, hostile prepare replies and merges that fail.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/sha1_hex.h"
#include "tests/vaultlink/legacy_block_support.h"

namespace legacy_test {
namespace {

namespace fs = boost::filesystem;

// A missing folder gives an empty list, just as an empty one does. The order is that of the
// directory, which is unspecified, so whole lists are compared only where one entry is expected.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (fs::directory_iterator it(folder), end; it != end; ++it) out.push_back(it->path().filename().string());
    return out;
}

class LegacyDownload : public LegacyTest {
protected:
    // The base set-up comes first because service_ is used here. One item is created for the whole
    // suite, and the tests only read it, downloading it under names of their own.
    static void SetUpTestSuite() {
        LegacyTest::SetUpTestSuite();
        // One full block and one of 4096 bytes, so a download with an empty cache asks for two
        // blocks.
        bytes_ = Pattern(kBlock + 4096, 11);
        std::string b64 = Base64Encode(bytes_.data(), bytes_.size());
        b64.erase(std::remove_if(b64.begin(), b64.end(), [](char c) { return c == '\r' || c == '\n'; }), b64.end());
        const std::string item =
            service_->Admin("/items/create", "{\"as\":\"alice\",\"space\":\"personal\",\"path\":\"Reports/Q1 Data.bin\","
                                             "\"type\":\"file\",\"content_b64\":" + JsonQuote(b64) + "}");
        xid_ = static_cast<std::uint64_t>(JsonIntMember(item, "xid"));
    }

    static std::string bytes_;
    static std::uint64_t xid_;
};

std::string LegacyDownload::bytes_;
std::uint64_t LegacyDownload::xid_ = 0;

TEST_F(LegacyDownload, KeepsLetterCaseAndUsesForwardSlashes) {
    const std::string folder = dir_.sub("Out Folder");
    fs::create_directories(folder + "/Sub");
    XFileDownloader d;
    Prepare(d, xid_, bytes_.size(), "Q1 Data.BIN");
    // The two backslashes before Sub have to end up as a single forward slash. The name asked for
    // ends in .BIN though the item on the service ends in .bin, and the caller's spelling wins.
    ASSERT_EQ(d.StartDownload(W(folder + "\\\\Sub")), Err_None);
    EXPECT_EQ(d.GetOutFilePath(), W(folder + "/Sub/Q1 Data.BIN"));
    EXPECT_EQ(corvane_test::ReadFile(folder + "/Sub/Q1 Data.BIN"), bytes_);
    EXPECT_EQ(Names(folder + "/Sub").size(), 1u);  // no temporary file left
}

TEST_F(LegacyDownload, CachedBlocksAreUsedWhileTheirPayloadMatches) {
    XFileDownloader first;
    Prepare(first, xid_, bytes_.size(), "a.bin");
    fs::create_directories(dir_.sub("one"));
    fs::create_directories(dir_.sub("two"));
    ASSERT_EQ(first.StartDownload(W(dir_.sub("one"))), Err_None);
    EXPECT_EQ(Requests("/xfile/file/block/download"), 2);
    const std::vector<std::string> cached = Names(dir_.sub("blockcache"));
    ASSERT_EQ(cached.size(), 2u);

    // A damaged cache file is fetched anew; the sound one is used as it is.
    const std::string damaged = dir_.sub("blockcache/") + cached[0];
    std::string record = corvane_test::ReadFile(damaged);
    // Flipping the lowest bit of the last byte leaves the length and the beginning of the file as
    // they were, so only a check over the payload can notice. It does not matter which block the
    // unordered listing put first: either way one is fetched again and one is reused.
    record[record.size() - 1] ^= 1;
    corvane_test::WriteFile(damaged, record);

    service_->ClearRequests();
    XFileDownloader second;
    Prepare(second, xid_, bytes_.size(), "b.bin");
    ASSERT_EQ(second.StartDownload(W(dir_.sub("two"))), Err_None);
    EXPECT_EQ(Requests("/xfile/file/block/download"), 1);
    EXPECT_EQ(corvane_test::ReadFile(dir_.sub("two/b.bin")), bytes_);
}

TEST_F(LegacyDownload, NamesFromTheServiceOrTheCallerStayInTheirFolders) {
    // Hostile block SHA-1 texts in the prepare reply: refused before anything is written.
    const char* const hostile[] = {"../../../escape", "a/b", "/tmp/abs", "..", "x\\u0000y",
                                   "0123456789012345678901234567890123456/.."};
    for (const char* sha1 : hostile) {
        SCOPED_TRACE(sha1);
        const std::string reply = "{\"code\":0,\"data\":{\"xid\":" + std::to_string(xid_) +
                                  ",\"stub\":[{\"i\":0,\"t\":\"lgd-1-1-0\",\"s\":\"" + sha1 + "\",\"w\":\"m\"}]}}";
        service_->InjectFault("/v2/xfile/file/download/prepare", 200, reply);
        XFileDownloader d;
        Prepare(d, xid_, 10, "hostile.bin");
        EXPECT_EQ(d.StartDownload(W(dir_.sub("out"))), Err_DataInvalid);
        EXPECT_TRUE(Names(dir_.sub("blockcache")).empty());
        EXPECT_FALSE(fs::exists(dir_.sub("escape")));
        EXPECT_FALSE(fs::exists(dir_.sub("out/hostile.bin")));
    }
    EXPECT_EQ(Requests("/xfile/file/block/download"), 0);

    // File names that are not one plain name.
    service_->ClearRequests();
    // These names are refused before the prepare request goes out, which the count can show only
    // because it was cleared after the loop above. With out/in as the folder, "../up.bin" would
    // land at out/up.bin, the path checked afterwards.
    for (const char* name : {"../up.bin", "a/b.bin", "..", ".", "", "x\\y"}) {
        SCOPED_TRACE(name);
        XFileDownloader d;
        Prepare(d, xid_, bytes_.size(), name);
        EXPECT_EQ(d.StartDownload(W(dir_.sub("out/in"))), Err_BadParam);
    }
    EXPECT_FALSE(fs::exists(dir_.sub("out/up.bin")));
    EXPECT_EQ(Requests("/v2/xfile/file/download/prepare"), 0);
}

TEST_F(LegacyDownload, ASaveDuringTheDownloadIsKeptAndReported) {
    const std::string target = dir_.sub("saved/target.bin");
    corvane_test::WriteFile(target, "old contents");
    XFileDownloader d;
    Prepare(d, xid_, bytes_.size(), "target.bin");
    bool saved = false;
    // The first progress call plays another program saving the target in the middle of the
    // download; the flag keeps later calls from writing again. Returning true lets the download go
    // on, so the result below comes from the changed target and not from a cancel.
    d.setProgressDelegate([&](ProgressType, double, double, double) {
        if (!saved) corvane_test::WriteFile(target, "saved meanwhile");
        saved = true;
        return true;
    });
    EXPECT_EQ(d.StartDownload(W(dir_.sub("saved"))), Err_File_Conflict);
    EXPECT_TRUE(saved);
    EXPECT_EQ(corvane_test::ReadFile(target), "saved meanwhile");
    EXPECT_EQ(Names(dir_.sub("saved")), std::vector<std::string>{"target.bin"});
}

TEST_F(LegacyDownload, AFailedMergeKeepsTheOldFile) {
    const std::string target = dir_.sub("keep/target.bin");
    corvane_test::WriteFile(target, "old contents");

    // The first block's cache file disappears while the second block is fetched.
    XFileDownloader d;
    Prepare(d, xid_, bytes_.size(), "target.bin");
    // The condition holds once block 0 has its cache path. Later calls do no harm, since removing
    // a file that is already gone just returns false. The loss then shows when the blocks are put
    // together.
    d.setProgressDelegate([&d](ProgressType, double, double, double) {
        const auto& blocks = d.blocks();
        if (blocks.size() == 2 && !blocks[0]->get_block_path().empty())
            fs::remove(UnicodeToUtf8(blocks[0]->get_block_path()));
        return true;
    });
    EXPECT_EQ(d.StartDownload(W(dir_.sub("keep"))), Err_Error);
    EXPECT_EQ(corvane_test::ReadFile(target), "old contents");
    EXPECT_EQ(Names(dir_.sub("keep")), std::vector<std::string>{"target.bin"});

    // A target that cannot be replaced (a folder): both stay, the result is 5.
    fs::create_directories(dir_.sub("blocked/target.bin/inside"));
    XFileDownloader r;
    Prepare(r, xid_, bytes_.size(), "target.bin");
    EXPECT_EQ(r.StartDownload(W(dir_.sub("blocked"))), Err_Failded);
    EXPECT_TRUE(fs::is_directory(dir_.sub("blocked/target.bin/inside")));
    // The two entries are the untouched folder and the merged download, which is kept beside it.
    EXPECT_EQ(Names(dir_.sub("blocked")).size(), 2u);

    // A sound merge replaces the old file.
    XFileDownloader ok;
    Prepare(ok, xid_, bytes_.size(), "target.bin");
    // This is the target that survived the failed merge above, so the old contents seen there were
    // not due to a folder that cannot be written.
    ASSERT_EQ(ok.StartDownload(W(dir_.sub("keep"))), Err_None);
    EXPECT_EQ(corvane_test::ReadFile(target), bytes_);
}

TEST_F(LegacyDownload, AFetchedBlockThatDoesNotHoldItsSha1IsDroppedAndTheTargetKept) {
    // The prepare reply is the service's own; only the fetch of block 0 answers other bytes.
    const std::string xid = std::to_string(xid_);
    // The header claims the right SHA-1 of block 0 and the right size for "tampered", 8 bytes, so
    // only hashing the payload itself shows the mismatch.
    const std::string otherBytes = "VANTOR_API_BLOCK;bid=0;crc=0;weak=m;strong=" +
                                   corvane_test::Sha1Hex(bytes_.substr(0, kBlock)) + ";version=1;stub=lgd-" + xid +
                                   "-1-0;xid=" + xid + ";size=8\ntampered";
    // The other two answers are no block records at all, yet they end in the same result. The
    // first pointer stays valid because otherBytes outlives the loop.
    const char* const bodies[] = {otherBytes.c_str(), "{\"code\":0}", ""};
    const std::string target = dir_.sub("kept/target.bin");
    corvane_test::WriteFile(target, "old contents");
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        service_->InjectFault("/xfile/file/block/download", 200, body);
        XFileDownloader d;
        Prepare(d, xid_, bytes_.size(), "target.bin");
        EXPECT_EQ(d.StartDownload(W(dir_.sub("kept"))), Err_Block_Hash);
        // The next round relies on this too: a block 0 left in the cache could be used without a
        // request, and the injected answer would not be met.
        EXPECT_TRUE(Names(dir_.sub("blockcache")).empty());
        EXPECT_EQ(Names(dir_.sub("kept")), std::vector<std::string>{"target.bin"});
        EXPECT_EQ(corvane_test::ReadFile(target), "old contents");
    }
    EXPECT_EQ(Requests("/xfile/file/block/download"), 3);  // block 1 was never asked for
}

TEST_F(LegacyDownload, APrepareFailureIsReturnedAndNothingIsFetched) {
    // The service's 4003 comes back as Err_Item_Not_Matched, while a reply that cannot be parsed
    // gives Err_JsonInvalid. Each attempt has its own downloader, and the block count at the end
    // covers both.
    service_->InjectFault("/v2/xfile/file/download/prepare", 200, "{\"code\":4003}");
    XFileDownloader d;
    Prepare(d, xid_, bytes_.size(), "none.bin");
    EXPECT_EQ(d.StartDownload(W(dir_.sub("out"))), Err_Item_Not_Matched);
    service_->InjectFault("/v2/xfile/file/download/prepare", 200, "not json");
    XFileDownloader e;
    Prepare(e, xid_, bytes_.size(), "none.bin");
    EXPECT_EQ(e.StartDownload(W(dir_.sub("out"))), Err_JsonInvalid);
    EXPECT_EQ(Requests("/xfile/file/block/download"), 0);
    EXPECT_FALSE(fs::exists(dir_.sub("out/none.bin")));
}

}  // namespace
}  // namespace legacy_test
