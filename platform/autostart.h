#pragma once
// The user's auto-start entries: XDG desktop entries in $XDG_CONFIG_HOME/autostart that the
// session starts at log-in.
#include <string>
#include <vector>

namespace platform::autostart {

// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart), without a trailing "/".
std::string Folder();
// The entry file of `name` ("<folder>/<name>.desktop"); empty for a name that is not one plain
// file-name component.
std::string EntryPath(const std::string& name);
// The desktop entry that runs argv; empty when an argument holds a control character (it
// cannot be written in an Exec line).
std::string EntryText(const std::string& name, const std::vector<std::string>& argv);
// Writes the entry in one step (temporary file renamed over it). 0, or the errno of the
// failed step (EINVAL for a name or argument that cannot be written).
int Write(const std::string& name, const std::vector<std::string>& argv);
// Removes the entry; a missing entry is no error. 0 or the errno.
int Remove(const std::string& name);
// True when the entry is a non-empty regular file.
bool Exists(const std::string& name);

}  // namespace platform::autostart
