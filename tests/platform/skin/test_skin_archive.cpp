// Layouts and pictures read from a skin archive (zip) in memory.
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include "platform/skin/builder.h"
#include "tests/support/temp_dir.h"

using namespace corvane_test;

namespace {

// Writes the archive to a file, because minizip's zipOpen64 takes a path, and returns the file's
// bytes for FromZip, which reads from memory. The file is read only after zipClose, which writes
// the central directory at the end; without it a reader finds no entries.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
    TempDir dir("skinzip");
    zipFile zf = zipOpen64(dir.sub("s.zip").c_str(), APPEND_STATUS_CREATE);
    for (const auto& [name, content] : files) {
        zip_fileinfo info{};
        zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6);
        zipWriteInFileInZip(zf, content.data(), static_cast<unsigned>(content.size()));
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
    return ReadFile(dir.sub("s.zip"));
}

TEST(SkinArchive, BuildsLayoutsFromTheArchive) {
    std::string layout = ReadFile(std::string(CORVANE_SOURCE_DIR) + "/tests/platform/skin/data/every_control.xml");
    ASSERT_FALSE(layout.empty());
    // The same archive serves both uses of a resource: the builder takes the layout by its wide
    // name, and Read takes an entry in a folder by its narrow path.
    auto res = skin::CResourceUI::FromZip(Zip({{"every_control.xml", layout}, {"image/a.txt", "x"}}));
    ASSERT_NE(res, nullptr);
    skin::CPaintManagerUI pm;
    pm.Init(nullptr, res);
    skin::CDialogBuilder b;
    skin::CControlUI* root = b.Create(L"every_control.xml", L"", nullptr, &pm);
    ASSERT_NE(root, nullptr) << b.GetLastError();
    pm.AttachDialog(root);
    EXPECT_NE(pm.FindControl(L"btnok"), nullptr);
    std::string bytes;
    EXPECT_TRUE(res->Read(std::string("image\\a.txt"), &bytes));  // backslashes name folders too
    EXPECT_EQ(bytes, "x");
    EXPECT_EQ(b.Create(L"missing.xml", L"", nullptr, &pm), nullptr);
}

TEST(SkinArchive, RefusedArchiveGivesNoResource) {
    std::string error;
    // The error pointer is optional: the test above leaves it out, and here it receives the reason
    // for the null result.
    EXPECT_EQ(skin::CResourceUI::FromZip("not a zip", &error), nullptr);
    EXPECT_FALSE(error.empty());
}

}  // namespace
