/*
 * Builds the log text of one change by its kind; a rename or folder move shows the old and the new
 * path, the other kinds just one.
 */
#include "corvane/DirectoryMonitor/FileAction.h"

#include "common/LogTools.h"

std::wstring CFileAction::GetLogInfo() const {
    switch (m_Type) {
        case ACTION_ADD: return L" 增加了文件：" + m_Path;
        case ACTION_REMOVE: return L" 删除了文件：" + m_Path;
        case ACTION_RENAME: return L" 重命名文件：【" + m_Path + L"】到【" + m_NewPath + L"】";
        case ACTION_MODIFY: return L" 更新了文件：" + m_Path;
        case ACTION_MOVE_FOLDER: return L" 移动文件夹：【" + m_Path + L"】到【" + m_NewPath + L"】";
    }
    LogTools::WriteLogA("参数异常,GetLogInfo输入m_Type=%d", static_cast<int>(m_Type));
    return std::wstring();
}
