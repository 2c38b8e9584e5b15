// The runner context: root index, snapshot-tree cache, path translations, backups and black
// lists. The snapshot-row operations are in SyncTaskRunnerContextDb.cpp.
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"

#include <json/value.h>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "platform/clock.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/Info/FileInfoFetch.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

using tessary::filesystem::directory_node_ptr;
using tessary::filesystem::directory_tree;
using tessary::filesystem::directory_tree_ptr;
using tessary::filesystem::xfile;
using tessary::filesystem::xfile_ptr;

namespace {

// Lowers one character at a time, so the copy keeps the length of the input. GetRootRelativePath
// depends on that: it finds an offset in a lowered copy and cuts the original text there.
std::wstring LowerW(const std::wstring& text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

// The cast to unsigned char matters for bytes above 127: tolower has undefined behaviour for
// negative values other than EOF.
std::string LowerA(const std::string& text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Parent of a "/"-separated path; empty when there is none left.
std::wstring ParentOf(const std::wstring& path) {
    // Stepwise, "/a/b" gives "/a", then "/", then empty. The size test turns "/" into empty, so
    // loops that climb with this function end instead of staying at the top.
    const std::size_t slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos || path.size() <= 1) return std::wstring();
    if (slash == 0) return L"/";
    return path.substr(0, slash);
}

// Joins the holding folder and the root's name, so "/data" and "Docs" name the root folder itself.
// Add uses the lower-cased result as its folder key, and server paths are matched against the same
// text.
std::wstring RootFolderOf(const CRootIndex::Root& root) {
    std::wstring folder = root.local_path;
    AppendPath(folder, root.name);
    return GetGenericPath(folder);
}

// Guards g_sync_directory. It is separate from the context's lock_ because the sync directory is
// set and read by static methods that have no instance.
std::mutex g_static_lock;
std::wstring g_sync_directory;

}  // namespace

// ---- cache ----

void CSnapshotTreeCache::SetTree(const std::string& key, const directory_tree_ptr& tree) {
    // A root without a key is ignored. A null tree is stored as given, and GetTree then answers as
    // it does for an unknown key.
    if (key.empty()) return;
    auto it = trees_.find(key);
    if (it != trees_.end()) {
        // The replaced tree is cleared explicitly, which also affects holders of a pointer that
        // GetTree gave out earlier. Setting the same tree again must skip this, or the tree about
        // to be stored would be emptied.
        if (it->second && it->second != tree) directory_tree::clear(it->second);
        trees_.erase(it);
    }
    trees_[key] = tree;
}

directory_tree_ptr CSnapshotTreeCache::GetTree(const std::string& key) const {
    auto it = trees_.find(key);
    return it == trees_.end() ? directory_tree_ptr() : it->second;
}

// Answers 0 for a missing tree, an empty path, an unknown item or a node without a record, so
// callers can't tell these apart.
std::uint64_t CSnapshotTreeCache::GetItemXid(const std::string& key, const std::wstring& path) const {
    const directory_tree_ptr tree = GetTree(key);
    if (!tree || path.empty()) return 0;
    const directory_node_ptr node = directory_tree::find_node(tree, path);
    return node && node->record ? node->record->xid : 0;
}

// Uses -1 for "not found", because 0 is a value a role can hold.
std::int32_t CSnapshotTreeCache::GetItemRole(const std::string& key, const std::wstring& path) const {
    const directory_tree_ptr tree = GetTree(key);
    if (!tree || path.empty()) return -1;
    const directory_node_ptr node = directory_tree::find_node(tree, path);
    return node && node->record ? node->record->role : -1;
}

// The result says whether the root has a tree, not whether the item was in it: an unknown item
// still gives true.
bool CSnapshotTreeCache::DelItem(const std::string& key, const xfile& item) {
    const directory_tree_ptr tree = GetTree(key);
    if (!tree) return false;
    directory_tree::remove_node(tree, item);
    return true;
}

void CSnapshotTreeCache::Clear() {
    for (auto& entry : trees_)
        if (entry.second) directory_tree::clear(entry.second);
    trees_.clear();
}

// ---- root index ----

void CRootIndex::Clear() {
    by_folder_.clear();
    by_key_.clear();
}

// Stores two independent copies, one per map, so changing a root means adding it again. A later
// Add with the same key or folder replaces the entry under it.
void CRootIndex::Add(const Root& root) {
    by_key_[LowerA(root.xid)] = root;
    by_folder_[LowerW(RootFolderOf(root))] = root;
}

// The pointer leads into the map and is good only until Clear, so callers use it or copy the root
// while they hold the context's lock.
const CRootIndex::Root* CRootIndex::FindByKey(const std::string& key) const {
    if (key.empty()) return nullptr;
    auto it = by_key_.find(LowerA(key));
    return it == by_key_.end() ? nullptr : &it->second;
}

const CRootIndex::Root* CRootIndex::FindByLocalPath(const std::wstring& path) const {
    // Climbs from the path itself to its ancestors, so the nearest root wins when one lies inside
    // another. For "/data/Docs/a.txt" it tries "/data/docs/a.txt", then "/data/docs", where a root
    // "Docs" held in "/data" is found.
    for (std::wstring p = LowerW(path); !p.empty(); p = ParentOf(p)) {
        auto it = by_folder_.find(p);
        if (it != by_folder_.end()) return &it->second;
        if (p == L"/") break;
    }
    return nullptr;
}

const CRootIndex::Root* CRootIndex::FindByServerPath(const std::wstring& server_path) const {
    // The path is the outer loop, so a longer part of the server path beats folder order; folder
    // order decides only between roots that match the same part.
    for (std::wstring p = LowerW(server_path); !p.empty(); p = GetParentCloudPathW(p))
        for (const auto& entry : by_folder_)
            if (entry.first.find(p) != std::wstring::npos) return &entry.second;
    return nullptr;
}

// ---- context ----

CTaskRunnerContext::~CTaskRunnerContext() {
    std::lock_guard<std::mutex> guard(lock_);
    cache_.Clear();
}

std::shared_ptr<CTaskRunnerContext> CTaskRunnerContext::GetInstance() {
    // Built on first use, which the language makes thread-safe for a local static. It starts with
    // empty seams, so the defaults apply until SetSeams is called.
    static std::shared_ptr<CTaskRunnerContext> instance = std::make_shared<CTaskRunnerContext>();
    return instance;
}

void CTaskRunnerContext::Reset() {
    LogTools::WriteZOzadaLog("CTaskRunnerContext::Reset begin call...", LogTools::LEVEL_WARN, LOG_TYPE_COMMON);
    {
        // Trees, roots and database pointer go under one lock, so no look-up sees some of them
        // dropped and others not. The database is let go, not deleted, and the seams stay.
        std::lock_guard<std::mutex> guard(lock_);
        cache_.Clear();
        roots_.Clear();
        database_ = nullptr;
    }
    LogTools::WriteZOzadaLog("CTaskRunnerContext::Reset call finished!", LogTools::LEVEL_WARN, LOG_TYPE_COMMON);
}

void CTaskRunnerContext::AddRoot(const CRootIndex::Root& root) {
    std::lock_guard<std::mutex> guard(lock_);
    roots_.Add(root);
}

std::string CTaskRunnerContext::GetTableName(const std::string& root_key) {
    std::lock_guard<std::mutex> guard(lock_);
    const CRootIndex::Root* root = roots_.FindByKey(root_key);
    // Returns the key as it was stored, not as it was asked for: "ABC" finds a root added as "abc"
    // and gives "abc".
    return root ? root->xid : std::string();
}

std::wstring CTaskRunnerContext::GetRootLocalPath(const std::string& root_key) {
    std::lock_guard<std::mutex> guard(lock_);
    const CRootIndex::Root* root = roots_.FindByKey(root_key);
    // This is the folder that holds the root folder; the root's own name is not part of it.
    return root ? GetGenericPath(root->local_path) : std::wstring();
}

std::string CTaskRunnerContext::GetTableNameByLocalPath(const std::wstring& local_path) {
    std::lock_guard<std::mutex> guard(lock_);
    const CRootIndex::Root* root = roots_.FindByLocalPath(local_path);
    return root ? root->xid : std::string();
}

// The result is relative to the holding folder, so it still begins with the root's name: with
// local_path "/data", "/data/Docs/a.txt" becomes "/Docs/a.txt".
std::wstring CTaskRunnerContext::GetRootRelativePath(const std::wstring& local_path) {
    std::lock_guard<std::mutex> guard(lock_);
    const CRootIndex::Root* root = roots_.FindByLocalPath(local_path);
    if (!root) return std::wstring();
    const std::wstring folder = LowerW(GetGenericPath(root->local_path));
    const std::size_t at = LowerW(local_path).find(folder);
    if (at == std::wstring::npos) return std::wstring();
    std::wstring rest = local_path.substr(at + folder.size());
    // Keeps the leading slash when the holding folder ends in one. With "/" as the folder,
    // "/Docs/a.txt" is cut to "Docs/a.txt" and gets its slash back here.
    if (rest.empty() || rest[0] != L'/') rest.insert(0, L"/");
    return rest;
}

std::string CTaskRunnerContext::GetTableNameByServerPath(const std::wstring& server_path) {
    std::lock_guard<std::mutex> guard(lock_);
    const CRootIndex::Root* root = roots_.FindByServerPath(server_path);
    return root ? root->xid : std::string();
}

std::wstring CTaskRunnerContext::GetLocalPathByServerPath(const std::string& root_key, const std::wstring& server_path) {
    CRootIndex::Root root;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const CRootIndex::Root* found = roots_.FindByKey(root_key);
        if (!found || server_path.empty()) return std::wstring();
        // Copied so that the path work below runs without the lock and is untouched by a Reset in
        // the meantime.
        root = *found;
    }
    const std::wstring folder = LowerW(RootFolderOf(root));
    // Shortens the server path until the root folder contains it, then puts what was cut off
    // behind the root's name. With root folder "/sync/private_box/Docs",
    // "/private_box/Docs/a/b.txt" matches at "/private_box/Docs", leaving "/a/b.txt" and giving
    // "/Docs/a/b.txt".
    for (std::wstring prefix = server_path; !prefix.empty(); prefix = GetParentCloudPathW(prefix)) {
        if (folder.find(LowerW(prefix)) != std::wstring::npos) {
            std::wstring result = L"/" + root.name;
            const std::wstring rest = server_path.substr(prefix.size());
            if (!rest.empty()) AppendPath(result, rest);
            return GetGenericPath(result);
        }
    }
    // No part matched, so the server path comes back unchanged; an unknown root or an empty server
    // path gave an empty string earlier.
    return server_path;
}

