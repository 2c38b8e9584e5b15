/*
 * Hashes a local file, makes its blocks ready for transfer and reads back stored block records.
 * calc_file_sha1 fixes m_fileSize, from which the block count and the bounds of each block follow,
 * so it comes before the block calls. For larger files the SHA-1 state is kept in file_hash_cache,
 * which lets a cancelled run go on where it stopped. generate_block cuts or encrypts a block into
 * the cache folder and remembers the path in m_blockFiles until reset() deletes the file.
 * block_record is independent of the generator and splits a record into its header fields and
 * data.
 */
#include "vaultlink/ZQ_UPDOWN/BlockGenerator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/LogTools.h"
#include "common/md5.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/clock.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/HashCacheDb.h"
#include "vaultlink/ZQ_UPDOWN/BlockCache.h"
#include "vaultlink/ZQ_UPDOWN/BlockCrypto.h"
#include "vaultlink/ZQ_UPDOWN/ZQBlockInfo.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool Seek64(FILE* f, std::uint64_t offset) {
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// Closes both hash contexts; they must be reset before they take another block.
block_digest FinishBlockDigest(SHA1Context& sha1, MD5Context& md5, std::uint64_t size) {
    std::uint8_t sha1Bytes[SHA1HashSize];
    std::uint8_t md5Bytes[MD5HashSize];
    SHA1Result(&sha1, sha1Bytes);
    MD5Final(&md5, md5Bytes);
    block_digest digest;
    digest.sha1 = BytesToHexStringA(sha1Bytes, sizeof(sha1Bytes));
    digest.md5 = BytesToHexStringA(md5Bytes, sizeof(md5Bytes));
    digest.size = size;
    return digest;
}

void DebugNote(const char* text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_DEBUG, LOG_TYPE_COMMON); }

}  // namespace

// "cache/" is appended directly, so base_folder has to end with a separator.
CBlockGenerator::CBlockGenerator(const std::wstring& base_folder)
    : m_cacheFolder(ZQBlockCache::NormalizeSeparators(base_folder + L"cache/")) {
    FileHelper::createFolders(m_cacheFolder);
}

CBlockGenerator::CBlockGenerator(const CBlockGenerator& other) = default;

CBlockGenerator::~CBlockGenerator() { reset(); }

void CBlockGenerator::reset() {
    // Kept because generate_block may have listed the source file itself as a block file. The loop
    // below compares with it, so that the user's own file is not deleted along with the temporary
    // ones.
    const std::wstring oldSource = m_sourcePath;
    m_sourcePath.clear();
    m_fileSize = kSizeUnknown;
    m_blockDigests.clear();
    m_plainDigests.clear();
    m_complete = false;
    m_hashRow.reset();
    for (const auto& entry : m_blockFiles) {
        if (entry.second != oldSource && FileHelper::exists(entry.second)) FileHelper::remove(entry.second);
    }
    m_blockFiles.clear();
    m_madeDigests.clear();
}

std::string CBlockGenerator::file_sha1_hex() const { return BytesToHexStringA(m_fileSha1, sizeof(m_fileSha1)); }

// Digests of the unencrypted blocks. There are none unless calc_file_sha1 read the file from its
// first byte with m_plainDigestsWanted set; a resumed or cached hash gives false.
bool CBlockGenerator::plain_block_digest(std::uint64_t n, block_digest& out) const {
    if (n >= m_plainDigests.size()) return false;
    out = m_plainDigests[n];
    return true;
}

// Digests of the encrypted form, known once encrypt_block has succeeded for block n.
bool CBlockGenerator::made_block_digest(std::uint64_t n, block_digest& out) const {
    auto found = m_madeDigests.find(n);
    if (found == m_madeDigests.end()) return false;
    out = found->second;
    return true;
}

std::uint64_t CBlockGenerator::block_count() const {
    if (m_fileSize == kSizeUnknown) return 0;
    return STORAGE::ZqBlockCount(m_fileSize);
}

