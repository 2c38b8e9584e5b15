#pragma once
// The process-wide runner context: the account database of the round, the last synchronised
// tree of every sync root (snapshot-tree cache) and the sync roots by local folder and by root
// key, with the path translations and snapshot-row operations that runners and task planning use.
//
// The operations are virtual so that tests and later layers can stand in for the database and
// the service behind the same interface.
//
// What runners reach outside their task (the change filter's temporary list, the excluded
// folders, the LAN search, the pause of their waits) comes with the context too: its owner
// hands it over as CRunnerSeams (the engine hands the process-wide context its own at Start).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/LanRecords.h"
#include "corvane/scan/directory_tree.h"
#include "vaultlink/ErrorNo.h"

#include "src/user_db/db_tables.h"

class IChangeFilterTempList;
class IExcludeFolderSource;


// Names an item for context look-ups.
struct CItemLocator {
    std::string root_key;
    std::wstring path;
    std::uint64_t xid = 0;
};

// One folder excluded from a root (the record of the black-list table).
typedef std::shared_ptr<black_list_data> black_list_data_ptr;

// Last synchronised tree per root key. No lock of its own: the context guards it.
class CSnapshotTreeCache {
public:
    ~CSnapshotTreeCache() { Clear(); }

    void SetTree(const std::string& key, const tessary::filesystem::directory_tree_ptr& tree);
    tessary::filesystem::directory_tree_ptr GetTree(const std::string& key) const;
    std::uint64_t GetItemXid(const std::string& key, const std::wstring& path) const;
    std::int32_t GetItemRole(const std::string& key, const std::wstring& path) const;
    bool DelItem(const std::string& key, const tessary::filesystem::xfile& item);
    void Clear();

private:
    std::map<std::string, tessary::filesystem::directory_tree_ptr> trees_;
};

// Sync roots by lower-cased root folder (generic form) and by lower-cased root key.
class CRootIndex {
public:
    struct Root {
        std::string xid;
        std::wstring local_path;  // folder that holds the root folder, generic form
        std::wstring name;
        std::int32_t space_type = 0;
        std::int32_t role = 0;
        std::uint64_t opver = 0;
    };

    void Clear();
    void Add(const Root& root);
    const Root* FindByKey(const std::string& key) const;
    // The root whose root folder is path or one of its ancestors (path in generic form).
    const Root* FindByLocalPath(const std::wstring& path) const;
    // First root in folder order whose lower-cased root folder contains the server path or,
    // failing that, one of its parents.
    const Root* FindByServerPath(const std::wstring& server_path) const;

private:
    std::map<std::wstring, Root> by_folder_;
    std::map<std::string, Root> by_key_;
};

// Reads an ancestor reply ("data": the item first, its space's home folder last): the names
// from the top folder down to the item, without the home folder, and the "is_share" value read
// last (left alone when there is none). false when the text is not a JSON object.
bool ReadAncestorReply(const std::string& text, std::vector<std::wstring>& names_top_down, int& is_share);

struct lan_error {
    int code = 0;
    std::string message;
};

// What the context's owner hands its runners. Each part left empty has a default: nothing is
// held in the change filter, no folder is excluded, the LAN search answers that the service is
// not started, and the runners' waits really wait.
struct CRunnerSeams {
    IChangeFilterTempList* changeFilter = nullptr;
    IExcludeFolderSource* excludedFolders = nullptr;
    // Asks the LAN acceleration service for a peer copy; fills file.url on success.
    std::function<bool(lan_file& file, lan_error& error)> peerhopSearch;
    // Pauses of the runners (file held open, delete spacing, rename retries).
    std::function<void(std::uint32_t ms)> sleeper;
    // Called by a runner right after its last check of a local file or folder and before it
    // takes that out of its place to remove or back it up; tests save into the file here.
    std::function<void(const std::wstring& path)> beforeLocalRemoval;
};

class CTaskRunnerContext {
public:
    explicit CTaskRunnerContext(CRunnerSeams seams = CRunnerSeams()) : seams_(std::move(seams)) {}
    virtual ~CTaskRunnerContext();
    CTaskRunnerContext(const CTaskRunnerContext&) = delete;
    CTaskRunnerContext& operator=(const CTaskRunnerContext&) = delete;

    static std::shared_ptr<CTaskRunnerContext> GetInstance();

    virtual void InitDB(user_db* database);
    virtual void Reset();

