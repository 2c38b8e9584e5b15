#pragma once
// The logs and dumps that a crash report and a log export carry, and their zip archive.
#include <functional>
#include <string>
#include <vector>

namespace log_archive {

// The program's log folder (module_folder ends with "/"): module_folder + "LogZOzada/".
std::wstring LogFolder(const std::wstring& module_folder);

// In the log folder, every ".log" file, then those ending ".log.1", ".log.2", ... up to
// ".log.<max_rolled>", then every ".dmp" file of the module folder; full paths.
std::vector<std::wstring> GatherFiles(const std::wstring& module_folder, int max_rolled);

// Writes a zip at `path` with one entry per file, named by the file's name. Each file is first
// copied beside itself (a GUID appended), so that logs still being written go in whole; the
// copy is removed afterwards. A file that cannot be copied is left out. `after_file(i)` runs
// after file i. False, with the reason in `error`, when the archive cannot be written whole
// (the partial file is removed).
bool WriteZip(const std::string& path, const std::vector<std::wstring>& files,
              const std::function<void(int)>& after_file, std::string* error);

}  // namespace log_archive