bool ReadAncestorReply(const std::string& text, std::vector<std::wstring>& names_top_down, int& is_share) {
    names_top_down.clear();
    Json::Value reply;
    if (!JsonHlp::ParseStrict(text, reply) || !reply.isObject()) return false;
    const Json::Value& data = reply["data"];
    // With fewer than two entries there is nothing besides the home folder. That counts as a
    // readable reply: names stays empty and is_share keeps the caller's value.
    if (!data.isArray() || data.size() < 2) return true;
    // The decrement happens in the test, so the body starts at the entry before the home folder,
    // and the unsigned index can't wrap inside it. Three entries are read as 1, then 0: top folder
    // first, item last.
    for (Json::ArrayIndex i = data.size() - 1; i-- > 0;) {
        const Json::Value& name = data[i]["name"];
        // A missing name still takes a place, so the list keeps the depth of the reply.
        names_top_down.push_back(name.isString() ? FromUtf8(name.asString()) : std::wstring());
    }
    // Runs from the item upwards, so the value nearest the home folder is the one that stays.
    for (Json::ArrayIndex i = 0; i + 1 < data.size(); ++i) {
        const Json::Value& share = data[i]["is_share"];
        if (share.isNumeric() || share.isBool()) is_share = share.asInt();
    }
    return true;
}

