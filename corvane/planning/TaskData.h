#pragma once
// Task records: one action of a sync round for one sync root (create, delete or rename a
// folder, upload or download a file, delete several items at once).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum EnumTaskType {
    TASK_DEL_FOLDER = 0,
    TASK_DEL_FILE = 1,
    TASK_DEL_BATCH = 2,
    TASK_ADD_FOLDER = 3,
    TASK_ADD_FILE = 4,
    TASK_RENAME_FOLDER = 5,
    TASK_RENAME_FILE = 6,
};

class CTaskData;
typedef std::shared_ptr<CTaskData> CTaskDataPtr;
typedef std::vector<CTaskDataPtr> TaskDataList;

class CTaskData {
public:
    CTaskData() { Reset(); }
    virtual ~CTaskData() = default;

    // One line of compact JSON ended by a line feed.
    virtual void ToJson(std::string& out) const;
    // A full copy for the four add and delete classes; an empty pointer for the others.
    virtual CTaskDataPtr Clone() const { return CTaskDataPtr(); }
    virtual std::int64_t GetSize() const { return 0; }
    virtual std::int64_t GetVersion() const { return 0; }
    virtual std::string GetSha1() const { return std::string(); }
    virtual bool HasSubTasks() const { return false; }

    void Reset();
    // Sets data_xid, path, name and unique_full_path; an empty path empties all four.
    void SetPath(const std::wstring& path, const std::string& root_key);
    // Copies the common fields (not the kind, the direction or the class fields).
    void CopyFrom(const CTaskData* other);

    std::string GetDataXid() const { return data_xid; }
    std::wstring GetPath() const { return path; }
    std::wstring GetName() const { return name; }
    std::string GetUniqueFullPath() const { return unique_full_path; }
    std::wstring GetUniquePathW() const { return MakeUniquePath(path); }
    // "/" + root key + "/" + path, case kept.
    std::wstring MakeUniquePath(const std::wstring& item_path) const;

    std::string data_xid;
    std::int32_t EnumTaskType;
    bool bSyncUp;
    std::wstring path;
    std::wstring name;
    std::string unique_full_path;
    std::uint64_t xid;
    std::uint64_t p_xid;
    std::int32_t space_type;
    std::int64_t opVer;
    std::uint64_t lastmodifytime;
    std::int32_t role;
    std::int32_t locked;

protected:
    void CopyBaseTo(CTaskData& other) const;
};

class CAddFolder : public CTaskData {
public:
    CAddFolder() { EnumTaskType = TASK_ADD_FOLDER; }
    CTaskDataPtr Clone() const override;
    bool HasSubTasks() const override { return !sub_tasks.empty(); }
    void SetFromXFile(const std::string& root_key, const std::wstring& item_path, std::uint64_t parent_xid,
                      std::uint64_t item_xid, std::int64_t op_version, std::int32_t space, bool up);

    TaskDataList sub_tasks;  // siblings created in one batch call
};

class CDelFolder : public CTaskData {
public:
    CDelFolder() { EnumTaskType = TASK_DEL_FOLDER; }
    CTaskDataPtr Clone() const override;

    std::int64_t subtree_opVer = -1;  // highest op version of the folder and the deletes below it
    TaskDataList sub_tasks;           // deletes nested below this folder
};

// Size, file version and SHA-1 of the file kinds.
struct CFileFields {
    std::int64_t size = 0;
    std::int64_t version = 0;
    std::string sha1;
};

class CAddFile : public CTaskData, public CFileFields {
public:
    CAddFile() { EnumTaskType = TASK_ADD_FILE; }
    CTaskDataPtr Clone() const override;
    std::int64_t GetSize() const override { return size; }
    std::int64_t GetVersion() const override { return version; }
    std::string GetSha1() const override { return sha1; }
    void SetFromXFile(const std::wstring& item_path, std::uint64_t parent_xid, std::uint64_t item_xid,
                      std::int64_t op_version, bool up, const std::string& digest, std::int64_t file_size,
                      std::uint64_t mtime, std::int64_t file_version, const std::string& root_key);
};

class CDelFile : public CTaskData, public CFileFields {
public:
    CDelFile() { EnumTaskType = TASK_DEL_FILE; }
    CTaskDataPtr Clone() const override;
    std::int64_t GetSize() const override { return size; }
    std::int64_t GetVersion() const override { return version; }
    std::string GetSha1() const override { return sha1; }
    void SetFromXFile(std::int32_t space, const std::wstring& item_path, std::uint64_t item_xid,
                      std::int64_t op_version, bool up, const std::string& digest, std::int64_t file_size,
                      std::uint64_t mtime, std::int64_t file_version, const std::string& root_key);
};

class CDelBatch : public CTaskData {
public:
    explicit CDelBatch(const TaskDataList& list) : tasks(list) { EnumTaskType = TASK_DEL_BATCH; }
    void ToJson(std::string& out) const override;
    TaskDataList GetTasksBySpaceType(std::int32_t space) const;

    TaskDataList tasks;
};

// Old and new item paths of the two rename kinds.
class CRenamePaths {
public:
    CRenamePaths(const std::wstring& from, const std::wstring& to) : old_path(from), new_path(to) {}
    std::wstring GetOldPath() const { return old_path; }
    std::wstring GetNewPath() const { return new_path; }

    std::wstring old_path;
    std::wstring new_path;
};

class CRenameDir : public CTaskData, public CRenamePaths {
public:
    CRenameDir(const std::wstring& from, const std::wstring& to) : CRenamePaths(from, to) {
        EnumTaskType = TASK_RENAME_FOLDER;
    }
    std::wstring GetUniqueOldPath() const { return MakeUniquePath(old_path); }
    std::wstring GetUniqueNewPath() const { return MakeUniquePath(new_path); }

    TaskDataList sub_tasks;
    bool flag = false;
};

class CRenameFile : public CTaskData, public CRenamePaths, public CFileFields {
public:
    CRenameFile(const std::wstring& from, const std::wstring& to) : CRenamePaths(from, to) {
        EnumTaskType = TASK_RENAME_FILE;
    }
    std::int64_t GetSize() const override { return size; }
    std::int64_t GetVersion() const override { return version; }
    std::string GetSha1() const override { return sha1; }
    std::wstring GetUniqueOldPath() const { return MakeUniquePath(old_path); }
    std::wstring GetUniqueNewPath() const { return MakeUniquePath(new_path); }
};

std::wstring GetTaskTypeName(std::int32_t kind);

// A download of the renamed server file under its new name: the rename's common and file
// fields, its new path, direction down.
std::shared_ptr<CAddFile> MakeDownloadOfRenamed(const CRenameFile& rename);

// Folder kinds: delete folder, add folder, rename folder.
inline bool IsFolderKind(std::int32_t kind) {
    return kind == TASK_DEL_FOLDER || kind == TASK_ADD_FOLDER || kind == TASK_RENAME_FOLDER;
}
inline bool IsDeleteKind(std::int32_t kind) { return kind == TASK_DEL_FOLDER || kind == TASK_DEL_FILE; }
inline bool IsAddKind(std::int32_t kind) { return kind == TASK_ADD_FOLDER || kind == TASK_ADD_FILE; }
