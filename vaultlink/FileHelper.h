#pragma once
// Local file and folder operations used by the library and by the main program. Paths are wide
// texts; failures come back as ErrorNo values (10 generic, 12 missing, 9110 in use,
// 9111 access denied, 9112 path not found or too long).
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem/exception.hpp>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

namespace FileHelper {

// Attribute argument of setAttribute: read-only and hidden add to the present attributes,
// anything else asks for the normal attribute alone.
enum FileAttribute_e {
    FileAttribute_ReadOnly = 1,
    FileAttribute_Hidden = 2,
    FileAttribute_Normal = 0x80,
};

VAULTLINK_API bool exists(const std::wstring& path);
VAULTLINK_API bool is_directory(const std::wstring& path);

VAULTLINK_API ErrorNo getFileSize(const std::wstring& path, std::uint64_t& size);
VAULTLINK_API ErrorNo getFileLastMTime(const std::wstring& path, std::int64_t& mtime);
VAULTLINK_API ErrorNo getFileTime(const std::wstring& path, std::uint64_t& mtime);
// Last-write time in local time, "YYYY-MM-DD hh:mm:ss".
VAULTLINK_API ErrorNo getFileTime(const std::wstring& path, std::string& mtime);
VAULTLINK_API ErrorNo modifyFileLastModTime(const std::wstring& path, std::int64_t mtime);

// File name with extension of a full path.
VAULTLINK_API ErrorNo GetFileName(const std::wstring& fullPath, std::wstring& fileName);
// folder + a new GUID text ("temp.tmp" when none can be made); no separator is inserted.
VAULTLINK_API std::wstring uniquePathAt(const std::wstring& folder);

// True when the path is a file that some open handle (of any process) holds.
VAULTLINK_API bool IsFileTakenUp(const std::wstring& path);
// True when the path is a file that opens for reading.
VAULTLINK_API bool fileIsReadable(const std::wstring& path);
// Free bytes available to the caller on the file system of the path; 0 when unknown.
VAULTLINK_API std::uint64_t getfile_diskAvailSpace(const std::wstring& path);

VAULTLINK_API ErrorNo createFolder(const std::wstring& path);
VAULTLINK_API ErrorNo createFolders(const std::wstring& path);
VAULTLINK_API ErrorNo remove(const std::wstring& path);
VAULTLINK_API ErrorNo removeFolder(const std::wstring& path);
// Callers pass attempt 0; access-denied failures are retried up to three times.
VAULTLINK_API ErrorNo rename(const std::wstring& from, const std::wstring& to, int attempt = 0);
// Renames without replacing anything at the target (the target existing gives an error). A
// rename that changes only letter case goes through a temporary name in the same folder, so
// that it also works where the file system ignores case.
VAULTLINK_API ErrorNo renameNoReplace(const std::wstring& from, const std::wstring& to);

// What an entry was at one moment: its identity and what every write to it changes. A link
// is described itself, never what it points to.
struct FileStamp {
    bool present = false;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
};
// The entry at path now; not present only when nothing is there (an entry that cannot be read,
// or a path that a link leads to, is present and matches no other stamp). With a root, no link
// below it is followed on the way to path.
VAULTLINK_API FileStamp stampOf(const std::wstring& path, const std::wstring& root = std::wstring());
// Moves from over to while to is still the entry expected describes (not present: nothing may
// be at to). An entry written, replaced, created or removed at to since that stamp is left as
// it is and the result is Err_File_Conflict; what from then holds is for the caller to remove
// (the moved file, or a save that a later save replaced meanwhile). Both paths must lie on one
// file system; with a root, no link below it is followed on the way to to. Only a regular file
// is replaced (a folder, link or unreadable entry expected there gives Err_Local_FileSystem).
VAULTLINK_API ErrorNo replaceUnchanged(const std::wstring& from, const std::wstring& to, const FileStamp& expected,
                                       const std::wstring& root = std::wstring());
// Moves the entry at path out to aside (a free plain path on the same file system) while it is
// the entry expected describes: a file unwritten since the stamp, a folder the same folder
// (what it holds is for the caller to check). Moving first and comparing what was moved makes
// a save in between seen, never lost. 0: the entry is at aside; 12 (Err_Local_FileNotExist): nothing was at path;
// Err_File_Conflict: the entry is not that one and stays at path, or, when it changed during
// the move, is at aside for the caller to put back. With a root, no link below it is followed
// on the way to path; a link or special file there is never moved.
VAULTLINK_API ErrorNo takeOutUnchanged(const std::wstring& root, const std::wstring& path, const std::wstring& aside,
                                       const FileStamp& expected);
// Moves aside (a plain path) in to path below root without replacing anything there.
VAULTLINK_API ErrorNo putBackUnder(const std::wstring& aside, const std::wstring& root, const std::wstring& path);
// The path as it is on disk: below base, each component that does not exist with its exact name
// is replaced by the one entry of its folder whose name differs only in letter case (A-Z).
// From the first component without such an entry (none or several) the rest stays as given.
VAULTLINK_API std::wstring existingCasePath(const std::wstring& base, const std::wstring& path);
// Copies a file (replacing to) or a folder's tree (links and special files left out, files
// already there replaced). With a root, nothing is written through a link below it on the way
// to or inside to (Err_Name_Conflict), and a link at from is not copied.
VAULTLINK_API ErrorNo copy_file(const std::wstring& from, const std::wstring& to,
                                const std::wstring& root = std::wstring());
VAULTLINK_API ErrorNo copy_dir(const std::wstring& from, const std::wstring& to,
                               const std::wstring& root = std::wstring());
VAULTLINK_API ErrorNo setAttribute(const std::wstring& path, FileAttribute_e attribute);

// ---- Places inside a sync root ----
// root is the folder below which no symbolic link is followed at any component (the runners
// pass the folder that holds the sync roots); path is a full path below it. A link or special
// file (FIFO, socket, device) on the way or at the place gives Err_Name_Conflict: such entries
// are never synchronised and nothing is done through them. A path outside root gives 10.
enum LocalEntry { LocalEntry_None, LocalEntry_File, LocalEntry_Folder, LocalEntry_Unsynced };
// What is at the place; a link or special file at it or on the way is LocalEntry_Unsynced.
VAULTLINK_API LocalEntry entryUnder(const std::wstring& root, const std::wstring& path);
// Size (0 for a folder) and last-write time (whole seconds) of the file or folder at the place.
VAULTLINK_API ErrorNo statUnder(const std::wstring& root, const std::wstring& path, std::uint64_t& size,
                                std::int64_t& mtime);
// Makes the folder and any missing folder on the way.
VAULTLINK_API ErrorNo createFoldersUnder(const std::wstring& root, const std::wstring& path);
// Removes a file (read-only ones too), or a link or special entry itself; nothing there is 0.
VAULTLINK_API ErrorNo removeUnder(const std::wstring& root, const std::wstring& path);
// Removes a folder: only when empty, or with everything below it (links removed as links).
VAULTLINK_API ErrorNo removeFolderUnder(const std::wstring& root, const std::wstring& path, bool with_contents);
// renameNoReplace between two places under root.
VAULTLINK_API ErrorNo renameNoReplaceUnder(const std::wstring& root, const std::wstring& from, const std::wstring& to);
// Opens the regular file at the place (O_NOFOLLOW and O_CLOEXEC added): the descriptor, or -1
// with error set.
VAULTLINK_API int openFileUnder(const std::wstring& root, const std::wstring& path, int flags, int mode,
                                ErrorNo& error);

// Product version of a loaded module of this product into buffer (at most size - 1 characters,
// always terminated); the buffer is left unchanged when the module is not loaded or has none.
VAULTLINK_API void GetCurrentFileVersion(char* buffer, std::size_t size, const char* moduleName);

// Logs a caught file-system error and maps its Windows error number to an ErrorNo.
VAULTLINK_API ErrorNo PostFileSystemErr(const boost::filesystem::filesystem_error& error);

}  // namespace FileHelper