ErrorNo CTaskRunnerContext::GetNodeFullPath(std::uint64_t xid, int space_kind, std::wstring& server_path) {
    CFileAncestorInfoFetch fetch(xid, CUserContext::GetInstance().getToken());
    // Starts as a failure, so a fetch that leaves err alone isn't taken for success.
    ErrorNo err = Err_Failded;
    const std::string text = fetch.GetInfo(err);
    if (text.empty() || err != Err_None) return err;
    std::vector<std::wstring> names;
    int is_share = space_kind;
    ReadAncestorReply(text, names, is_share);
    // Only kind 1 selects the public box. Kind 1 with the names "Team" and "a.txt" gives
    // "/public_box/Team/a.txt".
    std::wstring path = space_kind == 1 ? L"/public_box" : L"/private_box";
    for (const std::wstring& name : names) path += L"/" + name;
    server_path = path;
    return Err_None;
}

void CTaskRunnerContext::SetCacheTree(const std::string& root_key, const directory_tree_ptr& tree) {
    std::lock_guard<std::mutex> guard(lock_);
    cache_.SetTree(root_key, tree);
}

bool CTaskRunnerContext::HasCacheTree(const std::string& root_key) {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<bool>(cache_.GetTree(root_key));
}

// Hands out the tree's own record, not a copy, and the lock is gone once the caller has it: a
// change made through it shows in the cache. The locator's xid plays no part here.
xfile_ptr CTaskRunnerContext::GetCacheItem(const CItemLocator* locator) {
    if (!locator || locator->root_key.empty() || locator->path.empty()) return xfile_ptr();
    std::lock_guard<std::mutex> guard(lock_);
    const directory_tree_ptr tree = cache_.GetTree(locator->root_key);
    if (!tree) return xfile_ptr();
    const directory_node_ptr node = directory_tree::find_node(tree, locator->path);
    return node ? node->record : xfile_ptr();
}

