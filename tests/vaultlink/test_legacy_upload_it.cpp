// The older block upload engine against the stand-in: round trips (with the older download),
// resuming, retries, partial commits, and the create answers that end or redirect an upload.
#include <climits>
#include <string>

#include <boost/filesystem.hpp>

#include "tests/vaultlink/legacy_block_support.h"

namespace legacy_test {
namespace {

class LegacyUpload : public LegacyTest {};

TEST_F(LegacyUpload, RoundTripsThroughBothEngines) {
    struct Case {
        const char* name;
        std::size_t size;
        int blocks;
    };
    // An empty file still counts as one block, and 2 * kBlock + 5 bytes make two full blocks and
    // one of 5 bytes.
    const Case cases[] = {{"empty.bin", 0, 1}, {"one.txt", 1000, 1}, {"Three Blocks.bin", 2 * kBlock + 5, 3}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->ClearRequests();
        // A new seed for each case keeps the contents different. Contents the service already
        // holds are committed without sending blocks, which would upset the block counts below.
        const std::string bytes = Pattern(c.size, seed++);
        std::shared_ptr<CUploadData> data;
        ASSERT_EQ(Upload(c.name, bytes, data), Err_None);
        EXPECT_NE(data->m_fileId, 0u);
        EXPECT_EQ(data->m_fileVersion, 1u);
        EXPECT_EQ(data->m_fileSize, c.size);
        EXPECT_EQ(Requests("/xfile/file/block/upload"), c.blocks);
        EXPECT_EQ(Requests("/v2/xfile/file/upload/commit"), 1);
        EXPECT_EQ(Content(data->m_fileId), bytes);

        boost::filesystem::create_directories(dir_.sub("out"));
        XFileDownloader down;
        Prepare(down, data->m_fileId, c.size, c.name);
        ASSERT_EQ(down.StartDownload(W(dir_.sub("out"))), Err_None);
        EXPECT_EQ(down.GetOutFilePath(), W(dir_.sub("out/") + c.name));
        EXPECT_EQ(corvane_test::ReadFile(dir_.sub("out/") + c.name), bytes);
        EXPECT_EQ(down.downloaded_bytes(), static_cast<double>(c.size));
    }
}

TEST_F(LegacyUpload, AnInterruptedUploadResumesWithTheMissingBlocks) {
    const std::string bytes = Pattern(2 * kBlock + 100, 7);
    const std::string local = dir_.sub("src/resume.bin");
    corvane_test::WriteFile(local, bytes);

    auto first = Record(local, "resume.bin");
    XFileUploader cut(first);
    cut.SetUploadUrl(service_->api_host(), UploadUrl());
    // Stops before the second block.
    cut.setCancelDelegate([&cut]() { return cut.uploaded_bytes() >= kBlock; });
    ASSERT_EQ(cut.Start(true), Err_UserCancel);
    EXPECT_EQ(Requests("/xfile/file/block/upload"), 1);
    EXPECT_EQ(Requests("/v2/xfile/file/upload/commit"), 0);

    // Record and uploader are new: the test hands over nothing from the first run but the local
    // path and the name, and still block 0 has to be recognised as sent.
    auto second = Record(local, "resume.bin");
    XFileUploader resumed(second);
    resumed.SetUploadUrl(service_->api_host(), UploadUrl());
    double lastDone = 0;
    resumed.setProgressDelegate([&lastDone](ProgressType, double, double done, double) {
        lastDone = done;
        return true;
    });
    ASSERT_EQ(resumed.Start(true), Err_None);
    EXPECT_EQ(Requests("/xfile/file/block/upload"), 3);  // block 0 was not sent again
    // The block sent by the first run counts as done, so the total is the whole file size though
    // only kBlock + 100 bytes were posted here.
    EXPECT_EQ(resumed.uploaded_bytes(), static_cast<double>(bytes.size()));
    EXPECT_GE(lastDone, static_cast<double>(kBlock));
    EXPECT_EQ(Content(second->m_fileId), bytes);
}

TEST_F(LegacyUpload, BlockPostsAreRetriedFiveTimes) {
    // The first post and four retries fail; the fifth retry, the last one allowed, succeeds.
    service_->InjectFault("/xfile/file/block/upload", 500, "busy", 5);
    std::shared_ptr<CUploadData> data;
    ASSERT_EQ(Upload("retry.txt", "retry", data), Err_None);
    EXPECT_EQ(Content(data->m_fileId), "retry");

    service_->ClearRequests();
    // One more failure uses up the first post and all five retries. The upload then ends with a
    // rollback in place of the commit.
    service_->InjectFault("/xfile/file/block/upload", 500, "busy", 6);
    EXPECT_EQ(Upload("giveup.txt", "give up", data), Err_Transfer);
    EXPECT_EQ(Requests("/xfile/file/block/upload"), 6);
    EXPECT_EQ(Requests("/v2/xfile/file/upload/rollback"), 1);
    EXPECT_EQ(Requests("/v2/xfile/file/upload/commit"), 0);
}

TEST_F(LegacyUpload, PartialCommitsAreAnsweredAndTheirRoundsAreBounded) {
    service_->Admin("/legacy/partial_commits", "{\"times\":1}");
    std::shared_ptr<CUploadData> data;
    ASSERT_EQ(Upload("partial.bin", Pattern(kBlock + 3, 3), data), Err_None);
    EXPECT_EQ(Requests("/v2/xfile/file/upload/commit"), 2);
    EXPECT_EQ(Requests("/xfile/file/block/upload"), 3);  // both blocks, then the one listed again

    service_->ClearRequests();
    service_->Admin("/legacy/partial_commits", "{\"times\":-1}");
    // The result is kept so that the partial answers can be switched off before anything is
    // checked; the setting lives in the service, which outlasts this upload.
    const ErrorNo r = Upload("never.bin", Pattern(10, 4), data);
    service_->Admin("/legacy/partial_commits", "{\"times\":0}");
    EXPECT_EQ(r, Err_Failded);
    // The first commit is not counted as a round, so the limit allows kMaxPartialCommitRounds more
    // after it.
    EXPECT_EQ(Requests("/v2/xfile/file/upload/commit"), 1 + XFileUploader::kMaxPartialCommitRounds);
}

TEST_F(LegacyUpload, CreateAndExistsRepliesAskingForBlocksTheFileLacksAreRefused) {
    std::shared_ptr<CUploadData> existing;
    // A file that exists beforehand gives the injected replies a real id and lets the end of the
    // test show that none of the refused uploads changed it.
    ASSERT_EQ(Upload("indexed.txt", "first", existing), Err_None);
    struct Case {
        bool createNew;
        std::size_t size;
        long long index;
    };
    // Block numbers start at 0: files of 0 and 10 bytes have block 0 only, so 1 is already past
    // their end, and kBlock + 1 bytes have blocks 0 and 1, so 2 is. The int limits cover numbers
    // whose offset in the file would overflow int arithmetic. With createNew false the same kind
    // of answer comes from the exists request.
    const Case cases[] = {{true, 10, -1},      {true, 10, 1},       {true, 0, 1},       {true, kBlock + 1, 2},
                          {true, 10, INT_MIN}, {true, 10, INT_MAX}, {false, 10, -1},    {false, kBlock + 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.createNew) + " " + std::to_string(c.size) + " " + std::to_string(c.index));
        service_->ClearRequests();
        service_->InjectFault(c.createNew ? "/v2/xfile/file/upload/create" : "/v2/xfile/file/upload/exists", 200,
                              "{\"code\":0,\"data\":{\"xid\":" + std::to_string(existing->m_fileId) +
                                  ",\"file_version\":2,\"stub\":[{\"i\":" + std::to_string(c.index) +
                                  ",\"t\":\"lgu-x\"}]}}");
        const std::string local = dir_.sub("src/indexed-" + std::to_string(c.size));
        corvane_test::WriteFile(local, Pattern(c.size, 9));
        auto data = Record(local, "indexed.txt");
        data->m_fileId = existing->m_fileId;
        data->m_fileVersion = 1;
        XFileUploader uploader(data);
        uploader.SetUploadUrl(service_->api_host(), UploadUrl());
        EXPECT_EQ(uploader.Start(c.createNew), Err_Local_FileSystem);
        EXPECT_EQ(Requests("/xfile/file/block/upload"), 0);
        EXPECT_EQ(Requests("/v2/xfile/file/upload/commit"), 0);
        // The create or exists reply was itself a success, so the service is told to roll back
        // even though no block was posted.
        EXPECT_EQ(Requests("/v2/xfile/file/upload/rollback"), 1);
    }
    EXPECT_EQ(Content(existing->m_fileId), "first");
}

TEST_F(LegacyUpload, PartialCommitsListingBlocksTheFileLacksPostNothing) {
    // The listed entry carries the stub of a sent block but an index the file does not have
    // (the last one cannot be read as a block number): the commit is sent again as it was.
    const long long indexes[] = {-1, 2, INT_MAX, INT_MIN, 1LL << 40};
    // Name and content both change with the seed, so each round uploads a new file whose two
    // blocks really have to be sent.
    unsigned seed = 20;
    // A file of kBlock + 3 bytes has blocks 0 and 1, so 2 is just past the end. The low 32 bits of
    // 1LL << 40 are all zero: cut to a 32-bit int it would become 0 and pass for a valid block.
    for (long long index : indexes) {
        SCOPED_TRACE(index);
        service_->ClearRequests();
        service_->Admin("/legacy/partial_commits", "{\"times\":1,\"index\":" + std::to_string(index) + "}");
        const std::string bytes = Pattern(kBlock + 3, seed);
        std::shared_ptr<CUploadData> data;
        ASSERT_EQ(Upload("listed" + std::to_string(seed++) + ".bin", bytes, data), Err_None);
        EXPECT_EQ(Requests("/xfile/file/block/upload"), 2);
        EXPECT_EQ(Requests("/v2/xfile/file/upload/commit"), 2);
        EXPECT_EQ(Content(data->m_fileId), bytes);
    }
}

TEST_F(LegacyUpload, AFailedCreateStopsTheUpload) {
    const char* const replies[] = {"{\"code\":4010}", "{\"code\":1005,\"message\":\"no right\"}",
                                   "{\"code\":19}"};
    // Replies and codes are paired by position. A 4010 that brings no file with it ends the upload
    // like the other codes, whereas one that names the file leads on to the exists request, as the
    // next test shows.
    const int expected[] = {4010, 1005, 19};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(replies[i]);
        service_->ClearRequests();
        service_->InjectFault("/v2/xfile/file/upload/create", 200, replies[i]);
        std::shared_ptr<CUploadData> data;
        EXPECT_EQ(Upload("refused.txt", "x", data), static_cast<ErrorNo>(expected[i]));
        EXPECT_EQ(Requests("/xfile/file/block/upload"), 0);
        EXPECT_EQ(Requests("/v2/xfile/file/upload/commit"), 0);
    }
}

