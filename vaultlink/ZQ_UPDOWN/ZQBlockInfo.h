#pragma once
// Block records exchanged by the block upload and download engines.
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace STORAGE {

// Blocks are 4 MiB; the last block of a file holds the remainder; an empty file has one block.
constexpr std::uint64_t kZqBlockSize = 4194304;

// One block of a transfer.
struct zq_block_info {
    int bid = 0;                                 // block number ("i")
    std::string stub;                            // the block's ticket and URL path ("t")
    std::string weak;                            // MD5 of the block file, lower-case hex ("w")
    std::string strong;                          // SHA-1 of the block file, lower-case hex ("s")
    Json::Value headers{Json::objectValue};      // HTTP headers for the block's request ("m")
};

// The blocks of one file version.
struct zq_file_block_info {
    std::vector<zq_block_info> blocks;
    std::uint64_t file_version = 0;
    std::uint64_t xid = 0;
};

// Number of blocks of a file of this size (at least 1).
inline std::uint64_t ZqBlockCount(std::uint64_t file_size) {
    return file_size == 0 ? 1 : (file_size + kZqBlockSize - 1) / kZqBlockSize;
}

// Plain size of block n of a file of this size.
inline std::uint64_t ZqBlockPlainSize(std::uint64_t file_size, std::uint64_t n) {
    const std::uint64_t start = n * kZqBlockSize;
    if (start >= file_size) return 0;
    const std::uint64_t left = file_size - start;
    return left < kZqBlockSize ? left : kZqBlockSize;
}

}  // namespace STORAGE
