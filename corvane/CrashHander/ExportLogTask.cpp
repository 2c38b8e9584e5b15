/*
 * Exports the logs in two steps that share target_: AskTarget stores the chosen path, and Run
 * later has ExportLogs build the archive there. AskTarget must have finished before Run starts,
 * since no lock guards target_. A failure reason travels from the zip writer through ExportLogs to
 * Run, which logs it and passes it to the failure sink.
 */
#include "corvane/CrashHander/ExportLogTask.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "corvane/CrashHander/LogArchive.h"
#include "platform/skin/paint_manager.h"
#include "platform/skin/window.h"

namespace {

std::mutex g_asker_mutex;
CExportLogTask::SaveFileAsker g_asker;

// Rolled logs up to this number go into the export.
constexpr int kRolledLogs = 7;

bool GtkSaveFile(const std::wstring& title, const std::wstring& proposed, std::wstring* path) {
    // Without a display the export ends as if the user had cancelled.
    if (!skin::HasDisplay()) return false;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(ToUtf8(title).c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                    "取消", GTK_RESPONSE_CANCEL, "保存", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, ToUtf8(proposed).c_str());
    bool chosen = false;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // GTK returns an allocated string that g_free must release, or null when the choice has no
        // local path.
        if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            *path = FromUtf8(name);
            chosen = !path->empty();
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

}  // namespace

void CExportLogTask::SetSaveFileAsker(SaveFileAsker asker) {
    std::lock_guard<std::mutex> hold(g_asker_mutex);
    g_asker = std::move(asker);
}

CExportLogTask::CExportLogTask(const std::wstring& module_folder, FailureSink on_failure)
    : module_folder_(module_folder), on_failure_(std::move(on_failure)) {}

bool CExportLogTask::AskTarget() {
    const std::wstring title = skin::CPaintManagerUI::GetSkinString(L"STR_EXPORT_LOG_TITLE");
    std::wstring name = skin::CPaintManagerUI::GetSkinString(L"STR_EXPORT_LOG_NAME_FMT");
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
    // Only the first "%s" is replaced, as plain text, so other percent signs in the translated
    // string are harmless. The time is written like 13-07-09, without colons.
    const std::size_t at = name.find(L"%s");
    if (at != std::wstring::npos) name.replace(at, 2, FromUtf8(stamp));
    SaveFileAsker asker;
    {
        // The lock covers only the copy, so an open dialog doesn't block SetSaveFileAsker.
        std::lock_guard<std::mutex> hold(g_asker_mutex);
        asker = g_asker;
    }
    std::wstring chosen;
    const bool ok = asker ? asker(title, name, &chosen) : GtkSaveFile(title, name, &chosen);
    if (!ok || chosen.empty()) return false;
    target_ = chosen;
    return true;
}

int CExportLogTask::Run() {
    LogTaskBegin();
    if (target_.empty()) return 0;
    std::string error;
    if (ExportLogs(&error)) return 1;
    LogTools::WriteLogA("导出日志失败：%s", error.c_str());
    if (on_failure_) on_failure_(error);
    return 0;
}

bool CExportLogTask::ExportLogs(std::string* error) {
    const std::vector<std::wstring> files = log_archive::GatherFiles(module_folder_, kRolledLogs);
    const std::string target = ToUtf8(target_);
    // For "/home/u/a.zip" the slash is at 7, the folder is "/home/u/" and the temporary file is
    // "/home/u/.a.zip.<guid>.part". Without a slash, npos + 1 wraps to 0 and the whole target is
    // the name. Staying in one folder lets rename replace the target in one step.
    const std::size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string temp = folder + "." + target.substr(slash + 1) + "." + Tools::CreateGuidA() + ".part";
    // WriteZip removes its own partial file on failure; only a failed rename needs the unlink
    // below.
    if (!log_archive::WriteZip(temp, files, nullptr, error)) return false;
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        *error = "cannot replace " + target;
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}
