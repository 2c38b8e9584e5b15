/*
 * Fills, copies and prints the task records that the planning handlers pass around. A record gets
 * its identity from a root key and an item path through SetPath, which derives the name and the
 * unique path, so these fields change together. The common fields live in the base class and the
 * file fields in a second base, which is why filling a file task touches both. Constructors set
 * the kind, and neither CopyFrom nor the fill functions change it. The JSON text serves the task
 * dumps.
 */
#include "corvane/planning/TaskData.h"

#include <json/value.h>
#include <json/writer.h>

#include "common/StrHelper.h"
#include "corvane/planning/TaskPathIndex.h"

namespace {

// An empty indentation makes the writer put everything on one line, and emitUTF8 keeps non-ASCII
// paths readable instead of escaping them.
std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

// Gives b.txt for /a/b.txt, the whole text if there is no slash, and an empty name for a path that
// ends in one.
std::wstring LastComponent(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Uses the copy constructor of T, so class fields come along. Lists of sub tasks are copied as
// pointers: the copy and the original share those tasks.
template <class T>
CTaskDataPtr CloneOf(const T& self) {
    return std::make_shared<T>(self);
}

}  // namespace

// Runs in the base constructor, before the derived constructor sets the kind. The start value of
// the kind is -1 because 0 already means delete folder. Fields of derived classes, such as size,
// are not touched.
void CTaskData::Reset() {
    data_xid.clear();
    EnumTaskType = -1;
    bSyncUp = false;
    path.clear();
    name.clear();
    unique_full_path.clear();
    xid = 0;
    p_xid = 0;
    space_type = -1;
    opVer = 0;
    lastmodifytime = 0;
    role = -1;
    locked = 0;
}

void CTaskData::SetPath(const std::wstring& item_path, const std::string& root_key) {
    if (item_path.empty()) {
        path.clear();
        unique_full_path.clear();
        name.clear();
        data_xid.clear();
        return;
    }
    data_xid = root_key;
    path = item_path;
    name = LastComponent(item_path);
    unique_full_path = planning::UniqueKeyOf(root_key, item_path);
}

// Adds a slash only where one is missing: root r1 with docs/a and root /r1 with /docs/a both give
// /r1/docs/a.
std::wstring CTaskData::MakeUniquePath(const std::wstring& item_path) const {
    std::wstring out;
    if (!data_xid.empty() && data_xid[0] != '/') out += L'/';
    out += FromUtf8(data_xid);
    if (item_path.empty() || item_path[0] != L'/') out += L'/';
    out += item_path;
    return out;
}

// Leaving out kind and direction lets a task of one class take the identity of another, as when an
// add becomes a rename.
void CTaskData::CopyFrom(const CTaskData* other) {
    if (!other) return;
    data_xid = other->data_xid;
    path = other->path;
    unique_full_path = other->unique_full_path;
    name = other->name;
    xid = other->xid;
    p_xid = other->p_xid;
    space_type = other->space_type;
    opVer = other->opVer;
    lastmodifytime = other->lastmodifytime;
    role = other->role;
    locked = other->locked;
}

void CTaskData::ToJson(std::string& out) const {
    out.clear();
    Json::Value v(Json::objectValue);
    v["data_xid"] = data_xid;
    v["unique_full_path"] = unique_full_path;
    v["EnumTaskType"] = EnumTaskType;
    v["bSyncUp"] = bSyncUp;
    v["xid"] = Json::UInt64(xid);
    v["p_xid"] = Json::UInt64(p_xid);
    v["space_type"] = space_type;
    v["opVer"] = Json::Int64(opVer);
    v["role"] = role;
    v["lastmodifytime"] = Json::UInt64(lastmodifytime);
    // Digest, size and version come through virtual getters, so folder tasks print an empty text
    // and zeros here.
    v["sha1"] = GetSha1();
    v["size"] = Json::Int64(GetSize());
    v["version"] = Json::Int64(GetVersion());
    v["locked"] = locked;
    out = CompactJson(v);
}

std::shared_ptr<CAddFile> MakeDownloadOfRenamed(const CRenameFile& rename) {
    auto task = std::make_shared<CAddFile>();
    task->CopyFrom(&rename);
    // Must follow CopyFrom, which would otherwise put the rename's own path, name and key back.
    task->SetPath(rename.new_path, rename.data_xid);
    task->bSyncUp = false;
    task->sha1 = rename.sha1;
    task->size = rename.size;
    task->version = rename.version;
    return task;
}

CTaskDataPtr CAddFolder::Clone() const { return CloneOf(*this); }
CTaskDataPtr CDelFolder::Clone() const { return CloneOf(*this); }
CTaskDataPtr CAddFile::Clone() const { return CloneOf(*this); }
CTaskDataPtr CDelFile::Clone() const { return CloneOf(*this); }

void CAddFolder::SetFromXFile(const std::string& root_key, const std::wstring& item_path, std::uint64_t parent_xid,
                              std::uint64_t item_xid, std::int64_t op_version, std::int32_t space, bool up) {
    space_type = space;
    bSyncUp = up;
    SetPath(item_path, root_key);
    p_xid = parent_xid;
    xid = item_xid;
    opVer = op_version;
}

namespace {

// The fill shared by the two file kinds: identity, direction and file fields.
void FillFileTask(CTaskData& task, CFileFields& file, const std::string& root_key, const std::wstring& item_path,
                  std::uint64_t item_xid, std::int64_t op_version, bool up, const std::string& digest,
                  std::int64_t file_size, std::uint64_t mtime, std::int64_t file_version) {
    task.data_xid = root_key;
    // Derives the name from the path, so it replaces a name that FillTaskFromXFile took from the
    // record.
    task.SetPath(item_path, root_key);
    task.xid = item_xid;
    task.opVer = op_version;
    task.bSyncUp = up;
    task.lastmodifytime = mtime;
    file.sha1 = digest;
    file.size = file_size;
    file.version = file_version;
}

}  // namespace

void CAddFile::SetFromXFile(const std::wstring& item_path, std::uint64_t parent_xid, std::uint64_t item_xid,
                            std::int64_t op_version, bool up, const std::string& digest, std::int64_t file_size,
                            std::uint64_t mtime, std::int64_t file_version, const std::string& root_key) {
    // The object is passed twice because the common fields and the file fields sit in two separate
    // bases.
    FillFileTask(*this, *this, root_key, item_path, item_xid, op_version, up, digest, file_size, mtime, file_version);
    p_xid = parent_xid;
}

// Does not set p_xid, unlike the add version; BuildDelFileTasks gets it from FillTaskFromXFile
// beforehand, and TryRename compares it.
void CDelFile::SetFromXFile(std::int32_t space, const std::wstring& item_path, std::uint64_t item_xid,
                            std::int64_t op_version, bool up, const std::string& digest, std::int64_t file_size,
                            std::uint64_t mtime, std::int64_t file_version, const std::string& root_key) {
    space_type = space;
    FillFileTask(*this, *this, root_key, item_path, item_xid, op_version, up, digest, file_size, mtime, file_version);
}

void CDelBatch::ToJson(std::string& out) const {
    out.clear();
    Json::Value v(Json::objectValue);
    v["EnumTaskType"] = EnumTaskType;
    v["bSyncUp"] = bSyncUp;
    std::size_t written = 0;
    for (const CTaskDataPtr& task : tasks) {
        // Limits the text to the first ten entries, so a batch of 12 lists ten paths. Null entries
        // use up a place too.
        if (written++ == 10) break;
        if (!task) continue;
        v["paths"].append(task->unique_full_path);
        const CDelFolder* folder = dynamic_cast<const CDelFolder*>(task.get());
        // A folder gives the highest op version of its subtree instead of its own. Both arrays
        // grow together, so equal positions belong to the same task.
        v["opVer"].append(Json::Int64(folder ? folder->subtree_opVer : task->opVer));
    }
    out = CompactJson(v);
}

// The result shares the tasks with the batch and keeps their order, so a change to one shows in
// both.
TaskDataList CDelBatch::GetTasksBySpaceType(std::int32_t space) const {
    TaskDataList out;
    for (const CTaskDataPtr& task : tasks)
        if (task && task->space_type == space) out.push_back(task);
    return out;
}

std::wstring GetTaskTypeName(std::int32_t kind) {
    switch (kind) {
        case TASK_DEL_FOLDER: return L"删除目录";
        case TASK_DEL_FILE: return L"删除文件";
        case TASK_DEL_BATCH: return L"批量删除";
        case TASK_ADD_FOLDER: return L"添加目录";
        case TASK_ADD_FILE: return L"添加文件";
        case TASK_RENAME_FOLDER: return L"重命名文件夹";
        case TASK_RENAME_FILE: return L"重命名文件";
        default: return L"未知";
    }
}