// Restores the SHA-1 state and m_hashedBytes from the cache row of this path, or sets up a fresh
// row. On success m_hashRow is set, and m_complete is true if the cached digest can be used
// without reading the file.
ErrorNo CBlockGenerator::load_hash_state(SHA1Context& ctx) {
    std::uint64_t size = 0, mtime = 0;
    ErrorNo rc = source_stat(size, mtime);
    if (rc != Err_None) return rc;
    file_hash_cache& cache = file_hash_cache::instance();
    std::shared_ptr<file_hash_info> row = cache.find(m_sourcePath);
    // Loaded into a separate context, so ctx keeps its fresh start when the row turns out to be
    // unusable.
    SHA1Context saved;
    // The row must match the file's present size and modification time, must not claim more bytes
    // than the file has, and must hold a state of the right length that loads.
    const bool usable = row && row->matches(m_fileSize, mtime) && row->complete_size <= m_fileSize &&
                        row->sha1_obj.size() == SHA1StateSize &&
                        SHA1LoadState(&saved, reinterpret_cast<const std::uint8_t*>(row->sha1_obj.data()));
    if (usable) {
        m_hashRow = row;
        m_hashedBytes = row->complete_size;
        ctx = saved;
        if (m_progress) m_progress(Progress_Hash, static_cast<double>(m_fileSize), static_cast<double>(m_hashedBytes), 0.0);
        // A row with a digest text claims a finished hash. The state begins with the digest bytes,
        // so these are compared with the text, and the state must be marked as computed and cover
        // the whole file. If anything disagrees, hashing starts again at byte 0 with the same row.
        // A row without the text is a partial hash to be resumed.
        if (!row->sha1.empty()) {
            std::memcpy(m_fileSha1, row->sha1_obj.data(), sizeof(m_fileSha1));
            if (saved.Computed && file_sha1_hex() == row->sha1 && m_hashedBytes == m_fileSize) {
                m_complete = true;
            } else {
                m_hashedBytes = 0;
                m_blockDigests.clear();
                std::memset(m_fileSha1, 0, sizeof(m_fileSha1));
                SHA1Reset(&ctx);
            }
        }
        return Err_None;
    }
    // No row, or one of other contents: start over with a fresh row.
    if (row) cache.remove(m_sourcePath);
    auto fresh = std::make_shared<file_hash_info>();
    fresh->local_path = m_sourcePath;
    fresh->size = m_fileSize;
    fresh->mtime = mtime;
    fresh->complete_size = 0;
    cache.insert(fresh);
    // The row is fetched again so that later updates work on the object the cache hands out; the
    // fresh one stands in if the cache returns none.
    m_hashRow = cache.find(m_sourcePath);
    if (!m_hashRow) m_hashRow = fresh;
    m_hashedBytes = 0;
    return Err_None;
}

// finished has to be the context after SHA1Result: load_hash_state accepts a finished row only if
// its state is marked as computed. Files up to kHashCacheMinSize are not cached.
void CBlockGenerator::save_finished_state(const SHA1Context& finished) {
    if (m_fileSize <= kHashCacheMinSize || m_hashedBytes != m_fileSize || !m_complete || !m_hashRow) return;
    std::uint8_t state[SHA1StateSize];
    SHA1SaveState(&finished, state);
    m_hashRow->sha1 = file_sha1_hex();
    m_hashRow->sha1_obj.assign(reinterpret_cast<const char*>(state), sizeof(state));
    m_hashRow->complete_size = m_hashedBytes;
    file_hash_cache::instance().update(m_hashRow);
    DebugNote("更新sha1信息");
}

// Stores the state together with the number of bytes it covers; the two must belong together, or a
// resumed run would give a wrong digest. The digest text is not set, which is how load_hash_state
// tells a partial row.
void CBlockGenerator::save_interrupted_state(const SHA1Context& running) {
    if (m_fileSize <= kHashCacheMinSize || !m_hashRow) return;
    std::uint8_t state[SHA1StateSize];
    SHA1SaveState(&running, state);
    m_hashRow->sha1_obj.assign(reinterpret_cast<const char*>(state), sizeof(state));
    m_hashRow->complete_size = m_hashedBytes;
    file_hash_cache::instance().update(m_hashRow);
    DebugNote("计算SHA1中断，更新sha1信息");
}

