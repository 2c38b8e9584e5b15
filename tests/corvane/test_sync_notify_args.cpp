/*
 * Sends notification objects through a CNotifyCenter and compares what an observer can read from
 * them with what was put in. The test pairs argument objects with the event name and text it
 * expects; Dispatch hands them to the registered Reader, whose OnNotify picks the concrete class
 * by event name, flattens its fields into one string and appends a record. Results are matched by
 * position, so delivery has to follow the order of dispatch.
 */
#include "corvane/SyncNotifyArgs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Keeps what an observer can read of each delivered notification, after the cast by event name.
class Reader : public CNotifyHandler {
public:
    void OnNotify(CNotifyArgs* args) override {
        const std::string& e = args->GetEventName();
        std::wstring text;
        if (e == NOTIFY_SYNC_START) {
            // The cast relies on event name and concrete class belonging together; for a mismatch
            // dynamic_cast gives null.
            auto* a = dynamic_cast<CNotifySyncStartArgs*>(args);
            text = std::to_wstring(a->m_nReason) + L"|" + a->m_strRootName;
        } else if (e == NOTIFY_SYNC_ERROR) {
            text = dynamic_cast<CNotifySyncErrorArgs*>(args)->m_strErrorMsg;
        } else if (e == NOTIFY_SYNC_PROGRESS) {
            const std::string& p = dynamic_cast<CNotifySyncProgressArgs*>(args)->m_strProgress;
            // Widens byte by byte, which is right for ASCII such as "scan" but would split a
            // multi-byte UTF-8 character.
            text.assign(p.begin(), p.end());
        } else if (e == NOTIFY_SYNC_DIR_CHANGE) {
            auto* a = dynamic_cast<CNotifyDirChangeArgs*>(args);
            text = a->m_strOldDir + L"|" + a->m_strNewDir + L"|" + (a->m_bReuseData ? L"1" : L"0");
        } else if (e == NOTIFY_RENAME_DIR_ROOT) {
            auto* a = dynamic_cast<CNotifyRenameRootDirArgs*>(args);
            text = a->m_strOldPath + L"|" + a->m_strNewPath;
        } else if (e == NOTIFY_UPDATE_DB_PRO_MSG) {
            text = dynamic_cast<CNotifyUpdateDbProgressArgs*>(args)->m_strMessage;
        }
        // The notification is asked whether it merges with itself, the closest match it can meet.
        // The flag is false only if it is neither deferred nor mergeable.
        seen.push_back({e, text, args->IsDeferred() || args->CanMerge(args)});
    }
    struct Seen {
        std::string event;
        std::wstring text;
        bool deferred_or_merged;
    };
    std::vector<Seen> seen;
};

std::unique_ptr<CNotifyArgs> DirChange() {
    auto a = std::make_unique<CNotifyDirChangeArgs>();
    a->m_strOldDir = L"/a/澜舟企业云盘/";
    a->m_strNewDir = L"/b/澜舟企业云盘/";
    a->m_bReuseData = true;
    return a;
}

std::unique_ptr<CNotifyArgs> RootRename() {
    auto a = std::make_unique<CNotifyRenameRootDirArgs>();
    a->m_strOldPath = L"/s/public_box/Team";
    a->m_strNewPath = L"/s/public_box/Team2";
    return a;
}

TEST(SyncNotifyArgs, EachCarriesItsEventAndFieldsAndIsPostedAtOnce) {
    struct Case {
        std::unique_ptr<CNotifyArgs> args;
        std::string event;
        std::wstring text;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<CNotifySyncStartArgs>(1), "sync.start", L"1|"});
    cases.push_back({std::make_unique<CNotifySyncErrorArgs>(L"网络连接失败"), "sync.error", L"网络连接失败"});
    // "sync.error" always has a text for the balloon.
    cases.push_back({std::make_unique<CNotifySyncErrorArgs>(L""), "sync.error", CNotifySyncErrorArgs::kDefaultMessage});
    cases.push_back({std::make_unique<CNotifySyncProgressArgs>("scan"), "sync.progress", L"scan"});
    cases.push_back({DirChange(), "sync.dir.change", L"/a/澜舟企业云盘/|/b/澜舟企业云盘/|1"});
    cases.push_back({RootRename(), "rename.dir.root", L"/s/public_box/Team|/s/public_box/Team2"});
    cases.push_back({std::make_unique<CNotifyUpdateDbProgressArgs>(L"升级中"), "notify.update.db.pro.msg", L"升级中"});

    CNotifyCenter center;
    Reader reader;
    center.AddObserver(&reader);
    for (auto& c : cases) center.Dispatch(c.args.get());
    center.RemoveObserver(&reader);

    // Stops the test on a wrong count, because the loop below indexes seen by the position in
    // cases.
    ASSERT_EQ(cases.size(), reader.seen.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].event, reader.seen[i].event) << i;
        EXPECT_EQ(cases[i].text, reader.seen[i].text) << i;
        EXPECT_FALSE(reader.seen[i].deferred_or_merged) << i;
    }
    // The empty-message case compares against this same constant, so it would also pass if the
    // default were empty.
    EXPECT_FALSE(std::wstring(CNotifySyncErrorArgs::kDefaultMessage).empty());
}

}  // namespace
