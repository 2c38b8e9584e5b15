#pragma once
// Local file and folder operations used by the library and by the main program. Paths are wide
// texts; failures come back as ErrorNo values (10 generic, 12 missing, 9110 in use,
// 9111 access denied, 9112 path not found or too long).
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem/exception.hpp>

#include "vaultlink/ErrorNo.h"

namespace FileHelper {

// Attribute argument of setAttribute: read-only and hidden add to the present attributes,
// anything else asks for the normal attribute alone.
enum FileAttribute_e {
    FileAttribute_ReadOnly = 1,
    FileAttribute_Hidden = 2,
    FileAttribute_Normal = 0x80,
};

bool exists(const std::wstring& path);
bool is_directory(const std::wstring& path);

ErrorNo getFileSize(const std::wstring& path, std::uint64_t& size);
ErrorNo getFileLastMTime(const std::wstring& path, std::int64_t& mtime);
ErrorNo getFileTime(const std::wstring& path, std::uint64_t& mtime);
// Last-write time in local time, "YYYY-MM-DD hh:mm:ss".
ErrorNo getFileTime(const std::wstring& path, std::string& mtime);
ErrorNo modifyFileLastModTime(const std::wstring& path, std::int64_t mtime);

// File name with extension of a full path.
ErrorNo GetFileName(const std::wstring& fullPath, std::wstring& fileName);
// folder + a new GUID text ("temp.tmp" when none can be made); no separator is inserted.
std::wstring uniquePathAt(const std::wstring& folder);

// True when the path is a file that some open handle (of any process) holds.
bool IsFileTakenUp(const std::wstring& path);
// True when the path is a file that opens for reading.
bool fileIsReadable(const std::wstring& path);
// Free bytes available to the caller on the file system of the path; 0 when unknown.
std::uint64_t getfile_diskAvailSpace(const std::wstring& path);

ErrorNo createFolder(const std::wstring& path);
ErrorNo createFolders(const std::wstring& path);
ErrorNo remove(const std::wstring& path);
ErrorNo removeFolder(const std::wstring& path);
// Callers pass attempt 0; access-denied failures are retried up to three times.
ErrorNo rename(const std::wstring& from, const std::wstring& to, int attempt = 0);
ErrorNo copy_file(const std::wstring& from, const std::wstring& to);
ErrorNo copy_dir(const std::wstring& from, const std::wstring& to);
ErrorNo setAttribute(const std::wstring& path, FileAttribute_e attribute);

// Product version of a loaded module of this product into buffer (at most size - 1 characters,
// always terminated); the buffer is left unchanged when the module is not loaded or has none.
void GetCurrentFileVersion(char* buffer, std::size_t size, const char* moduleName);

// Logs a caught file-system error and maps its Windows error number to an ErrorNo.
ErrorNo PostFileSystemErr(const boost::filesystem::filesystem_error& error);

}  // namespace FileHelper