// Hashes the whole file in pieces and, when wanted, each block in the same pass. The size is taken
// once at the start: bytes appended later are not read, and a file that gets shorter is an error.
ErrorNo CBlockGenerator::calc_file_sha1() {
    std::uint64_t size = 0, mtime = 0;
    ErrorNo rc = source_stat(size, mtime);
    if (rc != Err_None) return rc;
    m_fileSize = size;
    m_hashedSize = size;
    // An empty file still gets one digest entry, with the known MD5 and SHA-1 of no data. The code
    // below then runs as usual and finishes in its first pass.
    if (size == 0) {
        block_digest empty;
        empty.md5 = "d41d8cd98f00b204e9800998ecf8427e";
        empty.sha1 = kEmptySha1Hex;
        empty.size = 0;
        m_blockDigests.push_back(empty);
    }
    SHA1Context ctx;
    SHA1Reset(&ctx);

    FilePtr file(open_source());
    if (!file) return Err_Local_FileSystem;

    if (size > kHashCacheMinSize) {
        rc = load_hash_state(ctx);
        if (rc != Err_None) return rc;
    }
    // The cache already supplied the digest, so nothing is read and no block digests are made.
    if (m_complete) return Err_None;

    // m_hashedBytes is the resume point: the restored state covers exactly the bytes before it.
    if (!Seek64(file.get(), m_hashedBytes)) return Err_Local_FileSystem;
    std::vector<std::uint8_t> buffer(kReadPieceBytes);
    std::uint64_t blockLeft = 0;
    // The blocks' own digests come from the same read, when it starts at the first byte.
    const bool digestBlocks = m_hashedBytes == 0 && m_plainDigestsWanted;
    m_plainDigests.clear();
    SHA1Context blockSha1;
    MD5Context blockMd5;
    std::uint64_t blockSize = 0;
    for (;;) {
        platform::SleepMs(kHashPiecePauseMs);
        const std::uint64_t remaining = size - m_hashedBytes;
        if (blockLeft == 0) {
            // The current block is used up: the next one starts where hashing stands.
            blockLeft = std::min<std::uint64_t>(remaining, STORAGE::kZqBlockSize -
                                                               m_hashedBytes % STORAGE::kZqBlockSize);
            // Resuming 100 bytes into a block leaves kZqBlockSize - 100 bytes for it; at the end
            // of the file, what remains sets the size of the last block.
            blockSize = blockLeft;
            SHA1Reset(&blockSha1);
            MD5Init(&blockMd5);
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(blockLeft, kReadPieceBytes));
        // A read never crosses a block border, so one piece belongs to one block. want is 0 only
        // when no bytes remain, and that leads to the finishing branch.
        const std::size_t got = want ? std::fread(buffer.data(), 1, want, file.get()) : 0;
        if (std::ferror(file.get())) return Err_Local_FileSystem;
        if (got == 0) {
            if (remaining != 0) return Err_Local_FileSystem;  // the file shrank meanwhile
            if (SHA1Result(&ctx, m_fileSha1) != shaSuccess) return Err_Local_FileSystem;
            // Set before saving, because save_finished_state does nothing while m_complete is
            // false.
            m_complete = true;
            save_finished_state(ctx);
            return Err_None;
        }
        m_hashedBytes += got;
        blockLeft -= got;
        SHA1Input(&ctx, buffer.data(), got);
        if (digestBlocks) {
            SHA1Input(&blockSha1, buffer.data(), got);
            MD5Update(&blockMd5, buffer.data(), got);
            // A short read just lowers blockLeft, so the digest is closed when the block is really
            // full. The shorter last block ends here too, since its blockLeft began at the bytes
            // remaining.
            if (blockLeft == 0) m_plainDigests.push_back(FinishBlockDigest(blockSha1, blockMd5, blockSize));
        }
        if (m_progress) m_progress(Progress_Hash, static_cast<double>(size), static_cast<double>(m_hashedBytes), 0.0);
        // Asked after the piece has gone into both ctx and m_hashedBytes, so the saved state and
        // its byte count agree.
        if (m_cancel && m_cancel()) {
            SHA1Context copy = ctx;
            save_interrupted_state(copy);
            return Err_UserCancel;
        }
    }
}

// Gives the place of block n within the source itself, without making a file. The file is not
// moved to offset; the caller has to seek and to stop after size bytes.
ErrorNo CBlockGenerator::open_plain_block(std::uint64_t n, LocalFilePtr& file, std::uint64_t& offset,
                                          std::uint64_t& size) const {
    if (m_fileSize == kSizeUnknown || n >= block_count()) return Err_Local_FileSystem;
    file.reset(open_source());
    if (!file) return Err_Local_FileSystem;
    offset = n * STORAGE::kZqBlockSize;
    size = STORAGE::ZqBlockPlainSize(m_fileSize, n);
    return Err_None;
}

// Copies the unencrypted bytes of block n into a new file. An error or a cancel can leave a
// partial file, which generate_block removes.
ErrorNo CBlockGenerator::cut_block(std::uint64_t n, const std::wstring& destination) {
    const std::uint64_t plain = STORAGE::ZqBlockPlainSize(m_fileSize, n);
    FilePtr in(open_source());
    FilePtr out(OpenLocalFile(destination, "wb"));
    if (!in || !out) return Err_Local_FileSystem;
    if (!Seek64(in.get(), n * STORAGE::kZqBlockSize)) return Err_Local_FileSystem;
    std::vector<std::uint8_t> buffer(kReadPieceBytes);
    std::uint64_t copied = 0;
    while (copied < plain) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(plain - copied, kReadPieceBytes));
        const std::size_t got = std::fread(buffer.data(), 1, want, in.get());
        // A block must have its exact length, so a short read is an error and not an early end.
        if (got != want || std::ferror(in.get())) return Err_Local_FileSystem;
        if (std::fwrite(buffer.data(), 1, got, out.get()) != got) return Err_Local_FileSystem;
        copied += got;
        if (m_cancel && m_cancel()) return Err_UserCancel;
    }
    // Released from the smart pointer so that the result of fclose can be checked: the last
    // buffered bytes are written there, and a full disk may show only then.
    FILE* raw = out.release();
    if (std::fclose(raw) != 0) return Err_Local_FileSystem;
    return Err_None;
}

