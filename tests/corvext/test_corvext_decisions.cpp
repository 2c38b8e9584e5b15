// The plug-in's decisions against a stand-in Corvane: overlay predicates, space tests, the copy
// hook, the file-operation test and the plug-in's own pipe service.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "common/RpcFrm/RpcClient.h"
#include "corvext/CopyHook.h"
#include "corvext/FileOperationHook.h"
#include "corvext/NamespaceFolders.h"
#include "corvext/OverlayIcons.h"
#include "corvext/ShellExtRpcServer.h"
#include "corvext/ShellHelper.h"
#include "platform/registry.h"
#include "platform/shell_ext.h"
#include "platform/text.h"
#include "tests/support/fake_corvane.h"

using namespace corvext;
using corvane_test::FakeCorvane;
using platform::shellext::kIdNo;
using platform::shellext::kIdYes;

namespace {

// Every class but kLocked is asked about every word, so a row also states which overlays must stay
// hidden: 0x101 has to show kConflict and has to answer false for kSynced.
TEST(OverlayPredicates, EachStateWordShowsItsOverlaysOnly) {
    struct Case {
        std::uint32_t word;
        // An empty list means that none of the checked overlays may show. 0x4 gives nothing while
        // 0x5 gives kSynced, so that one bit is not enough.
        std::vector<OverlayKind> shown;
    } cases[] = {
        {0x10, {OverlayKind::kForbid}},  {0x11, {OverlayKind::kForbid}},    {0x5, {OverlayKind::kSynced}},
        {0x4, {}},                       {0x101, {OverlayKind::kConflict}}, {0x3, {OverlayKind::kSyncing}},
        {0x41, {OverlayKind::kPaused}},  {0x81, {OverlayKind::kFailed}},    {0x0, {}},
    };
    for (const auto& c : cases) {
        for (const auto& cls : kOverlayClasses) {
            // The table holds no expectation for kLocked. Without this skip, want would be false
            // for it in all rows and the test would assert something the table does not say.
            if (cls.kind == OverlayKind::kLocked) continue;
            const bool want = std::find(c.shown.begin(), c.shown.end(), cls.kind) != c.shown.end();
            EXPECT_EQ(StateShowsOverlay(cls.kind, c.word), want) << std::hex << c.word << " " << cls.emblem;
        }
    }
}

class WithSyncDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(corvane.started());
        corvane_test::WriteFile(Real("public_box/Team/a.txt"), "x");
        corvane_test::WriteFile(Real("public_box/Team/Deep/Sub/b.txt"), "x");
        // These writes also bring the folders above the files into being. The mkdir below makes a
        // single level, so it depends on Data existing by now.
        corvane_test::WriteFile(Real("private_box/Mine/c.txt"), "x");
        ::mkdir(Real("public_box2").c_str(), 0700);
        // The sync path ends in a separator. Tests rely on it when they append a name directly, as
        // in upper + L"PUBLIC_BOX/TEAM/A.TXT".
        sync_ = platform::Utf8ToWide(corvane.dir().sub("Data/"));
        corvane.SetSyncPath(sync_);
    }
    // Real gives the UTF-8 path for file calls and Path the wide form of the same path for the
    // plug-in's functions.
    std::string Real(const std::string& rel) { return corvane.dir().sub("Data/" + rel); }
    std::wstring Path(const std::string& rel) { return platform::Utf8ToWide(Real(rel)); }

    FakeCorvane corvane;
    std::wstring sync_;
};

