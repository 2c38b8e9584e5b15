#pragma once
// The two spaces as the file manager's sidebar entries: the folder-shortcut classes in the
// registry store, and the GTK bookmarks ("$XDG_CONFIG_HOME/gtk-3.0/bookmarks") that the file
// manager shows. A space whose folder is not known has no bookmark.
#include <string>

#include "platform/com.h"

namespace corvext {

// The bookmarks file.
std::string BookmarksPath();

// Points the space's entry at folder: the registry target, and the bookmark labelled with the
// space's name (added or replaced). False when the registry could not be written.
bool UpdateNamespaceTarget(const std::wstring& folder, bool company_folder);
// Removes exactly the two bookmarks labelled with the spaces' names. False when the file could
// not be rewritten.
bool RemoveNamespaceBookmarks();

HRESULT CreateShellFolder(bool company_folder, platform::com::IUnknownBase* outer,
                          platform::com::IUnknownBase** object);

}  // namespace corvext
