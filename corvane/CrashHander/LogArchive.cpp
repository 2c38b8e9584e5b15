/*
 * Collects the log and dump files and packs them into one zip. GatherFiles supplies the paths;
 * WriteZip copies each file, compresses the copy and deletes it, so that a log still being written
 * can't change while it is read. The finished archive stays on disk only if every step that counts
 * as an error succeeded.
 */
#include "corvane/CrashHander/LogArchive.h"

#include <minizip/zip.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/folders.h"
#include "platform/unique_fd.h"

#include <fcntl.h>

namespace log_archive {

// Joined without a separator, so the module folder must end in "/".
std::wstring LogFolder(const std::wstring& module_folder) { return module_folder + L"LogZOzada/"; }

std::vector<std::wstring> GatherFiles(const std::wstring& module_folder, int max_rolled) {
    const std::wstring logs = LogFolder(module_folder);
    std::vector<std::wstring> files, found;
    auto gather = [&](const std::wstring& ending, const std::wstring& folder) {
        found.clear();
        FindFilesByExtension({ending}, folder, found);
        files.insert(files.end(), found.begin(), found.end());
    };
    // The order is current logs, rolled logs from 1 up to max_rolled, then dumps. With max_rolled
    // 0 the loop adds nothing.
    gather(L".log", logs);
    for (int i = 1; i <= max_rolled; ++i) gather(L".log." + std::to_wstring(i), logs);
    gather(L".dmp", module_folder);
    return files;
}

namespace {

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds the file's bytes as one entry; a zip error code, or ZIP_ERRNO when the copy is unreadable.
int AddEntry(zipFile zf, const std::string& name, const std::string& source) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid()) return ZIP_ERRNO;
    int rc = zipOpenNewFileInZip(zf, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION);
    if (rc != ZIP_OK) return rc;
    char buf[65536];
    ssize_t got;
    while (rc == ZIP_OK && (got = ::read(in.get(), buf, sizeof buf)) > 0)
        rc = zipWriteInFileInZip(zf, buf, static_cast<unsigned>(got));
    if (got < 0 && rc == ZIP_OK) rc = ZIP_ERRNO;
    // The entry is closed even after a failed read or write, and the earlier error is the one
    // returned.
    const int closed = zipCloseFileInZip(zf);
    return rc != ZIP_OK ? rc : closed;
}

}  // namespace

bool WriteZip(const std::string& path, const std::vector<std::wstring>& files,
              const std::function<void(int)>& after_file, std::string* error) {
    zipFile zf = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (std::size_t i = 0; i < files.size() && ok; ++i) {
        const std::string source = ToUtf8(files[i]);
        const std::string copy = source + ToUtf8(Tools::CreateGuidW());
        // A file that can't be copied is left out without failing the archive, whereas a failed
        // AddEntry ends the loop. The unlink runs in both cases, to clear a partial copy too.
        if (platform::CopyFileBytes(source, copy, true) == 0) {
            const int rc = AddEntry(zf, BaseName(source), copy);
            if (rc != ZIP_OK) {
                LogTools::WriteLogW(L"导出日志出错,ZipAdd failed:%d,%ls", rc, files[i].c_str());
                *error = "cannot add " + source + " (" + std::to_string(rc) + ")";
                ok = false;
            }
        }
        ::unlink(copy.c_str());
        // Called with the zero-based index for skipped files as well, so progress still advances.
        if (after_file) after_file(static_cast<int>(i));
    }
    // zipClose stands first so that it runs even after an error: it writes the central directory
    // and frees the handle. An earlier error text is kept.
    if (zipClose(zf, nullptr) != ZIP_OK && ok) {
        *error = "cannot finish " + path;
        ok = false;
    }
    if (!ok) ::unlink(path.c_str());
    return ok;
}

}  // namespace log_archive