// The space folder itself lies outside both strict tests: public_box counts only when the second
// argument of IsInPublicSpace is true, with or without a trailing separator. public_box2/x fails
// everywhere, so a bare text prefix is not enough; the match has to end at a separator.
TEST_F(WithSyncDir, SpaceTestsIgnoreCaseAndSeparatorsButNotSiblings) {
    const std::wstring upper = platform::AsciiUpper(sync_);
    // The same directory with backslashes. The row built on it also doubles one separator after
    // public_box, so a run of separators has to count as one.
    std::wstring back = sync_;
    for (auto& c : back)
        if (c == L'/') c = L'\\';
    struct Case {
        std::wstring path;
        // The first column is IsInSyncSpace; the other two are IsInPublicSpace without and with
        // the folder itself. private_box/Mine is true, false, false: inside the sync space but not
        // the public one.
        bool in_sync_space, in_public, in_public_or_equal;
    } cases[] = {
        {Path("public_box/Team/a.txt"), true, true, true},
        {upper + L"PUBLIC_BOX/TEAM/A.TXT", true, true, true},
        {back + L"public_box\\\\Team\\a.txt", true, true, true},
        {Path("public_box"), false, false, true},
        {Path("public_box/"), false, false, true},
        {Path("public_box2/x"), false, false, false},
        {Path("private_box/Mine"), true, false, false},
        {Path("private_box"), false, false, false},
        {platform::Utf8ToWide(corvane.dir().sub("elsewhere")), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::WideToUtf8(c.path));
        EXPECT_EQ(ShellHelper::IsInSyncSpace(c.path), c.in_sync_space);
        EXPECT_EQ(ShellHelper::IsInPublicSpace(c.path, false), c.in_public);
        EXPECT_EQ(ShellHelper::IsInPublicSpace(c.path, true), c.in_public_or_equal);
    }
}

// Takes the two steps of a COM client: create the object as IUnknown, then ask it for the copy
// hook interface. EXPECT is used because the ASSERT macros return no value and do not compile in a
// function that returns one.
platform::com::ComPtr<platform::shellext::ICopyHookW> MakeHook() {
    platform::com::ComPtr<platform::com::IUnknownBase> unknown;
    EXPECT_EQ(CreateCopyHook(unknown.out()), S_OK);
    platform::com::ComPtr<platform::shellext::ICopyHookW> hook;
    EXPECT_EQ(unknown->QueryInterface(platform::shellext::kIidCopyHookW, hook.put()), S_OK);
    return hook;
}

