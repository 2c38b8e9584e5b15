#pragma once
// Saves the program's logs and crash dumps into one zip file that the user chooses. The save
// dialog runs on the UI thread (AskTarget); the archive is written on a pool thread (Run):
// first to a temporary file beside the target, which replaces the target only when it is
// complete, so that a failure never leaves the user's existing file deleted or half written.
#include <functional>
#include <string>

#include "corvane/ThreadPool/TaskBase.h"

class CExportLogTask : public CTaskBase {
public:
    // Asks for the file to save to: (title, proposed file name, chosen path) -> chosen. The
    // program's is a GTK file chooser that confirms overwriting; tests answer for the user.
    using SaveFileAsker = std::function<bool(const std::wstring& title, const std::wstring& proposed, std::wstring* path)>;
    static void SetSaveFileAsker(SaveFileAsker asker);
    // Told on the pool thread when the archive could not be written (the reason).
    using FailureSink = std::function<void(const std::string& error)>;

    // module_folder: the program's folder with a trailing "/".
    explicit CExportLogTask(const std::wstring& module_folder, FailureSink on_failure = nullptr);

    // UI thread: shows the save dialog; true when a target was chosen.
    bool AskTarget();
    void SetTarget(const std::wstring& target) { target_ = target; }
    const std::wstring& Target() const { return target_; }

    // 1 when the archive was written, 0 when nothing was chosen or writing failed.
    int Run() override;
    std::wstring GetTaskName() const override { return L"导出日志任务"; }
    // Writes the archive to the target; false with the reason in `error`.
    bool ExportLogs(std::string* error);

private:
    std::wstring module_folder_;
    std::wstring target_;
    FailureSink on_failure_;
};