std::vector<xfile_ptr> CTaskRunnerContext::GetCacheSubItems(const CItemLocator* locator) {
    std::vector<xfile_ptr> items;
    if (!locator || locator->root_key.empty() || locator->path.empty()) return items;
    std::lock_guard<std::mutex> guard(lock_);
    const directory_tree_ptr tree = cache_.GetTree(locator->root_key);
    const directory_node_ptr start = tree ? directory_tree::find_node(tree, locator->path) : directory_node_ptr();
    if (!start) return items;
    // An explicit stack of node and next-child position replaces recursion, so a deep tree can't
    // exhaust the call stack. Parents come before their contents: a folder a with b and c,
    // followed by d, gives a, b, c, d. The start item itself is left out.
    std::vector<std::pair<directory_node_ptr, decltype(start->children.begin())>> stack;
    stack.emplace_back(start, start->children.begin());
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.second == top.first->children.end()) {
            stack.pop_back();
            continue;
        }
        // The position must advance before the push below, since emplace_back may move the stack's
        // storage and leave top dangling. Holding child by value keeps it usable across that push.
        const directory_node_ptr child = *(top.second++);
        items.push_back(child->record);
        if (!child->children.empty()) stack.emplace_back(child, child->children.begin());
    }
    return items;
}

std::uint64_t CTaskRunnerContext::GetCacheItemXid(const std::string& root_key, const std::wstring& path) {
    std::lock_guard<std::mutex> guard(lock_);
    return cache_.GetItemXid(root_key, path);
}

std::int32_t CTaskRunnerContext::GetCacheItemRole(const std::string& root_key, const std::wstring& path) {
    std::lock_guard<std::mutex> guard(lock_);
    return cache_.GetItemRole(root_key, path);
}

bool CTaskRunnerContext::AddCacheItem(const std::string& root_key, const xfile_ptr& item) {
    if (!item) return false;
    std::lock_guard<std::mutex> guard(lock_);
    const directory_tree_ptr tree = cache_.GetTree(root_key);
    TessaryError error;
    // Adding doesn't create a tree: without an earlier SetCacheTree for the root the answer is
    // false.
    return tree && directory_tree::add_node(error, tree, item);
}

bool CTaskRunnerContext::AddCacheItems(const std::string& root_key, const std::vector<xfile_ptr>& items) {
    std::lock_guard<std::mutex> guard(lock_);
    const directory_tree_ptr tree = cache_.GetTree(root_key);
    if (!tree) return false;
    for (const xfile_ptr& item : items) {
        TessaryError error;
        // Stops at the first null or refused item. Items added before it stay in the tree, so
        // false can mean a partly applied list.
        if (!item || !directory_tree::add_node(error, tree, item)) return false;
    }
    return true;
}

