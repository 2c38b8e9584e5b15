#pragma once
// The file manager as the desktop offers it: its windows and the folders they show from the
// freedesktop "org.freedesktop.FileManager1" interface on the session bus (properties
// "XUbuntuOpenLocationsXids" or "OpenWindowsWithLocations"), the selection from our file-manager
// module ("SelectedUris" of "com.brellis.Corvext.Selection" at "/com/brellis/Corvext/Selection"
// on the same bus name), window geometry, focus and state from EWMH under X11.
#include <memory>
#include <string>

#include "corvane/ui/panel/ExplorerTracker.h"

namespace file_manager {

constexpr char kBusName[] = "org.freedesktop.FileManager1";
constexpr char kObjectPath[] = "/org/freedesktop/FileManager1";
constexpr char kSelectionInterface[] = "com.brellis.Corvext.Selection";
constexpr char kSelectionPath[] = "/com/brellis/Corvext/Selection";

// The provider for this desktop: null without an X11 display or without a session bus (Wayland,
// a console session); then nothing is tracked and the panel opens from the tray menu.
std::shared_ptr<FileManagerProvider> MakeDesktopProvider();

// The local path of a "file://" URI; empty for other locations.
std::wstring LocalPathOfUri(const std::string& uri);

}  // namespace file_manager
