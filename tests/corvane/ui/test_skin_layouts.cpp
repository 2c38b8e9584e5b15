// The program's skin archive through the skin library: every layout builds, and every form
// layout lays out at its own size with each named control inside the window.
#include <gtest/gtest.h>

#include <set>

#include "platform/text.h"
#include "platform/zip_archive.h"
#include "tests/corvane/ui/form_test_support.h"

using namespace corvane_test;

namespace {

TEST(SkinLayouts, EveryLayoutOfTheArchiveBuildsAndFitsItsWindow) {
    std::string archive(corvane::EmbeddedSkinArchive());
    platform::ZipArchive zip;
    ASSERT_TRUE(zip.OpenMemory(archive.data(), archive.size()));
    auto res = ProgramSkin();
    ASSERT_NE(res, nullptr);
    int forms = 0;
    for (const std::string& name : zip.Entries()) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) continue;
        if (name == "strings.xml" || name == "scrollbar.xml" || name == "tray_menu.xml") continue;
        skin::CPaintManagerUI pm;
        pm.Init(nullptr, res);
        StandInControls standins;
        skin::CDialogBuilder b;
        skin::CControlUI* root = b.Create(res, platform::Utf8ToWide(name), L"", &standins, &pm);
        ASSERT_NE(root, nullptr) << name << ": " << b.GetLastError();
        EXPECT_EQ(b.GetLastError(), "") << name;
        pm.AttachDialog(root);
        skin::CDuiSize size = pm.GetInitSize();
        if (size.cx <= 0 || size.cy <= 0) continue;  // a row or a part, sized by its owner
        ++forms;
        // The window opens at its size only when the size limits allow it.
        const skin::CDuiSize mn = pm.GetMinInfo(), mx = pm.GetMaxInfo();
        EXPECT_TRUE(size.cx >= mn.cx && size.cy >= mn.cy) << name << ": smaller than its minimum";
        EXPECT_TRUE((mx.cx <= 0 || size.cx <= mx.cx) && (mx.cy <= 0 || size.cy <= mx.cy)) << name << ": larger than its maximum";
        pm.SetClientSize(size.cx, size.cy);
        pm.UpdateLayout();
        EXPECT_EQ(ControlsOutside(pm, size), std::vector<std::wstring>{}) << name;
    }
    EXPECT_GE(forms, 12);
}

TEST(SkinLayouts, TheFormsFindTheirLayouts) {
    auto res = ProgramSkin();
    for (const char* file : {"aboutdlg.xml", "filehistoryviewdlg.xml", "foldersharelist.xml", "logindlg.xml",
                             "MakeFileOutLinkDlg.xml", "messagebox.xml", "optionsdlg.xml", "totalSyncSet.xml",
                             "setting_server_address_dlg.xml", "shutdown.xml", "synclistdlg.xml", "settingdlg.xml"}) {
        std::string bytes;
        EXPECT_TRUE(res->Read(std::string(file), &bytes)) << file;
    }
    std::string bytes;
    EXPECT_FALSE(res->Read(std::string("formui.xml"), &bytes));
}

}  // namespace
