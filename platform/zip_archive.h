#pragma once
// Reading zip archives held in memory (the skin archive embedded in the program).
//
// An archive is refused as a whole when it is no zip, is cut short, or holds an entry whose
// name could leave the folder it is unpacked into ("..", an absolute name, a drive letter,
// an empty part) or that declares more than kMaxEntrySize bytes. Names are looked up with
// "\" read as "/" and ASCII letter case ignored, as the layouts write them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class ZipArchive {
public:
    static constexpr std::uint64_t kMaxEntrySize = 64ull << 20;

    ZipArchive();
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Opens the archive in `data` (which must outlive this object). False, with the reason in
    // `error`, when it is refused; the object then holds nothing.
    bool OpenMemory(const void* data, std::size_t size, std::string* error = nullptr);
    bool IsOpen() const { return handle_ != nullptr; }

    // Names of the file entries (folders left out), as stored, in archive order.
    const std::vector<std::string>& Entries() const { return names_; }
    bool Contains(const std::string& name) const;
    // Reads an entry whole. False when it is missing or its data is damaged (sizes or
    // checksum that do not match what the entry declares).
    bool Read(const std::string& name, std::string* bytes, std::string* error = nullptr) const;

    // Whether an entry name stays inside the folder it is unpacked into.
    static bool IsSafeEntryName(const std::string& name);

    // The archive's bytes as minizip reads them.
    struct Source;

private:
    struct Entry {
        std::uint64_t pos_in_central_dir = 0;
        std::uint64_t file_number = 0;
        std::uint64_t size = 0;
    };
    void Close();
    static std::string Key(const std::string& name);

    std::unique_ptr<Source> source_;
    void* handle_ = nullptr;  // unzFile
    std::vector<std::string> names_;
    std::map<std::string, Entry> entries_;
    mutable std::mutex mu_;  // the reader has one current entry
};

}  // namespace platform
