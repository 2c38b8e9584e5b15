#pragma once
// The folders of each sync root that the user left out of syncing (selective sync), kept in
// memory and in sync_black_list_table; a change of the selection starts a fresh full sync.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/DirectoryMonitor/IntakeHost.h"

struct ExcludeFolder_Item {
    std::uint64_t xid = 0;
    std::wstring path;
    std::wstring name;  // last path component
};

// The selection as the selective-sync folder tree passes and reads it.
struct ExcludeFolderEntry {
    std::wstring path;
    std::wstring xid;  // decimal
    std::uint64_t rootXid = 0;
};

typedef std::vector<std::shared_ptr<ExcludeFolder_Item>> ExcludeFolderList;

// The excluded folders as the sync engine's runner context reads them.
class IExcludeFolderSource {
public:
    virtual ~IExcludeFolderSource() = default;
    // The root's list; empty when none.
    virtual std::shared_ptr<const ExcludeFolderList> GetExcludeFolders(std::uint64_t rootXid) = 0;
};

class ExcludeFoldersManager : public IExcludeFolderSource {
public:
    static ExcludeFoldersManager* GetInstance();

    // host: the engine that a change of the selection resyncs (see AttachHost).
    explicit ExcludeFoldersManager(IChangeIntakeHost* host = nullptr) : m_Host(host) {}
    ExcludeFoldersManager(const ExcludeFoldersManager&) = delete;
    ExcludeFoldersManager& operator=(const ExcludeFoldersManager&) = delete;

    // Replaces the whole selection and stores it; a full sync follows unless noResync. A null
    // list changes nothing.
    void SetExcludeFolders(const std::vector<ExcludeFolderEntry>* entries, bool noResync);
    // The root's list (kept valid for the reader after a replacement); empty when none.
    std::shared_ptr<const ExcludeFolderList> GetExcludeFolders(std::uint64_t rootXid) override;
    // The last complete selection.
    std::vector<ExcludeFolderEntry> GetEntries();
    bool LoadExcludeFoldersFromDataBase();
    bool WriteExcludeFolders2DataBase(bool noResync);
    // After a change of the selection: every root in full, quietly stopping a running round.
    void ProClear();
    // The engine that ProClear resyncs; the sync engine attaches its own while it runs
    // (nullptr detaches: a change of the selection is only stored).
    void AttachHost(IChangeIntakeHost* host) { m_Host.Attach(host); }

private:
    typedef std::map<std::uint64_t, std::shared_ptr<const ExcludeFolderList>> RootLists;

    CIntakeHostLink m_Host;

    // Guards m_RootLists and m_Entries: readers on sync threads never see a half-built map.
    std::mutex m_Lock;
    RootLists m_RootLists;
    std::vector<ExcludeFolderEntry> m_Entries;
};