// With a source root set, size and time come from one lookup under that root; otherwise from two
// calls on the path. The time decides whether a cached hash still fits the file.
ErrorNo CBlockGenerator::source_stat(std::uint64_t& size, std::uint64_t& mtime) const {
    if (m_sourceRoot.empty()) {
        ErrorNo rc = FileHelper::getFileSize(m_sourcePath, size);
        return rc == Err_None ? FileHelper::getFileTime(m_sourcePath, mtime) : rc;
    }
    std::int64_t seconds = 0;
    ErrorNo rc = FileHelper::statUnder(m_sourceRoot, m_sourcePath, size, seconds);
    // Times before 1970 are negative and would turn into huge unsigned values, so they count as 0.
    mtime = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    return rc;
}

FILE* CBlockGenerator::open_source() const {
    if (m_sourceRoot.empty()) return OpenLocalFileNoFollow(m_sourcePath);
    ErrorNo error = Err_None;
    const int fd = FileHelper::openFileUnder(m_sourceRoot, m_sourcePath, O_RDONLY, 0, error);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "rb");
    // If fdopen fails, the descriptor still belongs to this function. After success, closing the
    // FILE closes it as well.
    if (!file) ::close(fd);
    return file;
}

std::wstring CBlockGenerator::make_aesup_path() const {
    return FileHelper::uniquePathAt(m_cacheFolder) + KAesFileZQ3::kAesUpSuffix;
}

bool CBlockGenerator::get_transfer_key(std::string& key, std::string& key16) const {
    return KAesFileZQ3::get_transfer_key(m_keyInfo, key, key16);
}

bool CBlockGenerator::encrypt_block_file(const std::wstring& source, const std::wstring& destination) {
    return KAesFileZQ3::encrypt_block_file(source, destination, m_keyInfo);
}

// The return value covers opening the source and seeking in it. A failed key, cipher or write
// gives Err_None with encrypted false, so callers must look at both.
ErrorNo CBlockGenerator::encrypt_block(std::uint64_t n, const std::wstring& destination, bool& encrypted) {
    encrypted = false;
    const std::uint64_t plain = STORAGE::ZqBlockPlainSize(m_fileSize, n);
    FilePtr in(open_source());
    if (!in) return Err_Local_FileSystem;
    if (!Seek64(in.get(), n * STORAGE::kZqBlockSize)) return Err_Local_FileSystem;
    SHA1Context sha1;
    MD5Context md5;
    SHA1Reset(&sha1);
    MD5Init(&md5);
    std::uint64_t size = 0;
    // The sink hashes the cipher text while it is being written, which saves reading the new file
    // again. size counts the padding too: 100 plain bytes give 112.
    encrypted = KAesFileZQ3::encrypt_block_range(in.get(), plain, destination, m_keyInfo,
                                                 [&](const unsigned char* data, std::size_t len) {
                                                     SHA1Input(&sha1, data, len);
                                                     MD5Update(&md5, data, len);
                                                     size += len;
                                                 });
    // Recorded only after success, since the sink may also have been fed pieces of a run that
    // failed.
    if (encrypted) m_madeDigests[n] = FinishBlockDigest(sha1, md5, size);
    return Err_None;
}