TEST_F(LegacyUpload, ExistingNamesAndKnownContents) {
    std::shared_ptr<CUploadData> first;
    ASSERT_EQ(Upload("doc.txt", "version one", first), Err_None);

    // Same name, new content: create answers 4010 with the file, the exists request follows.
    std::shared_ptr<CUploadData> second;
    service_->ClearRequests();
    ASSERT_EQ(Upload("doc.txt", "version two", second), Err_None);
    // The file keeps its id and goes from version 1 to 2, unlike the copy further down, which gets
    // a new id and starts at 1.
    EXPECT_EQ(second->m_fileId, first->m_fileId);
    EXPECT_EQ(second->m_fileVersion, 2u);
    EXPECT_EQ(Requests("/v2/xfile/file/upload/exists"), 1);
    EXPECT_EQ(Content(first->m_fileId), "version two");

    // Same name and content: nothing to send.
    std::shared_ptr<CUploadData> same;
    service_->ClearRequests();
    ASSERT_EQ(Upload("doc.txt", "version two", same), Err_None);
    EXPECT_EQ(Requests("/xfile/file/block/upload") + Requests("/v2/xfile/file/upload/commit"), 0);

    // Content the service holds under another name: no block is sent, the commit names the file.
    std::shared_ptr<CUploadData> copy;
    service_->ClearRequests();
    ASSERT_EQ(Upload("copy.txt", "version two", copy), Err_None);
    EXPECT_NE(copy->m_fileId, first->m_fileId);
    EXPECT_EQ(copy->m_fileVersion, 1u);
    EXPECT_EQ(Requests("/xfile/file/block/upload"), 0);
    EXPECT_EQ(Content(copy->m_fileId), "version two");

    // A folder of that name.
    service_->CreateItem("alice", "Folder", std::string(), false, true);
    std::shared_ptr<CUploadData> clash;
    // A file of that name would get a new version; a folder cannot, so the upload ends with this
    // code.
    EXPECT_EQ(Upload("Folder", "x", clash), TELMOR_TARGET_EXISTS);
}

TEST_F(LegacyUpload, TokenAndNameAppend) {
    // Both setters append rather than replace: "ab" and then "cd" gives "abcd". Calling one a
    // second time therefore does not correct a token or name already in the record.
    CUploadData data(L"/x", L"/y/");
    data.set_token("ab");
    data.set_token("cd");
    data.set_fileName(L"名");
    data.set_fileName(L".txt");
    EXPECT_EQ(data.get_token(), "abcd");
    EXPECT_EQ(data.get_fileName(), L"名.txt");
}

}  // namespace
}  // namespace legacy_test
