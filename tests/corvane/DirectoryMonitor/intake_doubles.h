/*
 * Stands in for what the change intake normally talks to, so that a test needs neither the running
 * program nor a database file. The host turns requests into lines of text, which a test compares
 * in order with the lines it expects, and answers questions from plain fields. The tables hold
 * their rows in vectors that a test may read or change directly. A scope object installs such
 * tables process-wide before the code under test looks them up, and takes them out again at its
 * end.
 */
#pragma once
// Test doubles of the change intake's seams: a host that records what the intake asked of the
// rest of the program, and in-memory account-database tables.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "corvane/DirectoryMonitor/IntakeHost.h"
#include "corvane/DirectoryMonitor/IntakeTables.h"

namespace intake_test {

// "path|name|xid" of each item of an excluded-folder list; none for an empty pointer.
inline std::vector<std::wstring> ItemTexts(const std::shared_ptr<const ExcludeFolderList>& list) {
    std::vector<std::wstring> out;
    if (list)
        for (const auto& item : *list) out.push_back(item->path + L"|" + item->name + L"|" + std::to_wstring(item->xid));
    return out;
}

// "path|xid|root xid" of each entry of a selection.
inline std::vector<std::wstring> EntryTexts(const std::vector<ExcludeFolderEntry>& entries) {
    std::vector<std::wstring> out;
    for (const auto& e : entries) out.push_back(e.path + L"|" + e.xid + L"|" + std::to_wstring(e.rootXid));
    return out;
}

// Requests are recorded under a mutex because they may come from a monitor's own threads.
// Questions such as IsSyncBusy leave no line, so a test's expected list holds requests alone.
class RecordingHost : public IChangeIntakeHost {
public:
    void NotifyLocalChange() override { Add(L"sync.start"); }
    void NotifyRootRenamed(const std::wstring& o, const std::wstring& n) override { Add(L"rename.dir.root " + o + L" " + n); }
    void AddSyncingPath(const std::wstring& p) override { Add(L"syncing " + p); }
    std::wstring SharedSpaceFolder() override { return shared; }
    void RequestFullRound(const std::wstring& folder) override { Add(L"full " + folder); }
    void DiscardShellFolderActions() override { Add(L"discard"); }
    // An empty cache has to be ruled out first, because an empty prefix would match every path.
    // With cache "/s/.corvo/" the path "/s/.corvo/block" is inside; case counts.
    bool IsInCacheFolder(const std::wstring& p) override { return !cache.empty() && p.compare(0, cache.size(), cache) == 0; }
    bool IsNoPermissionPath(const std::wstring& p) override { return p.find(L"_nopermission") != std::wstring::npos; }
    void AsyncRun(std::function<void()> work, const std::string& description) override {
        // The work runs at once on the caller's thread, so its own lines follow "async" directly.
        // Add has let go of the mutex by then, which lets the work call this host.
        Add(L"async");
        work();
    }
    void ResetSyncPathTableOpver() override { Add(L"reset opver"); }
    bool IsSyncBusy() override { return busy; }
    void CancelCurrentSync(bool silent) override { Add(silent ? L"cancel silent" : L"cancel"); }
    void SyncOnce(int reason) override { Add(L"sync " + std::to_wstring(reason)); }

    std::vector<std::wstring> Calls() {
        std::lock_guard<std::mutex> lock(mu);
        return calls;
    }
    std::size_t Count(const std::wstring& call) {
        std::lock_guard<std::mutex> lock(mu);
        std::size_t n = 0;
        for (const auto& c : calls) n += c == call;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu);
        calls.clear();
    }

    // These three are read without the mutex, so set them before another thread uses the host.
    std::wstring shared;
    std::wstring cache;
    bool busy = false;

private:
    void Add(const std::wstring& c) {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(c);
    }
    std::mutex mu;
    std::vector<std::wstring> calls;
};

template <typename Row>
class MemoryTable : public IIntakeTable<Row> {
public:
    // Rows are appended to out; what it already held stays.
    bool ReadAll(std::vector<Row>& out, std::string& error) override {
        std::lock_guard<std::mutex> lock(mu);
        out.insert(out.end(), rows.begin(), rows.end());
        return true;
    }
    bool ReplaceAll(const std::vector<Row>& replacement, std::string& error) override {
        std::lock_guard<std::mutex> lock(mu);
        if (failWrites) {
            error = "disk I/O error";
            return false;
        }
        rows = replacement;
        return true;
    }
    std::mutex mu;
    std::vector<Row> rows;
    bool failWrites = false;  // a write fails and leaves the rows as they were
};

// The account database's two tables, kept in memory; "closing" the database hides them.
class MemoryTables : public IIntakeTables {
public:
    Lookup GetIgnoreRuleTable(std::shared_ptr<IIgnoreRuleTable>& t) override {
        // A closed database leaves t untouched, so callers must go by the returned value.
        if (!open) return kMissing;
        t = ignore;
        return kFound;
    }
    Lookup GetBlackListTable(std::shared_ptr<IBlackListTable>& t) override {
        if (!open) return kMissing;
        t = blackList;
        return kFound;
    }
    bool open = true;
    std::shared_ptr<MemoryTable<IgnoreRuleRow>> ignore = std::make_shared<MemoryTable<IgnoreRuleRow>>();
    std::shared_ptr<MemoryTable<BlackListRow>> blackList = std::make_shared<MemoryTable<BlackListRow>>();
};

// The end of the scope installs no tables rather than the earlier ones, so scopes must not be
// nested.
class ScopedTables {
public:
    explicit ScopedTables(std::shared_ptr<IIntakeTables> t) { SetIntakeTables(std::move(t)); }
    ~ScopedTables() { SetIntakeTables(nullptr); }
};

}  // namespace intake_test