// Renaming a shared root is refused without any known state, while deleting it depends on the
// state: 0x10 lets the delete through and 0x5 refuses it. A copy or move is judged by its
// destination, since the source lies outside the sync directory. Team/Deep/Sub is two levels below
// the root and may be renamed.
TEST_F(WithSyncDir, CopyHookProtectsSharedRoots) {
    auto hook = MakeHook();
    const std::wstring team = Path("public_box/Team");
    const std::wstring outside = platform::Utf8ToWide(corvane.dir().sub("Outside"));
    const std::wstring kRootText = L"balloon 0 澜舟企业云盘同步版 共享根目录不允许添加、删除、移动和重命名";
    const std::wstring kCopyText = L"balloon 0 澜舟企业云盘同步版 不允许拷贝目录到共享根目录";
    struct Case {
        const char* what;
        std::uint32_t op;
        std::wstring src, dst;
        std::uint32_t state;  // of the source; 0: no answer
        std::uint32_t want;
        // Whole text of the balloon request; empty means that the row must send none.
        std::wstring balloon;
    } cases[] = {
        {"rename root", kFoRename, team, Path("public_box/Team2"), 0, kIdNo, kRootText},
        {"rename root, other case", kFoRename, platform::AsciiUpper(team), L"", 0, kIdNo, kRootText},
        {"delete unsynced root", kFoDelete, team, L"", 0x10, kIdYes, L""},
        {"delete synced root", kFoDelete, team, L"", 0x5, kIdNo, kRootText},
        {"copy into the space folder", kFoCopy, outside, Path("public_box/Outside"), 0, kIdNo, kCopyText},
        {"move into the space folder", kFoMove, outside, Path("public_box/Outside"), 0, kIdNo, kCopyText},
        {"rename two levels down", kFoRename, Path("public_box/Team/Deep/Sub"), Path("public_box/Team/Deep/S2"), 0,
         kIdYes, L""},
        {"personal space", kFoDelete, Path("private_box/Mine"), L"", 0, kIdYes, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A state set for one row must not decide a later one. Rows with state 0 need the question
        // to stay unanswered.
        corvane.ClearAnswers();
        if (c.state) corvane.SetState(c.src, c.state);
        EXPECT_EQ(hook->CopyCallback(nullptr, c.op, 0, c.src, 0, c.dst, 0), c.want);
        const auto calls = corvane.calls();
        if (c.balloon.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            // The full list is compared, so a refusal must show exactly one balloon, and a second
            // one or another text fails the row.
            EXPECT_EQ(calls, std::vector<std::wstring>{c.balloon});
        }
    }
    // Codes other than 1 to 4 ask nothing.
    const int asked = corvane.count(L"/moravo/");
    // 0 and 5 are the values just outside the accepted range. The count of requests is compared
    // with the figure taken before, because the table above has already caused some.
    EXPECT_EQ(hook->CopyCallback(nullptr, 0, 0, team, 0, L"", 0), kIdYes);
    EXPECT_EQ(hook->CopyCallback(nullptr, 5, 0, team, 0, L"", 0), kIdYes);
    EXPECT_EQ(corvane.count(L"/moravo/"), asked);
    // Lifted protection lets everything through.
    SetPrtEnableChange(true);
    // This is the request shape that the table refuses, so the switch alone makes the difference.
    EXPECT_EQ(hook->CopyCallback(nullptr, kFoRename, 0, team, 0, Path("public_box/T3"), 0), kIdYes);
    // The switch is set through a free function and not on the hook, so it would outlast this
    // hook. Turning it back also proves that the refusal returns for a hook that already exists.
    SetPrtEnableChange(false);
    EXPECT_EQ(hook->CopyCallback(nullptr, kFoRename, 0, team, 0, Path("public_box/T3"), 0), kIdNo);
}

// An empty text means allowed. Role 1 is refused all four kinds and role 2 the delete, both
// without a lock. A lock stops rename, delete and move for roles 2, 5 and 4, but not an add: role
// 4 adding to a locked x passes.
TEST(FileOperationRules, RoleAndLockTable) {
    struct Case {
        std::uint32_t role;
        FileOperationKind kind;
        // Compared with exact case, unlike the path tests above: role 0 may not add to public_box
        // but may add to Public_box. Roles 3 and 5 may add to public_box too.
        const wchar_t* last;
        bool locked;
        const wchar_t* want;
    } cases[] = {
        {1, kOpAdd, L"x", false, L"查看者无新增权限"},     {1, kOpDelete, L"x", false, L"查看者无删除权限"},
        {1, kOpRename, L"x", false, L"查看者无重命名权限"}, {1, kOpMove, L"x", false, L"查看者无移动权限"},
        {2, kOpDelete, L"x", false, L"编辑者无删除权限"},   {2, kOpAdd, L"public_box", false, L"不支持从本地添加根文件夹和文件"},
        {2, kOpRename, L"x", true, L"文件被他人锁定，无法执行重命名"},
        {2, kOpMove, L"x", false, L""},                     {3, kOpAdd, L"public_box", false, L""},
        {5, kOpDelete, L"x", true, L"文件被他人锁定，无法执行删除"},
        {5, kOpAdd, L"public_box", false, L""},             {0, kOpAdd, L"public_box", false, L"不支持从本地添加根文件夹和文件"},
        {0, kOpAdd, L"Public_box", false, L""},             {4, kOpMove, L"x", true, L"文件被他人锁定，无法执行移动"},
        {4, kOpAdd, L"x", true, L""},                       {0, kOpDelete, L"x", false, L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileOperationRefusal(c.role, c.kind, c.last, c.locked), c.want)
            << c.role << " " << c.kind << " " << platform::WideToUtf8(c.last);
}

// The shell's own file-operation object: records what was queued and performed.
class ShellFileOperation final : public platform::shellext::IFileOperation {
public:
    // Offers no other interface, so the hook has to work with the pointer it was handed.
    HRESULT QueryInterface(const platform::Guid&, void**) override { return E_NOINTERFACE; }
    std::uint32_t AddRef() override { return ++refs; }
    // Counts but does not delete, since the tests hold this object as a fixture member or a local
    // variable. Deleting it at zero would free memory that was not allocated with new.
    std::uint32_t Release() override { return --refs; }
    HRESULT RenameItem(const std::wstring& i, const std::wstring&) override { return Q(L"rename " + i); }
    // The forms for several items record how many there were and not which: three deletes would
    // read "deletes 3".
    HRESULT RenameItems(const std::vector<std::wstring>& i, const std::wstring&) override { return Q(L"renames", i); }
    HRESULT MoveItem(const std::wstring& i, const std::wstring&, const std::wstring&) override { return Q(L"move " + i); }
    HRESULT MoveItems(const std::vector<std::wstring>& i, const std::wstring&) override { return Q(L"moves", i); }
    HRESULT CopyItem(const std::wstring& i, const std::wstring&, const std::wstring&) override { return Q(L"copy " + i); }
    HRESULT CopyItems(const std::vector<std::wstring>& i, const std::wstring&) override { return Q(L"copies", i); }
    HRESULT DeleteItem(const std::wstring& i) override { return Q(L"delete " + i); }
    HRESULT DeleteItems(const std::vector<std::wstring>& i) override { return Q(L"deletes", i); }
    // Records the new name and leaves out the folder, so a test sees "new New Folder" whatever the
    // target was.
    HRESULT NewItem(const std::wstring& f, std::uint32_t, const std::wstring& n) override { return Q(L"new " + n); }
    // Leaves queued as it is, so a test can still read the requests after a perform.
    HRESULT PerformOperations() override {
        ++performed;
        return S_OK;
    }
    std::vector<std::wstring> queued;
    int performed = 0;
    // Starts at one for the reference the test itself holds, so the hook's own AddRef and Release
    // pairs do not bring the count to zero.
    std::uint32_t refs = 1;

private:
    HRESULT Q(const std::wstring& what) {
        queued.push_back(what);
        return S_OK;
    }
    HRESULT Q(const std::wstring& what, const std::vector<std::wstring>& items) {
        return Q(what + L" " + std::to_wstring(items.size()));
    }
};

class FileOperationTest : public WithSyncDir {
protected:
    void SetUp() override {
        WithSyncDir::SetUp();
        ASSERT_EQ(HookFileOperation(&shell, hooked.out()), S_OK);
    }
    using Hooked = platform::com::ComPtr<platform::shellext::IFileOperation>;
    // Reduces the recorded calls to the message texts of the balloons, dropping other requests.
    std::vector<std::wstring> Balloons() {
        std::vector<std::wstring> out;
        // The text after the last space is the message: "balloon 0 title text" yields "text". This
        // works because the messages contain no space themselves.
        for (const auto& c : corvane.calls())
            if (c.compare(0, 8, L"balloon ") == 0) out.push_back(c.substr(c.rfind(L' ') + 1));
        return out;
    }
    // Declared before hooked and therefore destroyed after it, so that the hook can still release
    // its reference on a living object.
    ShellFileOperation shell;
    Hooked hooked;
};

TEST_F(FileOperationTest, RefusalsDropTheRequestAndShowOneBalloon) {
    const std::wstring file = Path("public_box/Team/a.txt");
    const std::wstring folder = Path("public_box/Team/Deep");
    // Owner deleting a file another user locked; then the same file locked by the owner.
    corvane.SetRole(file, 5);
    corvane.SetLock(file, 4);
    // A refusal still returns S_OK. The caller cannot tell it from success; the empty queue and
    // the balloon are what show it.
    EXPECT_EQ(hooked->DeleteItem(file), S_OK);
    EXPECT_TRUE(shell.queued.empty());
    EXPECT_EQ(Balloons(), std::vector<std::wstring>{L"文件被他人锁定，无法执行删除"});
    // The role stays 5, so the change of lock value from 4 to 3 is all that lets the second delete
    // through.
    corvane.SetLock(file, 3);
    hooked->DeleteItem(file);
    EXPECT_EQ(shell.queued, std::vector<std::wstring>{L"delete " + file});

    // Editor deleting a folder: refused without asking for a lock.
    corvane.ClearAnswers();
    corvane.SetRole(folder, 2);
    hooked->DeleteItem(folder);
    EXPECT_EQ(Balloons(), std::vector<std::wstring>{L"编辑者无删除权限"});
    EXPECT_EQ(corvane.count(L"/moravo/queryfilelockedstate"), 0);

    // Several items, the second refused: none is queued and one balloon is shown.
    corvane.ClearAnswers();
    shell.queued.clear();
    const std::wstring other = Path("public_box/Team/Deep/Sub/b.txt");
    corvane.SetRole(file, 5);
    corvane.SetRole(other, 1);
    corvane.SetRole(folder, 1);
    // The first item would be allowed alone, yet it is dropped with the others. The third would be
    // refused as well, but the single balloon shows that the first refusal settles the whole
    // request.
    hooked->DeleteItems({file, other, folder});
    EXPECT_TRUE(shell.queued.empty());
    EXPECT_EQ(Balloons(), std::vector<std::wstring>{L"查看者无删除权限"});

    // Viewer moving a file out of the space; copying it out is allowed.
    corvane.ClearAnswers();
    corvane.SetRole(file, 1);
    const std::wstring outside = platform::Utf8ToWide(corvane.dir().sub("Outside"));
    hooked->MoveItem(file, outside, L"");
    EXPECT_EQ(Balloons(), std::vector<std::wstring>{L"查看者无移动权限"});
    // The role is still 1 here. The queue holds just this copy, which also proves that the move
    // before it was not passed on.
    hooked->CopyItem(file, outside, L"");
    EXPECT_EQ(shell.queued, std::vector<std::wstring>{L"copy " + file});

    // The personal space asks nothing but the sync directory.
    corvane.ClearAnswers();
    hooked->RenameItem(Path("private_box/Mine/c.txt"), L"d.txt");
    EXPECT_EQ(corvane.count(L"/moravo/queryfileRole"), 0);
    // The last entry is read because the copy from the step before is still in the queue.
    EXPECT_EQ(shell.queued.back(), L"rename " + Path("private_box/Mine/c.txt"));
}

// A refused NewItem goes to the shell object all the same, and the hook makes up for it by
// swallowing the next perform. That debt belongs to one hook object and is paid once.
TEST_F(FileOperationTest, RefusedNewItemSkipsOnlyItsOwnOperationsPerform) {
    const std::wstring space = Path("public_box");
    corvane.SetRole(space, 0);
    ShellFileOperation other_shell;
    Hooked other;
    // A second hook in the same process, over its own recorder, to show that the two do not share
    // the debt.
    ASSERT_EQ(HookFileOperation(&other_shell, other.out()), S_OK);

    EXPECT_EQ(hooked->NewItem(space, 0, L"New Folder"), S_OK);
    EXPECT_EQ(shell.queued, std::vector<std::wstring>{L"new New Folder"});  // queued all the same
    EXPECT_EQ(Balloons(), std::vector<std::wstring>{L"不支持从本地添加根文件夹和文件"});
    // Another operation of the process goes on.
    EXPECT_EQ(other->PerformOperations(), S_OK);
    EXPECT_EQ(other_shell.performed, 1);
    // Its own perform does nothing, once.
    EXPECT_EQ(hooked->PerformOperations(), S_OK);
    EXPECT_EQ(shell.performed, 0);
    // The debt was cleared by the skip, so this one reaches the shell object and the counter goes
    // from 0 to 1.
    hooked->PerformOperations();
    EXPECT_EQ(shell.performed, 1);

    // Operators and owners may add there.
    corvane.SetRole(space, 3);
    hooked->NewItem(space, 0, L"Another");
    hooked->PerformOperations();
    // Rises from 1 to 2 on the first perform after the allowed add, so an allowed NewItem leaves
    // no debt behind.
    EXPECT_EQ(shell.performed, 2);
}

// Runs the same two questions against a missing pipe and a silent one. Both have to end in the
// harmless answer: no overlay, and the file operation allowed.
TEST(CorvaneAbsent, EveryQuestionEndsAllowedWithinTheLimit) {
    corvane_test::TempDir dir("absent");
    for (bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "silent" : "missing");
        // Each pass gets its own pipe folder, so the first one finds no pipe at all.
        corvane_test::ScopedEnv env(platform::kLocalPipeFolderEnv, dir.sub(listening ? "silent" : "none").c_str());
        // A silent Corvane: the pipe exists and takes connections but nothing answers.
        platform::LocalPipeListener listener;
        if (listening) {
            ASSERT_EQ(listener.Listen("_rpcfrm_pipname_Corvane"), 0);
        }
        platform::com::ComPtr<platform::com::IUnknownBase> unknown;
        ASSERT_EQ(CreateOverlayIcon(OverlayKind::kSynced, unknown.out()), S_OK);
        platform::com::ComPtr<platform::shellext::IShellIconOverlayIdentifier> icon;
        ASSERT_EQ(unknown->QueryInterface(platform::shellext::kIidShellIconOverlayIdentifier, icon.put()), S_OK);
        // Taken after the icon is made, so that the time measured covers the two questions alone.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(icon->IsMemberOf(platform::Utf8ToWide(dir.sub("x/public_box/a")), 0), S_FALSE);
        EXPECT_TRUE(AllowFileOperation(platform::Utf8ToWide(dir.sub("x/public_box/a")), kOpDelete));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Each question asks once for the sync directory.
        EXPECT_LT(ms, 2 * ShellHelper::kCallLimitMs + 200);
    }
}

TEST(PluginPipeService, FolderActionsSwitchAndSidebarTargets) {
    // Pipes, registry and bookmarks are all moved into this folder before the service starts,
    // which keeps the test off the user's real settings.
    corvane_test::TempDir dir("corvextpipe");
    corvane_test::ScopedEnv pipes(platform::kLocalPipeFolderEnv, dir.sub("pipes").c_str());
    corvane_test::ScopedEnv reg("CORVANE_REGISTRY_DIR", dir.sub("reg").c_str());
    corvane_test::ScopedEnv config("XDG_CONFIG_HOME", dir.sub("config").c_str());
    StartRpcService();
    ASSERT_TRUE(RpcServiceStarted());
    StartRpcService();  // a second start starts nothing

    AddFolderAction(_FolderAction::Make(L"/a/源", L"/b/目标", kFoRename));
    // Longer than the 511 characters a record can hold, and without a destination, to test the cut
    // and the empty field.
    AddFolderAction(_FolderAction::Make(std::wstring(600, L'x'), L"", kFoDelete));
    RpcParamStream s;
    // The stream is both request and reply: it goes out empty and comes back with the queued
    // actions.
    ASSERT_EQ(ClientCall(kCorvextPipe, L"/moravo/GetFolderActionInfo", s), S_OK);
    // A record is 2052 bytes: 1024 for the source, 1024 for the destination and 4 for the
    // operation. The second record therefore starts at offset 2052.
    ASSERT_EQ(s.Size(), 2 * _FolderAction::kSize);
    const std::uint8_t* data = nullptr;
    s.Contiguous(&data);
    // Built with an explicit length, because the records are full of zero bytes that would end a
    // plain C string.
    const std::string bytes(reinterpret_cast<const char*>(data), s.Size());
    // Four UTF-16 characters make 8 bytes, and the terminator brings it to 10. The destination
    // below has five characters, hence 12.
    EXPECT_EQ(bytes.substr(0, 10), platform::WideToUtf16LE(L"/a/源") + std::string(2, '\0'));
    EXPECT_EQ(bytes.substr(1024, 12), platform::WideToUtf16LE(L"/b/目标") + std::string(2, '\0'));
    // kFoRename is 4, stored with the low byte first.
    EXPECT_EQ(bytes.substr(2048, 4), std::string("\x04\0\0\0", 4));
    // Byte 1020 of the source is character 510, the 511th and last x. The terminator follows at
    // 1022, and 1024 already belongs to the empty destination.
    EXPECT_EQ(bytes.substr(2052 + 1020, 6), std::string("x\0\0\0\0\0", 6));  // cut to 511 characters
    RpcParamStream again;
    ASSERT_EQ(ClientCall(kCorvextPipe, L"/moravo/GetFolderActionInfo", again), S_OK);
    // Reading hands the actions over, so a second reader gets nothing.
    EXPECT_TRUE(again.Empty());

    // 2 comes right after 1, so it must switch the permission off and not merely be ignored.
    // Ending on 0 leaves the switch off for code that runs later in this process.
    for (std::uint32_t value : {1u, 2u, 1u, 0u}) {
        RpcParamStream sw;
        sw.AppendUInt32(1);
        sw.AppendUInt32(value);
        ASSERT_EQ(ClientCall(kCorvextPipe, L"/moravo/SetPrtEnableChange", sw), S_OK);
        EXPECT_EQ(ShareRootChangeAllowed(), value == 1) << value;
    }

    // An existing bookmark stays; ours point at the spaces with the folder's real case.
    corvane_test::WriteFile(dir.sub("config/gtk-3.0/bookmarks"), "file:///srv/keep Keep\n");
    // The space and the capitals matter: the registry target has to come out in lower case, and
    // the bookmark has to keep the case and write the space as %20.
    const std::string data_dir = dir.sub("My Data/");
    RpcParamStream vd;
    vd.AppendUInt32(1);
    vd.AppendWString(platform::Utf8ToWide(data_dir));
    ASSERT_EQ(ClientCall(kCorvextPipe, L"/moravo/UpdateVirtualDisk", vd), S_OK);
    platform::registry::Value v;
    auto& store = platform::registry::Store::CurrentUser();
    ASSERT_EQ(store.GetValue(L"Software\\Classes\\CLSID\\{42047AE8-1996-483D-A5A1-1D3EC7B23AB9}\\Instance\\InitPropertyBag",
                             L"Target", &v), 0u);
    // Lowers the whole path, including the part above the sync directory, and uses backslashes
    // throughout.
    std::wstring want = platform::AsciiLower(platform::Utf8ToWide(data_dir + "public_box/"));
    for (auto& c : want)
        if (c == L'/') c = L'\\';
    EXPECT_EQ(v.text, want);
    std::string encoded = dir.sub("My%20Data");
    const std::string bookmarks = corvane_test::ReadFile(dir.sub("config/gtk-3.0/bookmarks"));
    EXPECT_EQ(bookmarks, "file:///srv/keep Keep\n"
                         "file://" + encoded + "/public_box 澜舟企业云盘-公司文件\n"
                         "file://" + encoded + "/private_box 澜舟企业云盘-个人文件\n");
    // Takes out our two lines and leaves the foreign one byte for byte as it was.
    EXPECT_TRUE(RemoveNamespaceBookmarks());
    EXPECT_EQ(corvane_test::ReadFile(dir.sub("config/gtk-3.0/bookmarks")), "file:///srv/keep Keep\n");

    // A first bookmark makes its folders; an empty sync directory names no space.
    corvane_test::ScopedEnv fresh("XDG_CONFIG_HOME", dir.sub("fresh").c_str());
    RpcParamStream empty;
    empty.AppendUInt32(1);
    empty.AppendWString(L"");
    ASSERT_EQ(ClientCall(kCorvextPipe, L"/moravo/UpdateVirtualDisk", empty), S_OK);
    // Not even the configuration folder may appear when there is nothing to write.
    EXPECT_NE(::access(dir.sub("fresh").c_str(), F_OK), 0);
    RpcParamStream first;
    first.AppendUInt32(1);
    first.AppendWString(platform::Utf8ToWide(data_dir));
    ASSERT_EQ(ClientCall(kCorvextPipe, L"/moravo/UpdateVirtualDisk", first), S_OK);
    // The same two lines as before without the kept bookmark, whose line is 22 bytes long
    // including its line break.
    EXPECT_EQ(corvane_test::ReadFile(dir.sub("fresh/gtk-3.0/bookmarks")).size(), bookmarks.size() - 22);
}

}  // namespace

