// The file lock manager over a scripted service and record store.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "corvane/RPCService/ShellExtService.h"
#include "corvane/ui/dialogs/FileLockManager.h"

using tessary::filesystem::xfile;

namespace {

// kMe is the user the backend reports as signed in. A lock owned by kOther therefore belongs to
// someone else.
constexpr std::uint64_t kMe = 7, kOther = 9;

// The first fields are the answers a test sets before it calls the manager; the vectors and the
// counter record what the manager did. The backend lambdas hold a pointer to this object, so it
// must stay at its address while the backend is installed.
struct Scripted {
    std::shared_ptr<xfile> record;
    LockQuery query;
    bool lock_answer = true;
    // The reply is handed out whatever lock_answer says. A refused call can therefore still carry
    // data with "locked":1, which the manager must not take for success.
    std::string reply = R"({"code":0,"data":{"mtime":11,"file_version":12,"op_version":13,"status":0,"locked":1}})";
    std::vector<bool> lock_calls;  // true: lock
    std::vector<xfile> written;
    int shell_notices = 0;

    FileLockManager::Backend Backend() {
        FileLockManager::Backend b;
        // The manager gets a copy, so its changes never reach the scripted record. The outcome is
        // read from written only.
        b.find_record = [this](const std::wstring&) { return record ? std::make_shared<xfile>(*record) : nullptr; };
        b.query_lock = [this](std::uint64_t) { return query; };
        b.execute_lock = [this](std::uint64_t, bool lock, std::string& out) {
            lock_calls.push_back(lock);
            out = reply;
            return lock_answer;
        };
        b.current_user_xid = [] { return kMe; };
        b.write_record = [this](const std::wstring&, const xfile& r) { written.push_back(r); };
        b.notify_shell = [this](const std::wstring&) { ++shell_notices; };
        // Gives the key in angle brackets followed by %s, so a notice shows which string was used
        // and where the value went. Widening char by char works because the keys are plain ASCII.
        b.ui_string = [](const char* key) { return std::wstring(L"<") + std::wstring(key, key + strlen(key)) + L">%s"; };
        return b;
    }
};

// Type 1 is a file, while the tests set type 0 for a folder. The role decides between writable (2)
// and read-only (1) when no lock is held.
std::shared_ptr<xfile> File(int role = 3) {
    auto f = std::make_shared<xfile>();
    f->xid = 100;
    f->type = 1;
    f->role = role;
    return f;
}

// ok means the status could be read, locked that somebody holds the lock. The time is in seconds
// and falls in 2023, so its year begins with 20 in any time zone.
LockQuery Locked(std::uint64_t owner) {
    LockQuery q;
    q.ok = q.locked = true;
    q.owner_xid = owner;
    q.lock_time = 1700000000;
    q.owner_name = L"someone";
    return q;
}

// Differs from a default LockQuery in ok alone: here the service did answer, and the answer is
// "not locked".
LockQuery Free() {
    LockQuery q;
    q.ok = true;
    return q;
}

// Collects what the manager posts to the controller window.
struct NoticeWindow {
    // The list and the counter are declared before the window because members are built in that
    // order, and the window's handler writes to them.
    std::vector<std::wstring> notices;
    int lock_changes = 0;
    platform::WindowHandle hwnd = platform::CreateMessageWindow(
        [this](platform::WindowHandle h, std::uint32_t m, platform::WParam w, platform::LParam l) -> platform::LResult {
            if (m == FileLockManager::WM_SHOW_NOTICE) {
                // The message carries a heap object, and whoever receives it owns it. The
                // unique_ptr frees it once the text is copied.
                std::unique_ptr<NoticeText> n(reinterpret_cast<NoticeText*>(l));
                notices.push_back(n->text);
                return 0;
            }
            if (m == FileLockManager::WM_LOCK_CHANGED) {
                // Only the count matters here, but the object still has to be taken over and
                // freed.
                std::unique_ptr<LockChange> c(reinterpret_cast<LockChange*>(l));
                ++lock_changes;
                return 0;
            }
            return platform::DefWindowProc(h, m, w, l);
        });
    NoticeWindow() { FileLockManager::Instance().SetNoticeWindow(hwnd); }
    // The manager is a singleton and outlives this window. It has to forget the handle before the
    // window is destroyed, or a later notice would go to a dead handle.
    ~NoticeWindow() {
        FileLockManager::Instance().SetNoticeWindow(nullptr);
        platform::DestroyWindow(hwnd);
    }
    // Notices are posted, not sent, so notices and lock_changes stay empty until this runs.
    void Pump() { platform::PumpPendingMessages(); }
};

// The manager is shared by the whole process, so the backend is put in for each test and replaced
// by an empty one afterwards, before s, which its lambdas point to, is destroyed.
class FileLockManagerTest : public ::testing::Test {
protected:
    void SetUp() override { FileLockManager::Instance().SetBackend(s.Backend()); }
    void TearDown() override { FileLockManager::Instance().SetBackend(FileLockManager::Backend{}); }
    Scripted s;
    FileLockManager& m = FileLockManager::Instance();
};

// A folder counts as having no record even when the query says it is locked. The role matters only
// for a file known to be free, and the owner decides between "by me" and "by other".
TEST_F(FileLockManagerTest, StateTable) {
    struct Case {
        std::shared_ptr<xfile> record;
        LockQuery query;
        std::uint32_t state;
    } cases[] = {
        {nullptr, Free(), kLockNoRecord},
        {[] { auto f = File(); f->type = 0; return f; }(), Locked(kOther), kLockNoRecord},
        {File(2), Free(), kLockFreeWritable},
        {File(1), Free(), kLockFreeReadOnly},
        {File(), Locked(kMe), kLockedByMe},
        {File(), Locked(kOther), kLockedByOther},
        // A failed status query is unknown, never "not locked".
        {File(), LockQuery{}, kLockUnknown},
    };
    for (const auto& c : cases) {
        s.record = c.record;
        s.query = c.query;
        EXPECT_EQ(m.QueryLockState(L"/s/a.txt"), c.state);
    }
    // The shell service has its own constant for the unknown state. The two must stay equal, since
    // they are defined separately.
    EXPECT_EQ(kLockUnknown, ShellLockService::kStateUnknown);
}

// Each row gives the status query, the service's answer, the result of Lock(), the lock calls
// expected and the locked value written to the record.
TEST_F(FileLockManagerTest, LockOutcomes) {
    struct Case {
        LockQuery query;
        bool answer;
        bool ok;
        std::vector<bool> calls;
        int written_locked;
    } cases[] = {
        {Free(), true, true, {true}, 1},
        {Free(), false, false, {true}, 0},       // a failed lock leaves it unlocked
        {Locked(kMe), true, true, {}, 1},         // ours already: no call
        {Locked(kOther), true, false, {}, 0},     // someone else's lock is not our success
        {LockQuery{}, true, true, {true}, 1},     // unreadable status: the service decides
    };
    for (const auto& c : cases) {
        // A new window for each row starts with no notices. It is destroyed at the end of the
        // pass, which also detaches it from the manager.
        NoticeWindow w;
        // Assigning in place clears the records of the row before but keeps the address that the
        // backend lambdas captured.
        s = Scripted{};
        FileLockManager::Instance().SetBackend(s.Backend());
        s.record = File();
        s.query = c.query;
        s.lock_answer = c.answer;
        EXPECT_EQ(m.Lock(L"/s/a.txt"), c.ok);
        EXPECT_EQ(s.lock_calls, c.calls);
        // The record is written and the shell told once for every outcome, refusals included, and
        // not just when the lock was gained.
        ASSERT_EQ(s.written.size(), 1u);
        EXPECT_EQ(s.written[0].locked, c.written_locked);
        EXPECT_EQ(s.shell_notices, 1);
        w.Pump();
        ASSERT_EQ(w.notices.size(), 1u);
        // The lock text has a space between the name and the closing bracket; the unlock text
        // below has none. The comparison is exact, so both forms count.
        EXPECT_EQ(w.notices[0], std::wstring(L"文件【a.txt 】锁定") + (c.ok ? L"成功" : L"失败"));
        // The user gets a notice either way, but the lock change is posted only when the lock is
        // ours.
        EXPECT_EQ(w.lock_changes, c.ok ? 1 : 0);
    }
}

TEST_F(FileLockManagerTest, UnlockFailureKeepsLockedAndReplyRefreshesRecord) {
    NoticeWindow w;
    s.record = File();
    s.lock_answer = false;
    EXPECT_FALSE(m.Unlock(L"/s/b.txt"));
    ASSERT_EQ(s.written.size(), 1u);
    // The file is written as locked because the unlock was refused, although File() never marked
    // the record as locked.
    EXPECT_EQ(s.written[0].locked, 1);
    s.lock_answer = true;
    // Only the second reply says "locked":0. Its file_version ends up in version and its
    // op_version in opver, together with the new mtime.
    s.reply = R"({"code":0,"data":{"mtime":11,"file_version":12,"op_version":13,"status":0,"locked":0}})";
    EXPECT_TRUE(m.Unlock(L"/s/b.txt"));
    ASSERT_EQ(s.written.size(), 2u);
    EXPECT_EQ(s.written[1].locked, 0);
    EXPECT_EQ(s.written[1].mtime, 11u);
    EXPECT_EQ(s.written[1].version, 12);
    EXPECT_EQ(s.written[1].opver, 13u);
    w.Pump();
    // Both notices waited in the queue and arrive in the order in which they were posted.
    EXPECT_EQ(w.notices, (std::vector<std::wstring>{L"文件【b.txt】解锁失败", L"文件【b.txt】解锁成功"}));
}

// A folder is turned away before the service is called. Lock() and Unlock() both return false, and
// no record is written.
TEST_F(FileLockManagerTest, FolderAndMissingRecordDoNothing) {
    s.record = File();
    s.record->type = 0;
    EXPECT_FALSE(m.Lock(L"/s/dir"));
    EXPECT_FALSE(m.Unlock(L"/s/dir"));
    EXPECT_TRUE(s.lock_calls.empty());
    EXPECT_TRUE(s.written.empty());
}

// No window is attached here. The result and the written record must not depend on there being
// somebody to notify.
TEST_F(FileLockManagerTest, WithoutWindowTheRecordIsStillWritten) {
    s.record = File();
    s.query = Free();
    EXPECT_TRUE(m.Lock(L"/s/a.txt"));
    EXPECT_EQ(s.written.size(), 1u);
}

TEST_F(FileLockManagerTest, LockInfoNotice) {
    NoticeWindow w;
    s.record = File();
    s.query = Free();
    m.ShowLockInfo(L"/s/c.txt");
    // The backend copies the record at each lookup, so a change made here counts from the next
    // call on.
    s.record->type = 0;  // a folder still gets its notice
    m.ShowLockInfo(L"/s/dir");
    s.record->type = 1;
    s.query = Locked(kOther);
    m.ShowLockInfo(L"/s/c.txt");
    w.Pump();
    ASSERT_EQ(w.notices.size(), 3u);
    // A free file keeps all three lines, with locker and time left blank. Each %s is replaced by
    // its value or by nothing.
    EXPECT_EQ(w.notices[0], L"<VYR_FILE_NAME>c.txt\n<VYR_FILE_LOCKER>\n<VYR_FILE_LOCKTIME>");
    EXPECT_EQ(w.notices[1], L"<VYR_FILE_NAME>dir\n<VYR_FILE_LOCKER>\n<VYR_FILE_LOCKTIME>");
    // The search stops after the first two digits of the year because the rest of the formatted
    // time depends on the local time zone.
    EXPECT_NE(w.notices[2].find(L"<VYR_FILE_LOCKER>someone\n<VYR_FILE_LOCKTIME>20"), std::wstring::npos);
}

// Text that is not JSON fails. A reply holding nothing but data.locked is accepted, so the other
// fields and the code may be absent.
TEST(FileLockReply, UnparsableReplyFails) {
    xfile r;
    EXPECT_FALSE(FileLockManager::ParseGetNewInfo("not json", r));
    EXPECT_TRUE(FileLockManager::ParseGetNewInfo(R"({"data":{"locked":1}})", r));
    EXPECT_EQ(r.locked, 1);
}

}  // namespace
