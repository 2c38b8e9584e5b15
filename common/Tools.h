#pragma once
// File digests with progress and cancel callbacks, whole-file reads, GUID, date and size texts,
// and two path tests.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "common/ProgressType.h"


// SHA-1 of empty content.
extern const char kEmptySha1Hex[];

namespace Tools {

// Bytes read per step by the file digests.
constexpr std::size_t kFileReadChunkBytes = 65536;
// Pause after every chunk of GetFileSha1, so that hashing leaves the disk to others.
constexpr std::uint32_t kFileSha1ChunkPauseMs = 5;
// Room reserved up front by ReadWholeFile.
constexpr std::size_t kReadWholeFileReserve = 4194314;

// SHA-1 of a whole file as 40 lower-case hex digits. Progress is reported as (1, size, done, 0)
// before the first chunk and after each one; cancel is asked after each chunk. Empty files give
// kEmptySha1Hex without opening the file. On failure or cancel hex is left unchanged.
bool GetFileSha1(std::string& hex, const std::wstring& path, const CancelDelegate& cancel,
                 const ProgressDelegate& progress);
// SHA-1 of the first size bytes of an open file, read in kFileReadChunkBytes chunks, as 40
// lower-case hex digits. after_chunk (when set) gets the bytes done after each chunk; its false
// stops the work. False (hex unchanged) on a short read or a stop.
bool GetOpenFileSha1(std::FILE* file, std::uint64_t size, const std::function<bool(std::uint64_t)>& after_chunk,
                     std::string& hex);
// SHA-1 of bytes in memory as 40 lower-case hex digits.
std::string GetBufferSha1(const void* data, std::size_t size);
// MD5 of a whole (small) file as 32 lower-case hex digits; hex is left unchanged on failure.
bool GetFileMd5(std::string& hex, const std::wstring& path);
// Appends the file's bytes to content; false when the file cannot be opened.
bool ReadWholeFile(std::string& content, const std::wstring& path);

// A new GUID as "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X"; empty when none can be made.
std::string CreateGuidA();
std::wstring CreateGuidW();

// Local time as "%Y/%m/%d %H:%M"; empty when the time cannot be converted.
std::string FormatTime(std::int64_t seconds_since_1970);
// "1.50MB" style size text in powers of 1024; 0 gives "0KB".
std::string FormatFileSize(std::uint64_t size);

// true when the path names an existing folder (links followed). "\\" counts as a separator.
bool PathIsDirectoryW(const std::wstring& path);
// true when the path names an existing regular file (links followed); its twin otherwise.
bool PathIsFileW(const std::wstring& path);

}  // namespace Tools

// true when the path names anything that exists. "\\" counts as a separator.
bool PathExistsW(const std::wstring& path);