// Gives the path and size of a file holding block n, making it on first request. Err_None alone
// does not mean there is a file: after a failed encryption path is empty and size 0.
ErrorNo CBlockGenerator::generate_block(std::uint64_t n, bool encrypt, std::wstring& path, std::uint64_t& size) {
    path.clear();
    size = 0;
    // An empty file is its own block. It is not entered in m_blockFiles, so reset() has nothing to
    // do for it.
    if (m_fileSize == 0) {
        path = m_sourcePath;
        return Err_None;
    }
    // The lookup goes by block number alone: a block made once keeps its form, encrypted or plain,
    // until reset().
    auto found = m_blockFiles.find(n);
    if (found != m_blockFiles.end()) {
        path = found->second;
        return FileHelper::getFileSize(path, size);
    }
    if (m_fileSize == kSizeUnknown || n >= block_count()) return Err_Local_FileSystem;

    if (encrypt) {
        const std::wstring aesup = make_aesup_path();
        bool encrypted = false;
        ErrorNo rc = encrypt_block(n, aesup, encrypted);
        if (rc != Err_None) return rc;
        if (!encrypted) {
            LogTools::WriteLogA("CBlockGenerator::generate_block加密文件块失败,块号:%llu",
                                static_cast<unsigned long long>(n));
            return Err_None;
        }
        m_blockFiles[n] = aesup;
    } else {
        // A file that fits into one block is used as it stands, without a copy. Its own path then
        // enters m_blockFiles, which is why reset() compares each entry with the source.
        std::wstring plain = m_sourcePath;
        if (m_fileSize > STORAGE::kZqBlockSize) {
            plain = FileHelper::uniquePathAt(m_cacheFolder);
            ErrorNo rc = cut_block(n, plain);
            if (rc != Err_None) {
                FileHelper::remove(plain);
                return rc;
            }
        }
        m_blockFiles[n] = plain;
    }
    path = m_blockFiles[n];
    return FileHelper::getFileSize(path, size);
}

// block_record

namespace {

// The text up to the next separator, then the part after its first "=".
std::string NextField(const std::string& header, std::size_t& pos, char separator) {
    // For "a=12;b=5" and pos 0 this returns "12" and moves pos to 5. At the end of the header pos
    // stays there, so further calls return empty texts, which the number fields refuse.
    std::size_t end = header.find(separator, pos);
    if (end == std::string::npos) end = header.size();
    std::string piece = header.substr(pos, end - pos);
    pos = end < header.size() ? end + 1 : end;
    const std::size_t eq = piece.find('=');
    return eq == std::string::npos ? piece : piece.substr(eq + 1);
}

bool ParseU64(const std::string& text, int base, std::uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // errno reports a value out of range, and *end any characters left over. strtoull turns "-1"
    // into the largest value without an error, so a leading minus is tested separately.
    if (errno != 0 || !end || *end != '\0' || text[0] == '-') return false;
    out = v;
    return true;
}

}  // namespace

// Reads one header line, then raw data. The text before the first ';' is skipped; the fields after
// it are taken by position, and their names are not compared. Fields are stored as they are read,
// so after false the record may be partly filled.
bool block_record::parse(const std::string& content) {
    const std::size_t lineEnd = content.find('\n');
    if (lineEnd == std::string::npos) return false;
    const std::string header = content.substr(0, lineEnd);
    std::size_t pos = header.find(';');
    if (pos == std::string::npos) return false;
    ++pos;
    std::uint64_t value = 0;
    const std::string bidText = NextField(header, pos, ';');
    if (bidText.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long b = std::strtoll(bidText.c_str(), &end, 10);
    // bid is an int, so the wider result of strtoll is checked against the 32-bit range before it
    // is narrowed.
    if (errno != 0 || *end != '\0' || b < INT32_MIN || b > INT32_MAX) return false;
    bid = static_cast<int>(b);
    if (!ParseU64(NextField(header, pos, ';'), 10, crc)) return false;
    weak = NextField(header, pos, ';');
    strong = NextField(header, pos, ';');
    if (!ParseU64(NextField(header, pos, ';'), 10, version)) return false;
    stub = NextField(header, pos, ';');
    if (!ParseU64(NextField(header, pos, ';'), 10, xid)) return false;
    // The last field is the data size in hex: "1a" means 26. The header holds no line break, so
    // this call takes all that is left of it.
    if (!ParseU64(NextField(header, pos, '\n'), 16, value)) return false;
    const std::uint64_t present = content.size() - (lineEnd + 1);
    // The stated size is capped at the bytes present: a record cut short is accepted with less
    // data, and bytes after the stated size are dropped.
    size = std::min(value, present);
    data = content.substr(lineEnd + 1, static_cast<std::size_t>(size));
    return true;
}

bool block_record::load(const std::wstring& path) {
    FilePtr file(OpenLocalFile(path, "rb"));
    if (!file) return false;
    std::string content;
    content.reserve(STORAGE::kZqBlockSize + 10);
    std::vector<char> buffer(65536);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got == 0) break;
        content.append(buffer.data(), got);
    }
    // fread returns 0 both at the end of the file and on an error; this check keeps a half-read
    // record from being parsed.
    if (std::ferror(file.get())) return false;
    return parse(content);
}

// Covers just the data after the header line, as cut to size by parse.
std::string block_record::data_sha1() const { return Tools::GetBufferSha1(data.data(), data.size()); }