    // Root and path look-ups; empty when nothing matches.
    virtual std::string GetTableName(const std::string& root_key);
    virtual std::wstring GetRootLocalPath(const std::string& root_key);
    virtual std::string GetTableNameByLocalPath(const std::wstring& local_path);
    virtual std::wstring GetRootRelativePath(const std::wstring& local_path);
    virtual std::string GetTableNameByServerPath(const std::wstring& server_path);
    virtual std::wstring GetLocalPathByServerPath(const std::string& root_key, const std::wstring& server_path);
    // The item's path on the service ("/public_box" or "/private_box" and its folders).
    virtual ErrorNo GetNodeFullPath(std::uint64_t xid, int space_kind, std::wstring& server_path);

    // Snapshot rows.
    virtual tessary::filesystem::xfile_ptr QueryDBItem(const CItemLocator* locator);
    virtual tessary::filesystem::xfile_ptr QueryDBItemByXid(const CItemLocator* locator);
    virtual bool AddDBItem(const std::string& root_key, const tessary::filesystem::xfile_ptr& item);
    virtual bool AddDBItems(const std::string& root_key, const std::vector<tessary::filesystem::xfile_ptr>& items);
    virtual bool DelDBFolderTree(const std::string& root_key, const tessary::filesystem::xfile_ptr& item);
    virtual bool RenameDBFolderTree(const tessary::filesystem::xfile_ptr& new_item, const std::string& root_key,
                                    const tessary::filesystem::xfile_ptr& old_item);

    // Snapshot-tree cache.
    void SetCacheTree(const std::string& root_key, const tessary::filesystem::directory_tree_ptr& tree);
    bool HasCacheTree(const std::string& root_key);
    tessary::filesystem::xfile_ptr GetCacheItem(const CItemLocator* locator);
    std::vector<tessary::filesystem::xfile_ptr> GetCacheSubItems(const CItemLocator* locator);
    std::uint64_t GetCacheItemXid(const std::string& root_key, const std::wstring& path);
    std::int32_t GetCacheItemRole(const std::string& root_key, const std::wstring& path);
    bool AddCacheItem(const std::string& root_key, const tessary::filesystem::xfile_ptr& item);
    bool AddCacheItems(const std::string& root_key, const std::vector<tessary::filesystem::xfile_ptr>& items);
    bool DelCacheItem(const std::string& root_key, const tessary::filesystem::xfile_ptr& item);

    // Backup folder of a space (1 shared, else personal) and reason (0 none_power, 1 locked,
    // 2 filter, else others), created when missing; empty without a sync directory.
    virtual std::wstring GetBackupFolder(int space_kind, int reason);
    std::vector<black_list_data_ptr> GetRootBlackList(std::uint64_t root_xid);
    bool IsRootInBlackList(std::uint64_t root_xid);

    // The sync directory (generic form) that backups go under; set by the controller window.
    static void SetSyncDirectory(const std::wstring& folder);
    static std::wstring GetSyncDirectory();

    // Replaces the seams (the owner does, while no runner of the context runs).
    void SetSeams(CRunnerSeams seams);
    CRunnerSeams Seams();
    // The change filter's temporary list (one that holds nothing without a seam).
    IChangeFilterTempList& ChangeFilter();
    // The LAN search; without one, false with code -1 "peerhop service not started".
    bool SearchPeerhopFile(lan_file& file, lan_error& error);
    void RunnerSleep(std::uint32_t ms);
    void BeforeLocalRemoval(const std::wstring& path);

protected:
    // The snapshot table of a root; empty (and the matching text logged) without a database or
    // table. name receives the table name.
    std::shared_ptr<db_table> SnapshotTableFor(const std::string& root_key, const char* function,
                                               const char* no_db_text, const char* no_table_format, std::string& name);
    // Adds a root to the index (the rebuild from the database uses it too).
    void AddRoot(const CRootIndex::Root& root);

    user_db* database_ = nullptr;
    CSnapshotTreeCache cache_;
    CRootIndex roots_;
    std::mutex lock_;

private:
    std::mutex seams_lock_;
    CRunnerSeams seams_;
};

// The temporary list that holds nothing (runners without a context).
IChangeFilterTempList& NoChangeFilter();
// The LAN search's answer without a LAN client: false, code -1, "peerhop service not started".
bool NoPeerhopSearch(lan_file& file, lan_error& error);
