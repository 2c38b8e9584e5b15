// The update check against the stand-in's update site: each package it offers ends in its
// result code, and only a signed installer is ever started.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/Upgrade/Updator.h"
#include "tests/support/service_fixture.h"
#include "tests/support/settings_home.h"
#include "tests/support/temp_dir.h"

namespace {

using corvane_test::ReadFile;
using corvane_test::WriteFile;

// Looks every 20 ms, so a timeout of 300 means 15 looks. The look after the loop catches a file
// that appears during the last pause, and makes a timeout of 0 still check once.
bool WaitForFile(const std::string& path, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (::access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::access(path.c_str(), F_OK) == 0;
}

class UpdatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The domain name contains & and = on purpose: CheckValuesArriveWhole expects it back in
        // one piece.
        corvane_test::UseSettingsIn(dir_, L"corvo&x=1");
        CAppSettings& settings = CAppSettings::GetInstance();
        // One slash too many at the end is dropped.
        settings.SetItem(L"", AppSettingKeys::kUpdateUrl, FromUtf8(service_.base_url() + "/update/check/"));
        const std::string key = corvane_test::JsonStringMember(service_.Get("/_admin/update/key").body, "public_key");
        // 64 hex digits are the 32 bytes of an Ed25519 key. Stopping here avoids failures further
        // on that would look like bad signatures.
        ASSERT_EQ(key.size(), 64u);
        settings.SetItem(L"", L"update_public_key", FromUtf8(key));
        // The object outlives each test, so its inputs are set again and the installer path of an
        // earlier test is cleared.
        CUpdator& updator = CUpdator::GetInstance();
        updator.local_folder = FromUtf8(staging_);
        updator.user_name = "alice 张";
        updator.current_version = "1.0.0";
        updator.domain_id = 7;
        updator.installer_path.clear();
        updator.callback = [this](int code, const std::string& path) {
            codes_.push_back(code);
            path_ = path;
        };
    }
    // The callback captures this fixture, so it must be gone before the fixture is destroyed.
    void TearDown() override { CUpdator::GetInstance().callback = nullptr; }

    int Check(const std::string& offered) {
        service_.Admin("/update/case", "{\"case\":\"" + offered + "\"}");
        codes_.clear();
        CUpdator::GetInstance().Start();
        // Join waits for the check to end, so codes_ is read after the callback has run.
        CUpdator::GetInstance().Join();
        EXPECT_EQ(codes_.size(), 1u);
        // -1 stands for a callback that never came, and avoids calling back() on an empty vector.
        return codes_.empty() ? -1 : codes_.back();
    }

    corvane_test::StandInService service_;
    corvane_test::TempDir dir_{"updator"};
    // Built from dir_, so it has to be declared after it: members are initialized in the order of
    // declaration.
    std::string staging_ = dir_.sub("app/upgrade/");
    std::vector<int> codes_;
    std::string path_;
};

TEST_F(UpdatorTest, EachOfferedPackageGivesItsCodeAndOnlyASignedOneRuns) {
    const std::string installer = staging_ + "corvane-setup.sh";
    // The installer in the signed package leaves this file behind when it runs, which is how the
    // test can tell that it was started.
    const std::string mark = staging_ + "installer_ran";
    struct Case {
        const char* offered;
        int code;
    } cases[] = {{"none", TELMOR_NO_UPDATE},        {"downgrade", TELMOR_NO_UPDATE}, {"unsigned", TELMOR_UPGRADE_FAILED},
                 {"tampered", TELMOR_UPGRADE_FAILED}, {"dotdot", TELMOR_UNPACK_FAILED}};
    for (const Case& c : cases) {
        EXPECT_EQ(Check(c.offered), c.code) << c.offered;
        // A refused installer is not left to be started.
        EXPECT_FALSE(StartVerifiedInstaller(installer)) << c.offered;
        // Waits a moment instead of looking once, because a wrongly started installer would need
        // some time to leave its mark.
        EXPECT_FALSE(WaitForFile(mark, 300)) << c.offered;
    }
    // One level above the staging folder, where an entry named "../escape.sh" would end up.
    EXPECT_EQ(::access(dir_.sub("app/escape.sh").c_str(), F_OK), -1);
    // Each callback overwrites path_ and Check does not clear it, so this is the path reported by
    // the last row.
    EXPECT_TRUE(path_.empty());

    ASSERT_EQ(Check("signed"), TELMOR_UPGRADE_READY);
    EXPECT_EQ(path_, installer);
    EXPECT_EQ(CUpdator::GetInstance().latest_version, "9.0.0");
    EXPECT_EQ(CUpdator::GetInstance().upgrade_info, "新版本\r\n修复了若干问题");
    EXPECT_NE(service_.Requests("/update/site/signed/pkg/signed.zip"), "[]");
    // A second check reuses the installer that is there.
    service_.ClearRequests();
    EXPECT_EQ(Check("signed"), TELMOR_UPGRADE_READY);
    // The request log was cleared before the second check, so an empty list means the package was
    // not fetched again.
    EXPECT_EQ(service_.Requests("/update/site/signed/pkg/signed.zip"), "[]");

    // The signature is checked again right before the start.
    const std::string good = ReadFile(installer);
    // The extra line changes the signed bytes while the signature file stays as it was.
    WriteFile(installer, good + "rm -rf /tmp/x\n");
    EXPECT_FALSE(StartVerifiedInstaller(installer));
    // With the exact bytes back in place the old signature fits again.
    WriteFile(installer, good);
    ASSERT_TRUE(StartVerifiedInstaller(installer));
    ASSERT_TRUE(WaitForFile(mark, 5000));
    // The file may exist before its content is written; the pause gives the installer time to
    // finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ReadFile(mark), "/update\n");
}

TEST_F(UpdatorTest, CheckValuesArriveWhole) {
    Check("none");
    // The answer that carries the public key also lists the check requests the service has
    // received, with their decoded parameters.
    const std::string checks = service_.Get("/_admin/update/key").body;
    EXPECT_NE(checks.find("\"UserName\":\"alice 张\""), std::string::npos) << checks;
    EXPECT_NE(checks.find("\"domainName\":\"corvo&x=1\""), std::string::npos) << checks;
    // Without encoding, the "&x=1" in the domain name would have arrived as a parameter of its own
    // called x.
    EXPECT_EQ(checks.find("\"x\":"), std::string::npos) << checks;
}

TEST_F(UpdatorTest, NoUpdateAddressAnswersAtOnceWithoutARequest) {
    // Overrides the address stored by SetUp. A good package is on offer, so the failure can come
    // only from the empty address, and Check still demands exactly one callback.
    CAppSettings::GetInstance().SetItem(L"", AppSettingKeys::kUpdateUrl, L"");
    service_.ClearRequests();
    EXPECT_EQ(Check("signed"), TELMOR_UPGRADE_FAILED);
    EXPECT_EQ(service_.Requests("/update/check"), "[]");
}

}  // namespace
