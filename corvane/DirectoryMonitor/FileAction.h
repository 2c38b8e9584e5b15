#pragma once
// One local change of a sync folder, as it travels from the change monitor through the change
// filter to the sync manager. Paths use "/" separators.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum FILE_ACTION_TYPE : std::int32_t {
    ACTION_ADD = 0,
    ACTION_REMOVE = 1,
    ACTION_RENAME = 2,
    ACTION_MODIFY = 3,
    ACTION_MOVE_FOLDER = 4,
};

class CFileAction {
public:
    CFileAction() = default;
    CFileAction(FILE_ACTION_TYPE type, const std::wstring& path, const std::wstring& newPath = std::wstring())
        : m_Type(type), m_Path(path), m_NewPath(newPath) {}

    // The log text of the change; empty (and a common-log line) for an unknown kind.
    std::wstring GetLogInfo() const;

    FILE_ACTION_TYPE m_Type = ACTION_ADD;
    std::wstring m_Path;     // for a rename, the old path
    std::wstring m_NewPath;  // renames and folder moves only
    std::int64_t m_Time = 0; // seconds since 1970
};

typedef std::shared_ptr<CFileAction> FileActionPtr;
typedef std::vector<FileActionPtr> FileActionList;