namespace {

TEST(FolderShortcutRepair, WritesTheClassOnlyWhenMissing) {
    corvane_test::TempDir dir("fixreg");
    corvane_test::ScopedEnv reg("CORVANE_REGISTRY_DIR", dir.sub("reg").c_str());
    auto& store = platform::registry::Store::CurrentUser();
    // This text keeps its HKEY_LOCAL_MACHINE prefix even though it is looked up through the
    // CurrentUser store.
    const std::wstring key = L"HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{0AFACED1-E828-11D1-9187-B532F1E9575D}";
    ASSERT_EQ(ShellHelper::FixUserSystemRegistry(), S_OK);
    platform::registry::Value v;
    // The empty value name asks for the key's default value.
    ASSERT_EQ(store.GetValue(key + L"\\InProcServer32", L"", &v), 0u);
    EXPECT_EQ(v.type, platform::registry::ValueType::kExpandString);
    // Stored with %SystemRoot% unexpanded, which is why the type has to be kExpandString.
    EXPECT_EQ(v.text, L"%SystemRoot%\\system32\\shell32.dll");
    ASSERT_EQ(store.GetValue(key + L"\\ShellFolder", L"CallForAttributes", &v), 0u);
    EXPECT_EQ(v.dword, 0xF0000000u);
    ASSERT_EQ(store.GetValue(key + L"\\shell\\find\\command", L"DelegateExecute", &v), 0u);
    EXPECT_EQ(v.text, L"{a015411a-f97d-4ef3-8425-8a38d022aebc}");
    // An existing registration, even a different one, is left alone.
    ASSERT_EQ(store.DeleteKey(key), 0u);
    // A bare key under the user's classes, with no values, already counts as a registration. The
    // second repair must then succeed without writing the machine key.
    ASSERT_EQ(store.CreateKey(L"Software\\Classes\\CLSID\\{0AFACED1-E828-11D1-9187-B532F1E9575D}"), 0u);
    ASSERT_EQ(ShellHelper::FixUserSystemRegistry(), S_OK);
    EXPECT_FALSE(store.KeyExists(key));
}

}  // namespace
