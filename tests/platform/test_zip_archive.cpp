/*
 * Checks the in-memory zip reader against archives written by minizip, both intact and
 * deliberately damaged. The helpers build a zip in a temporary folder and hand back its bytes,
 * which some tests then patch or cut before opening. Faults fall into two stages: unsafe names,
 * duplicates and broken structure must fail the open, while damaged entry data is found only when
 * that entry is read.
 */
#include "platform/zip_archive.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

using platform::ZipArchive;
using namespace corvane_test;

namespace {

// A zip made by minizip's writer from (name, content) pairs, returned as bytes.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& files) {
    TempDir dir("zip");
    const std::string path = dir.sub("a.zip");
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(nullptr, zf);
    for (const auto& [name, content] : files) {
        zip_fileinfo info{};
        EXPECT_EQ(ZIP_OK, zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0,
                                              nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION));
        EXPECT_EQ(ZIP_OK, zipWriteInFileInZip(zf, content.data(), static_cast<unsigned>(content.size())));
        EXPECT_EQ(ZIP_OK, zipCloseFileInZip(zf));
    }
    // Closing writes the central directory, so the file can be read back only after this.
    EXPECT_EQ(ZIP_OK, zipClose(zf, nullptr));
    return ReadFile(path);
}

// Overwrites the 32-bit uncompressed size of the first entry's central directory record.
void SetCentralUncompressedSize(std::string* zip, std::uint32_t size) {
    const std::string sig("PK\x01\x02", 4);
    // Central records follow all the local headers and data, so the search from the front finds
    // the first entry's record. A failed ASSERT leaves only this helper, not the calling test.
    std::size_t at = zip->find(sig);
    ASSERT_NE(std::string::npos, at);
    std::memcpy(&(*zip)[at + 24], &size, 4);  // little-endian host
}

}  // namespace

TEST(ZipArchive, ListsAndReadsEntriesByNameIgnoringCaseAndSlashKind) {
    const std::string big(200000, 'x');
    std::string zip = MakeZip({{"strings.xml", "<Strings/>"}, {"SyncListDlg/state_up.png", big},
                               {"empty.txt", ""}, {"folder/", ""}});
    ZipArchive archive;
    std::string error;
    ASSERT_TRUE(archive.OpenMemory(zip.data(), zip.size(), &error)) << error;
    // The folder entry is left out, and the others keep archive order and their original spelling.
    EXPECT_EQ((std::vector<std::string>{"strings.xml", "SyncListDlg/state_up.png", "empty.txt"}),
              archive.Entries());
    std::string bytes;
    ASSERT_TRUE(archive.Read("syncListDlg\\STATE_UP.png", &bytes));
    EXPECT_EQ(big, bytes);
    ASSERT_TRUE(archive.Read("strings.xml", &bytes));
    EXPECT_EQ("<Strings/>", bytes);
    // An empty entry is a successful read, and it must clear the text left in the buffer by the
    // read before.
    ASSERT_TRUE(archive.Read("empty.txt", &bytes));
    EXPECT_EQ("", bytes);
    EXPECT_TRUE(archive.Contains("STRINGS.XML"));
    EXPECT_FALSE(archive.Read("missing.xml", &bytes));
    EXPECT_FALSE(archive.Read("folder/", &bytes));
}

TEST(ZipArchive, EntryNamesThatLeaveTheFolderAreUnsafe) {
    // Two dots are refused only as a whole path part, so "a..b.png" passes. The hex escape in
    // "a/\x01b" takes all three digits, which makes the last character the single control byte
    // 0x1B.
    const struct {
        const char* name;
        bool safe;
    } cases[] = {
        {"a.xml", true},         {"image/icon.png", true}, {"dir/", true},
        {"a..b.png", true},      {"../x", false},          {"a/../../x", false},
        {"..\\x", false},        {"a\\..\\..\\x", false},  {"/etc/passwd", false},
        {"\\abs", false},        {"C:x", false},           {"c:/x", false},
        {"a//b", false},         {"./a", false},           {"..", false},
        {"", false},             {"a/\x01b", false},       {"\xff\xfe", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.safe, ZipArchive::IsSafeEntryName(c.name)) << c.name;
    }
}

TEST(ZipArchive, HostileArchivesAreRefusedWhole) {
    std::string good = MakeZip({{"a.xml", "<a/>"}, {"b.png", std::string(5000, 'b')}});
    std::string huge = good;
    // This stays below 0xFFFFFFFF, which in the zip format says the size is held in a zip64 field.
    SetCentralUncompressedSize(&huge, 0xFFFFFFF0u);
    // One bad entry spoils the archive even beside a good one, as in the first case. "a.xml" and
    // "A.XML" collide because lookup ignores case. Cutting 10 bytes leaves only part of the
    // 22-byte end record.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"parent entry", MakeZip({{"a.xml", "<a/>"}, {"../x", "evil"}})},
        {"absolute entry", MakeZip({{"/tmp/x", "evil"}})},
        {"backslash parent", MakeZip({{"skin\\..\\..\\x", "evil"}})},
        {"same entry twice", MakeZip({{"a.xml", "1"}, {"A.XML", "2"}})},
        {"huge declared size", huge},
        {"truncated", good.substr(0, good.size() / 2)},
        {"truncated end record", good.substr(0, good.size() - 10)},
        {"not a zip", std::string(300, 'z')},
        {"empty", std::string()},
    };
    for (const auto& c : cases) {
        ZipArchive archive;
        std::string error;
        EXPECT_FALSE(archive.OpenMemory(c.bytes.data(), c.bytes.size(), &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_FALSE(archive.IsOpen()) << c.what;
        EXPECT_TRUE(archive.Entries().empty()) << c.what;
    }
}

TEST(ZipArchive, DamagedEntryDataIsNotHandedOut) {
    const std::string content(5000, 'c');
    std::string zip = MakeZip({{"c.bin", content}});
    // A declared size that does not match the data.
    std::string lying = zip;
    // Declares 4999 bytes for 5000 bytes of data: the archive still opens, and the mismatch must
    // come out in Read.
    SetCentralUncompressedSize(&lying, static_cast<std::uint32_t>(content.size() - 1));
    // Flipped compressed bytes: the checksum fails.
    std::string flipped = zip;
    // The local header has 30 fixed bytes, then the 5-byte name, and MakeZip adds no extra field,
    // so data starts at 35 and the changed byte is number 40.
    const std::size_t data_at = 30 + std::strlen("c.bin");
    flipped[data_at + 5] = static_cast<char>(flipped[data_at + 5] ^ 0x55);
    for (const std::string* bytes : {&lying, &flipped}) {
        ZipArchive archive;
        // Opening must succeed here, otherwise the Read checks below would prove nothing about
        // entry data.
        ASSERT_TRUE(archive.OpenMemory(bytes->data(), bytes->size()));
        std::string out;
        std::string error;
        EXPECT_FALSE(archive.Read("c.bin", &out, &error));
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(error.empty());
    }
}
