/*
 * Checks that a record line equals the record's own JSON text, that opening the recorder trims old
 * day folders, and that two recordings get different folders. The output goes to a temporary
 * directory and is read back from disk. A fake clock and a fake sleeper share one variable, so no
 * real time passes. The recorder is opened first, then begin_record picks the folder that the
 * later writes go to.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/PathHelper.h"
#include "corvane/scan/snapshot_recorder.h"
#include "tests/corvane/scan/scan_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tessary::filesystem;
using corvane_test::ReadFile;
using corvane_test::TempDir;
using corvane_test::WriteFile;

TEST(SnapshotRecorder, RecordLineIsTheRecordsJsonText) {
    std::vector<xfile_ptr> records;
    // The path mixes a quote, a backslash, a tab, a newline, the control byte 0x01 and Chinese
    // text, so both writers must escape them alike.
    auto a = scan_test::Rec("/R/\"q\"\\ \t\n\x01 文件.txt", 1, 12, 34);
    // This is the largest unsigned 64-bit value; going through a signed type would change it.
    a->xid = 18446744073709551615ull;
    a->version = -3;
    a->sha1 = "AbC";
    a->role = -1;
    a->locked = 1;
    a->status = 2;
    records.push_back(a);
    records.push_back(scan_test::Folder("/R"));
    records.push_back(std::make_shared<xfile>());
    for (const xfile_ptr& r : records) {
        std::string line;
        append_record_line(line, *r);
        EXPECT_EQ(line, r->to_json_string());
    }
}

TEST(SnapshotRecorder, KeepsFiveNewestDayFolders) {
    TempDir dir;
    const std::string root = dir.sub("42");
    for (const char* day : {"2024-05-01", "2024-05-02", "2024-05-03", "2024-05-04", "2024-05-05", "2024-05-06",
                            "2024-05-07"})
        WriteFile(root + "/" + day + "/x/y.txt", "1");
    WriteFile(root + "/note.txt", "keep");
    snapshot_recorder recorder;
    recorder.open(FromUtf8(root));
    struct stat st;
    // Seven day folders less the five kept leaves the two oldest, 05-01 and 05-02, to be deleted.
    EXPECT_NE(::stat((root + "/2024-05-01").c_str(), &st), 0);
    EXPECT_NE(::stat((root + "/2024-05-02").c_str(), &st), 0);
    for (const char* day : {"2024-05-03", "2024-05-07"}) EXPECT_EQ(::stat((root + "/" + day).c_str(), &st), 0);
    EXPECT_EQ(ReadFile(root + "/note.txt"), "keep");
}

TEST(SnapshotRecorder, RecordFoldersAndFiles) {
    TempDir dir;
    snapshot_recorder recorder;
    std::time_t now = 1714568709;  // a fixed moment
    std::vector<int> pauses;
    recorder.clock = [&] { return now; };
    recorder.sleeper = [&](int ms) {
        pauses.push_back(ms);
        // The clock has to move with the pause: one 1000 ms pause takes it from 1714568709 to
        // 1714568710, which gives the second recording a new folder.
        now += 1;
    };
    recorder.open(FromUtf8(dir.sub("42")));
    recorder.begin_record();
    const std::wstring first = recorder.record_folder();
    recorder.begin_record();
    EXPECT_NE(recorder.record_folder(), first);
    EXPECT_EQ(pauses, std::vector<int>{1000});

    for (int i = 0; i < 3; ++i) recorder.write_page_result("{\"data\":[]}");
    recorder.write_error_tag(L"错误一");
    recorder.write_error_tag(L"错误二");
    recorder.write_snapshot_info("{\"start_opver\":5}");
    change_xfiles changes;
    changes.add(scan_test::Rec("/R/a"));
    recorder.write_local_changes(changes);
    const std::string folder = ToUtf8(recorder.record_folder());
    EXPECT_EQ(ReadFile(folder + "/page_result.txt"), "{\"data\":[]}\n{\"data\":[]}\n{\"data\":[]}\n");
    // The second tag replaced the first, whereas the three page results above were appended one
    // per line.
    EXPECT_EQ(ReadFile(folder + "/error_tag.txt"), "错误二\n");
    EXPECT_EQ(ReadFile(folder + "/snapshot_info.txt"), "{\"start_opver\":5}\n");
    EXPECT_EQ(ReadFile(folder + "/change_local_add_file.txt"), changes.add_files[0]->to_json_string());
    EXPECT_EQ(ReadFile(folder + "/change_local_delete_folder.txt"), "");
}

}  // namespace
