#pragma once
// Breadth-first listing of a root folder on disk into xfile records with root-relative paths.
// Never follows symbolic links. Entries that cannot be synchronised are left out and reported:
// links, FIFOs, sockets, devices, names that are not UTF-8 or hold a character the service
// refuses, and a name that differs from an earlier one of the same folder only in letter case.
// A sub-folder that cannot be read is reported and the walk goes on.
#include <functional>
#include <string>
#include <vector>

#include "corvane/scan/directory_tree.h"

namespace tessary {
namespace filesystem {

struct local_walk_result {
    std::vector<xfile_ptr> records;               // listing order, folders before their contents
    std::vector<std::wstring> unreadable_folders; // item paths of folders that could not be listed
    std::vector<std::string> skipped;             // "<full path>: <reason>" of each left-out entry
    std::vector<std::wstring> skipped_places;     // item paths of the links and special files left out
};

// Lists root_folder; record paths are item_root ("/" + root name) + the relative path. false
// with error_text set when the root itself cannot be listed; false with an empty text when
// stop answered true (asked after each listed folder).
// open_folder, when set, replaces the open(2) of each folder (tests make folders unreadable).
// on_record, when set, sees each record before it is added and may put another in its place
// (one with the same path).
bool walk_local_root(const std::wstring& root_folder, const std::wstring& item_root, local_walk_result& result,
                     const std::function<bool()>& stop, std::string& error_text,
                     const std::function<int(const std::string& path)>& open_folder = nullptr,
                     const std::function<void(xfile_ptr& record)>& on_record = nullptr);

}  // namespace filesystem
}  // namespace tessary