bool CTaskRunnerContext::DelCacheItem(const std::string& root_key, const xfile_ptr& item) {
    if (!item) return false;
    std::lock_guard<std::mutex> guard(lock_);
    return cache_.DelItem(root_key, *item);
}

std::wstring CTaskRunnerContext::GetBackupFolder(int space_kind, int reason) {
    const std::wstring sync_dir = GetSyncDirectory();
    if (sync_dir.empty()) return std::wstring();
    static const wchar_t* const kReasons[] = {L"none_power", L"locked", L"filter"};
    // The range test keeps the index inside kReasons. Reason 1 in space 1 ends in "Public/locked",
    // while reason 7 ends in "others".
    const std::wstring why = (reason >= 0 && reason <= 2) ? kReasons[reason] : L"others";
    const std::wstring folder = sync_dir + L"/backup_files/" + (space_kind == 1 ? L"Public" : L"Private") + L"/" + why;
    // Made inside the sync folder without following a link: backups never leave it.
    if (FileHelper::createFoldersUnder(sync_dir, folder) != Err_None) return std::wstring();
    return folder;
}

void CTaskRunnerContext::SetSyncDirectory(const std::wstring& folder) {
    std::lock_guard<std::mutex> guard(g_static_lock);
    // Trailing slashes are removed after this, since GetBackupFolder appends "/backup_files"
    // directly: "/sync/" is kept as "/sync". A lone "/" stays, so it isn't mistaken for an unset
    // directory.
    g_sync_directory = GetGenericPath(folder);
    while (g_sync_directory.size() > 1 && g_sync_directory.back() == L'/') g_sync_directory.pop_back();
}

std::wstring CTaskRunnerContext::GetSyncDirectory() {
    std::lock_guard<std::mutex> guard(g_static_lock);
    return g_sync_directory;
}

// ---- seams ----

namespace {

// Stands in when no filter was handed over, so runners can add and remove entries without testing
// for null.
class CNoChangeFilter : public IChangeFilterTempList {
public:
    void pushBack_filter(const std::wstring&) override {}
    void remove_filter(const std::wstring&, bool) override {}
};

}  // namespace

IChangeFilterTempList& NoChangeFilter() {
    static CNoChangeFilter none;
    // One object can serve concurrent callers because it has no state.
    return none;
}

bool NoPeerhopSearch(lan_file& file, lan_error& error) {
    // Emptied so that a url left from an earlier search isn't read as a hit.
    file.url.clear();
    error.code = -1;
    error.message = "peerhop service not started";
    return false;
}

void CTaskRunnerContext::SetSeams(CRunnerSeams seams) {
    // The seams have their own lock, so reading them doesn't wait for cache or root work under
    // lock_.
    std::lock_guard<std::mutex> guard(seams_lock_);
    seams_ = std::move(seams);
}

CRunnerSeams CTaskRunnerContext::Seams() {
    std::lock_guard<std::mutex> guard(seams_lock_);
    // Returns a copy. Callers run the functions in it after the lock is released, so a hook may
    // call back into the context without deadlock.
    return seams_;
}

IChangeFilterTempList& CTaskRunnerContext::ChangeFilter() {
    std::lock_guard<std::mutex> guard(seams_lock_);
    // The reference outlives the lock and the context doesn't own the filter, so the owner must
    // keep the filter alive while runners may use it.
    return seams_.changeFilter ? *seams_.changeFilter : NoChangeFilter();
}

bool CTaskRunnerContext::SearchPeerhopFile(lan_file& file, lan_error& error) {
    const std::function<bool(lan_file&, lan_error&)> search = Seams().peerhopSearch;
    return search ? search(file, error) : NoPeerhopSearch(file, error);
}

void CTaskRunnerContext::BeforeLocalRemoval(const std::wstring& path) {
    // Runs on the calling thread, and the removal waits for it to return.
    const std::function<void(const std::wstring&)> hook = Seams().beforeLocalRemoval;
    if (hook) hook(path);
}

void CTaskRunnerContext::RunnerSleep(std::uint32_t ms) {
    const std::function<void(std::uint32_t)> sleeper = Seams().sleeper;
    if (sleeper) {
        // No lock is held during the pause, so one waiting runner doesn't hold up others that need
        // the context.
        sleeper(ms);
    } else {
        platform::SleepMs(ms);
    }
}
