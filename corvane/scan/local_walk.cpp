/*
 * Lists a folder tree breadth-first through a queue of folders still to be read. Each folder is
 * opened, its names are read in full and sorted, and then each name is checked, examined with
 * fstatat and either turned into a record or reported as skipped. Sub-folders join the end of the
 * queue, so parents are recorded before their contents. A failure at the root ends the walk, while
 * one further down is noted in the result.
 */
#include "corvane/scan/local_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>

#include "common/StrHelper.h"
#include "platform/text.h"

namespace tessary {
namespace filesystem {

namespace {

struct dir_closer {
    void operator()(DIR* d) const {
        // This also closes the descriptor, which belongs to the DIR once fdopendir has succeeded.
        if (d) ::closedir(d);
    }
};

// Characters the service and the Windows clients refuse in a name.
bool has_refused_character(const std::string& name) {
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and count as
    // control characters. The test below 0x20 also keeps zero away from strchr, which would match
    // its terminator.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || std::strchr("\\<>:\"|?*", c)) return true;
    }
    return false;
}

// Folds A to Z only. Other letters keep their case, so "É" and "é" count as two names.
std::string fold_ascii(const std::string& name) {
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

struct pending_folder {
    std::string full;        // UTF-8 path on disk
    std::wstring item_path;  // path inside the root
};

}  // namespace

bool walk_local_root(const std::wstring& root_folder, const std::wstring& item_root, local_walk_result& result,
                     const std::function<bool()>& stop, std::string& error_text,
                     const std::function<int(const std::string& path)>& open_folder,
                     const std::function<void(xfile_ptr& record)>& on_record) {
    std::string root = ToUtf8(root_folder);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
        error_text = root + "不是一个合法的路径";
        return false;
    }
    // lstat does not follow a link, so a root that is itself a link is refused here. The trailing
    // slashes had to go first, since "/data/" would make the system resolve the link.
    if (!S_ISDIR(st.st_mode)) {
        error_text = root + "不是一个目录";
        return false;
    }
    std::deque<pending_folder> queue;
    queue.push_back({root, item_root});
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    bool first = true;
    while (!queue.empty()) {
        pending_folder folder = std::move(queue.front());
        queue.pop_front();
        // O_NOFOLLOW makes the open fail if the folder was exchanged for a link after it was
        // queued.
        const int fd = open_folder ? open_folder(folder.full)
                                   : ::open(folder.full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::unique_ptr<DIR, dir_closer> dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
        if (!dir) {
            // Saved before close, which may overwrite errno.
            const int err = errno;
            if (fd >= 0) ::close(fd);
            // Still true only for the root, whose failure leaves nothing to list.
            if (first) {
                error_text = folder.full + ": " + std::strerror(err);
                return false;
            }
            result.unreadable_folders.push_back(folder.item_path);
            result.skipped.push_back(folder.full + ": " + std::strerror(err));
            continue;
        }
        first = false;
        names.clear();
        errno = 0;
        while (dirent* entry = ::readdir(dir.get())) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            names.emplace_back(entry->d_name);
        }
        // Sorted, so that of two names differing only in case the same one is kept every time.
        std::sort(names.begin(), names.end());
        // Names compete only within one folder.
        seen.clear();
        for (const std::string& name : names) {
            const std::string full = folder.full + "/" + name;
            if (!platform::IsValidUtf8(name)) {
                result.skipped.push_back(full + ": 名称不是UTF-8");
                continue;
            }
            if (has_refused_character(name)) {
                result.skipped.push_back(full + ": 名称含有不允许的字符");
                continue;
            }
            struct stat es;
            if (::fstatat(::dirfd(dir.get()), name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) {
                // An entry deleted between the listing and this call is passed over without a
                // report.
                if (errno != ENOENT) result.skipped.push_back(full + ": " + std::strerror(errno));
                continue;
            }
            const bool is_dir = S_ISDIR(es.st_mode);
            if (!is_dir && !S_ISREG(es.st_mode)) {
                result.skipped.push_back(full + (S_ISLNK(es.st_mode) ? ": 符号链接" : ": 特殊文件"));
                result.skipped_places.push_back(folder.item_path + L'/' + FromUtf8(name));
                continue;
            }
            // Checked after the type, so a skipped link does not claim its name. With "README" and
            // "readme", the capital sorts first and is kept.
            if (!seen.insert(fold_ascii(name)).second) {
                result.skipped.push_back(full + ": 与同目录中的另一名称仅大小写不同");
                continue;
            }
            auto record = std::make_shared<xfile>();
            record->name = FromUtf8(name);
            record->path.reserve(folder.item_path.size() + 1 + record->name.size());
            record->path = folder.item_path;
            record->path += L'/';
            record->path += record->name;
            record->type = is_dir ? 0 : 1;
            record->size = is_dir ? 0 : static_cast<std::uint64_t>(es.st_size);
            // A time before 1970 becomes 0, as the unsigned conversion would turn it into a huge
            // number.
            record->mtime = es.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(es.st_mtim.tv_sec);
            if (on_record) on_record(record);
            // Comes after on_record, which may have exchanged the record, and before the move
            // below, which empties the pointer.
            if (is_dir) queue.push_back({full, record->path});
            result.records.push_back(std::move(record));
        }
        if (stop && stop()) {
            // The empty text tells the caller that this was a stop and not an error.
            error_text.clear();
            return false;
        }
    }
    return true;
}

}  // namespace filesystem
}  // namespace tessary
