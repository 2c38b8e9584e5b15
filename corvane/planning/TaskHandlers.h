#pragma once
// The thirteen handlers of the task pipeline, in the driver's order.
#include <string>

#include "corvane/planning/TaskHandler.h"

// 1: a task of one kind and path on both sides is settled instead of transferred.
class CMergeSameUpDownTaskHandler : public CContextTaskHandler {
public:
    using CContextTaskHandler::CContextTaskHandler;
    void BeforeHandle() override;
    void AfterHandle() override;
    int Handle() override;
    std::wstring GetDumpFileName() const override { return L"MergeSameUpDownTaskList.txt"; }

    // parent + "/" + stem + "_" + word (+ "_" + counter when above 0) + extension.
    static void MakeConflictItemPath(int counter, std::wstring& out, const std::wstring& path,
                                     const std::wstring& word);

private:
    // true when the local file of a down add-file task differs from the server's content.
    bool LocalFileDiffers(const CTaskData& task, std::uint64_t& size, std::string& sha1,
                          std::uint64_t* local_mtime = nullptr);
};

// 2: folder additions that the cached tree already holds as folders.
class CRemoveExistAddTaskHandler : public CContextTaskHandler {
public:
    using CContextTaskHandler::CContextTaskHandler;
    void BeforeHandle() override;
    void AfterHandle() override;
    int Handle() override;
    std::wstring GetDumpFileName() const override { return L"RemoveFilterAddTaskList.txt"; }
};

// 3: downward delete-and-add pairs of one item become renames.
class CRenameDownTaskHandler : public CContextTaskHandler {
public:
    using CContextTaskHandler::CContextTaskHandler;
    void BeforeHandle() override;
    void AfterHandle() override;
    int Handle() override;
    std::wstring GetDumpFileName() const override { return L"MergeRenameDownTask.txt"; }

private:
    CTaskDataPtr TryRename(const CTaskDataPtr& first, const CTaskDataPtr& second);
    // true when the local side already shows the rename; the new state is then recorded.
    bool SettleIfDoneLocally(const CTaskData& rename, const std::wstring& old_path, const std::wstring& new_path);
};

// 4: changes the user may not make.
class CFilterNoPowerTaskHandler : public CContextTaskHandler {
public:
    using CContextTaskHandler::CContextTaskHandler;
    void BeforeHandle() override;
    void AfterHandle() override;
    int Handle() override;
    std::wstring GetDumpFileName() const override { return L"FilterNoPowerTaskList.txt"; }

private:
    bool PassesRoleTest(CTaskData& task);
    std::int32_t ParentRole(const CTaskData& task);
};

// 5: an up and a down task at the same place.
class CResolvePathConfilctTaskHandler : public CTaskHandler {
public:
    using CTaskHandler::CTaskHandler;
    void BeforeHandle() override;
    void AfterHandle() override;
    int Handle() override;
    std::wstring GetDumpFileName() const override { return L"ResolvePathConfilctTaskList.txt"; }
};

// 6: an upload of an item the server moved elsewhere.
class CResolveIDConfilctTaskHandler : public CTaskHandler {
public:
    using CTaskHandler::CTaskHandler;
    void BeforeHandle() override;
    void AfterHandle() override;
    int Handle() override;
    std::wstring GetDumpFileName() const override { return L"ResolveIdConfilctTaskList.txt"; }
};

// 7: does nothing.
class CMergeAddDirUpTaskHandler : public CTaskHandler {
public:
    using CTaskHandler::CTaskHandler;
    void BeforeHandle() override {}
    void AfterHandle() override {}
    int Handle() override { return 0; }
};

// 8: upward deletes reduced to their topmost folders, checked with the service.
class CMergeDelUpTaskHandler : public CContextTaskHandler {
public:
    using CContextTaskHandler::CContextTaskHandler;
    void BeforeHandle() override;
    void AfterHandle() override;
    int Handle() override;
    std::wstring GetDumpFileName() const override { return L"MergeUpDelTask.txt"; }
};

// 9: upward deletes of a root gathered into one batch.
class CMergeBatchDelUpTaskHandler : public CTaskHandler {
public:
    using CTaskHandler::CTaskHandler;
    void BeforeHandle() override;
    void AfterHandle() override;
    int Handle() override;
    std::wstring GetDumpFileName() const override { return L"MergeUptoBatchDelTaskList.txt"; }
};

// 10: downward deletes nested into the delete of a folder above them.
class CMergeDownDelTaskHandler : public CTaskHandler {
public:
    using CTaskHandler::CTaskHandler;
    void BeforeHandle() override;
    void AfterHandle() override;
    int Handle() override;
    std::wstring GetDumpFileName() const override { return L"MergeDownDelTaskList.txt"; }
};

// 11: a deletion replaced by an addition of the same kind and path within one list.
class CMergeSamePathTaskHandler : public CTaskHandler {
public:
    using CTaskHandler::CTaskHandler;
    void BeforeHandle() override;
    void AfterHandle() override;
    int Handle() override;
    std::wstring GetDumpFileName() const override { return L"MergeSamePathTaskList.txt"; }

private:
    bool MergeList(TaskDataList& list);
};

// 12: the execution order.
class CSortExecuteOrderTaskHandler : public CTaskHandler {
public:
    using CTaskHandler::CTaskHandler;
    void BeforeHandle() override;
    void AfterHandle() override;
    int Handle() override;
    std::wstring GetDumpFileName() const override { return L"SortTaskOrder.txt"; }
};

// 13: runs of sibling upward folder creations folded into batches of up to sixteen.
class CMergeBatchAddDirUpTaskHandler : public CTaskHandler {
public:
    using CTaskHandler::CTaskHandler;
    void BeforeHandle() override {}
    void AfterHandle() override {}
    int Handle() override;
};

// A total order for ties: tasks that the handlers' own orders leave equal come out the same
// way whatever the order of the input lists.
bool TaskTieLess(const CTaskDataPtr& a, const CTaskDataPtr& b);
