/*
 * Runs a modal GTK folder chooser and returns the picked path as wide text, with an empty string
 * standing for both a cancelled dialog and a missing display.
 */
#include "corvane/ui/dialogs/FolderChooser.h"

#include <gtk/gtk.h>

#include "platform/skin/window.h"
#include "platform/text.h"

namespace dialog_ui {

std::wstring ChooseFolder(const std::string& title, const std::wstring& start) {
    if (!skin::HasDisplay()) return L"";
    GtkWidget* chooser = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                     "取消", GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
    if (!start.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), platform::WideToUtf8(start).c_str());
    std::wstring folder;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        // GTK returns null when the selection has no local path, and folder then stays empty. A
        // non-null name belongs to the caller, hence the g_free.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            folder = platform::Utf8ToWide(name);
            g_free(name);
        }
    }
    gtk_widget_destroy(chooser);
    return folder;
}

}  // namespace dialog_ui
