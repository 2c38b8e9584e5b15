#pragma once
// Wide-string path helpers: path parts and joins, cloud ("/"-rooted service) paths, folder
// listings into xfile records, whole-file SHA-1, and file-system wrappers that report failures
// as a result plus an error text or record instead of throwing.
//
// Local paths may mix "\\" and "/"; both count as separators and file-system calls get the
// "/" form. Symbolic links inside listed or deleted trees are never followed.
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/TessaryError.h"
#include "common/xfile.h"

// Error record of the folder-delete helpers.
struct FsErrorInfo {
    int code = 0;          // the system error number
    std::string message;   // the file-system library's message
};

typedef std::shared_ptr<tessary::filesystem::xfile> xfile_ptr;

// Path parts. The first four log a library error and return an empty text.
std::wstring GetPathFileName(const std::wstring& path);
std::wstring GetPathExtension(const std::wstring& path);  // with its dot; empty when none
std::wstring GetPathStem(const std::wstring& path);
std::wstring GetParentPath(const std::wstring& path);
std::wstring ParentPathOf(const std::wstring& path);
std::wstring GetNativePathString(const std::wstring& path);
// Every "\\" turned into "/".
std::wstring GetGenericPath(const std::wstring& path);
// The generic form with every run of separators reduced to one "/" (the case is kept).
std::wstring GetSingleSlashPath(const std::wstring& path);
std::wstring GetGenericFileName(const std::wstring& path);
std::string ToUtf8GenericPath(const std::wstring& path);
// The generic form of path behind the length of base's generic form (base is expected to be a
// prefix; empty when path is shorter than base).
std::wstring GetRelativePath(const std::wstring& base, const std::wstring& path);

// true when path equals base or lies under it, compared with A-Z folded; false when either is
// empty. The name of PathKey::AtOrBelow; engine code calls PathKey.
bool IsSubPathOf(const std::wstring& base, const std::wstring& path);
// folder + one separator + name ("/" added when folder ends with none).
std::wstring CombinePath(const std::wstring& folder, const std::wstring& name);
// Appends name as one more component; a separator is added only when needed.
void AppendPath(boost::filesystem::path& path, const std::wstring& name);
void AppendPath(std::wstring& path, const std::wstring& name);
// Parent of a cloud path; empty for a top-level item.
std::string GetParentCloudPathA(const std::string& path);
std::wstring GetParentCloudPathW(const std::wstring& path);
// true when the stem of path ends with suffix (exact comparison).
bool IsStemEndWith(const std::wstring& suffix, const std::wstring& path);
// Files directly in folder whose name or extension ends with one of endings (A-Z folded); all
// files when endings is empty. true when anything was found.
bool FindFilesByExtension(const std::vector<std::wstring>& endings, const std::wstring& folder,
                          std::vector<std::wstring>& found);

// File-system wrappers. Those with a TessaryError set its code to 70000 and its message on
// failure.
bool PathExists(const std::wstring& path);  // throws the library's error
int IsPathExist(std::string& text, const std::wstring& path);  // 1, 0, or -1 with text set
bool CreateDirs(const std::wstring& path, std::string& text);
bool CreateDirsEx(const std::wstring& path, TessaryError& record);
bool RemoveAllPath(std::string& text, const std::wstring& path);
bool RemoveAllPathEx(TessaryError& record, const std::wstring& path);
// Renames within the parent folder; an existing target file is replaced. new_name must be a
// single name (no separator, not "." or "..").
bool RenameInPlace(const std::wstring& path, const std::wstring& new_name, TessaryError& record);
// Fails when destination exists, and for a source that is a symbolic link.
bool CopyFileFailIfExists(TessaryError& record, const std::wstring& destination, const std::wstring& source);
// fopen of the generic form (UTF-8); null for a folder. The file is not inherited by children.
FILE* OpenLocalFile(const std::wstring& path, const char* mode);
// Opens a regular file for reading ("rb") without following a link in its place; a link, a
// folder, a FIFO or another special file gives null (a FIFO is never waited on).
FILE* OpenLocalFileNoFollow(const std::wstring& path);
// Owner of an open FILE that closes it when it goes.
struct LocalFileCloser {
    void operator()(FILE* file) const {
        if (file) std::fclose(file);
    }
};
typedef std::unique_ptr<FILE, LocalFileCloser> LocalFilePtr;
// Deletes a folder tree; falls back to an entry-by-entry walk when the plain removal fails.
bool RemoveFolderExcept(const std::wstring& path, FsErrorInfo* error = nullptr);
// Deletes the contents of folder except the top-level entries whose full path (written with
// "\\" separators) is in keep. The folder itself stays.
bool RemoveFolderExceptImpl(const std::wstring& folder, FsErrorInfo* error, const std::set<std::wstring>& keep);

// Listing. Entries that are symbolic links, special files, or whose names are not valid UTF-8
// are left out (and logged).
bool ListLocalDirectory(std::deque<xfile_ptr>& to_visit, const std::wstring& folder, std::vector<xfile_ptr>& records,
                        std::string& text);
bool ListLocalDirectoryEx(const std::wstring& folder, std::vector<xfile_ptr>& records, std::string& text,
                          const std::function<bool(const xfile_ptr&)>& skip);
// Skip callback of ListLocalDirectoryEx that keeps folders only.
bool IsFileEntry(const xfile_ptr& record);
// Every file and folder below root, breadth-first. stop is asked after each listed folder.
bool ListLocalTree(std::vector<xfile_ptr>& records, const std::wstring& root, std::string& text,
                   const std::function<bool()>& stop);

// SHA-1 of a whole file as 40 lower-case hex digits (kEmptySha1Hex for an empty file).
bool CalcFileSha1(const std::wstring& path, std::string& hex, std::string& text);
// true when two SHA-1 texts name the same digest (hex digits of either case).
bool SameSha1Hex(const std::string& a, const std::string& b);
