/*
 * Appends blocks to the end of a merge file while keeping a running byte count and SHA-1 of what
 * was added. write_block reads a block file through the same three steps a streaming caller uses:
 * begin_block opens the merge file and records marks, add_block_bytes feeds append directly or
 * through the cipher, and end_block settles the block. The steps share m_dest, the marks and the
 * cipher, so one block is open at a time. An error is kept in m_blockResult and comes out of
 * end_block.
 */
#include "vaultlink/ZQ_UPDOWN/BlockMerger.h"

#include <openssl/crypto.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/errors.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/ZQ_UPDOWN/BlockCrypto.h"

namespace {

const char kMergerSource[] = "ZQ_UPDOWN\\CBlockMerger";
const char kWriteBlockFunction[] = "CBlockMerger::write_block";

// Reports name write_block as the function even when a streaming caller runs the steps itself; the
// line number tells which check failed.
void CheckFailed(const char* condition, const char* message, int line) {
    LogTools::WriteErrorReportA(LogTools::CheckFailedText(condition, message), kMergerSource, kWriteBlockFunction,
                                line);
}

// Closes a file of the merge (role: "src" or "dest"); false, with the error logged, when the
// close fails.
bool CloseMergeFile(FILE* file, const char* role, const std::wstring& path) {
    // A null file counts as closed, so end_block can call this after a failed open.
    if (!file || std::fclose(file) == 0) return true;
    // errno is taken over first, because building the log text below could change it.
    platform::SetLastErrorFromErrno(errno);
    LogTools::WriteLogA("%s", (std::string("failed to close block  merge ") + role + " file :" + UnicodeToUtf8(path) +
                               ",Last Error = " + LogTools::GetLastErrorTextA())
                                  .c_str());
    return false;
}

}  // namespace

CBlockMerger::CBlockMerger(const std::wstring& folder, std::uint64_t file_size)
    : m_folder(folder), m_fileSize(file_size) {
    // The SHA-1 and the byte count start empty here, so they cover what this object appends and
    // not bytes already in the merge file.
    SHA1Reset(&m_appended);
}

CBlockMerger::~CBlockMerger() {
    // Still open only when a block was begun and not ended.
    if (m_dest) std::fclose(m_dest);
}

void CBlockMerger::set_key_info(const KAesFileZQ3::UsrEncryptKeyInfo_t& info) { m_keyInfo = info; }

std::string CBlockMerger::merged_sha1_hex() const {
    // SHA1Result finalises the context it is given. Working on a copy lets later blocks continue
    // the running hash.
    SHA1Context copy = m_appended;
    std::uint8_t digest[SHA1HashSize];
    SHA1Result(&copy, digest);
    return BytesToHexStringA(digest, sizeof(digest));
}

ErrorNo CBlockMerger::write_block(const std::wstring& block_path, const std::wstring& merge_path, bool encrypted) {
    // Returning before begin_block means that a missing file or a folder is not listed in
    // merged_blocks and the merge file is not opened.
    if (!FileHelper::exists(block_path) || Tools::PathIsDirectoryW(block_path)) {
        LogTools::WriteLogA("CBlockMerger::write_block参数异常,path不是有效的文件路径");
        return Err_Local_FileSystem;
    }
    begin_block(merge_path, encrypted);
    LocalFilePtr source(OpenLocalFile(block_path, "rb"));
    if (!source) {
        fail(Err_Local_FileSystem, "srcFile", "failed open block src file", __LINE__);
    } else {
        std::vector<unsigned char> buffer(kCopyPieceBytes);
        std::size_t len = 0;
        while ((len = std::fread(buffer.data(), 1, buffer.size(), source.get())) > 0) add_block_bytes(buffer.data(), len);
        if (std::ferror(source.get()))
            fail(Err_Local_FileSystem, "0 == ferror(srcFile)", "an error happend while read the block file", __LINE__);
    }
    // Runs after a failed open or read too: it closes the merge file and takes back what was
    // already appended.
    return end_block(block_path, true);
}

void CBlockMerger::fail(ErrorNo error, const char* condition, const char* message, int line) {
    // A block that cannot be decrypted fails as such, even when it was already too long.
    const bool decrypting = error == Err_Local_FileSystem && m_blockResult == Err_DataInvalid && m_encrypted;
    // The first error wins, with one exception: in an encrypted block Err_DataInvalid gives way to
    // a later Err_Local_FileSystem. A block that ran past the file size (14) and then fails the
    // cipher's final step is thus reported as 10.
    if (m_blockResult != Err_None && !decrypting) return;
    m_blockResult = error;
    CheckFailed(condition, message, line);
}

void CBlockMerger::fail_decrypt(int line) {
    m_cipherBroken = true;
    fail(Err_Local_FileSystem, "bRet", "ERROR: decrypt download block file failed.", line);
}

void CBlockMerger::begin_block(const std::wstring& merge_path, bool encrypted) {
    m_destPath = merge_path;
    m_encrypted = encrypted;
    m_blockResult = Err_None;
    m_cipherBroken = false;
    m_markBytes = m_mergedBytes;
    // A running SHA-1 cannot be unwound, so the whole context is saved for taking the block back.
    m_markSha1 = m_appended;
    m_dest = OpenLocalFile(merge_path, "ab");
    struct stat st {};
    if (!m_dest || ::fstat(::fileno(m_dest), &st) != 0) {
        fail(Err_Local_FileSystem, "destFile", "failed open block merge dest file", __LINE__);
        return;
    }
    // Kept apart from m_markBytes because the file may hold bytes from before this merger. With
    // 4194304 bytes already there, refusing the first block cuts the file to 4194304 but sets the
    // count back to 0.
    m_markFileSize = static_cast<std::uint64_t>(st.st_size);
    if (!encrypted) return;
    // A wrong key or damaged padding fails the cipher's final step.
    std::string key;
    std::string key16;
    bool ok = get_transfer_key(key, key16);
    // One cipher object serves all encrypted blocks and is started afresh for each.
    if (!m_cipher) m_cipher.reset(new KAesFileZQ3::BlockFileCipher());
    ok = ok && m_cipher->start(false, key);
    // Both keys are wiped before ok is tested, so the failure path clears them too.
    OPENSSL_cleanse(&key[0], key.size());
    OPENSSL_cleanse(&key16[0], key16.size());
    if (!ok) fail_decrypt(__LINE__);
}

void CBlockMerger::add_block_bytes(const unsigned char* data, std::size_t size) {
    if (size == 0) return;
    if (!m_encrypted) {
        if (m_blockResult == Err_None) append(data, size);
        return;
    }
    // The cipher runs to the end of the block even after another error: a block that cannot be
    // decrypted is reported as such.
    if (m_cipherBroken || !m_dest) return;
    // The cipher may give out more than this piece's size, since it can release bytes held from
    // the piece before; kSlack leaves room for them. The buffer only grows, so equal pieces
    // allocate once.
    if (m_out.size() < size + KAesFileZQ3::BlockFileCipher::kSlack)
        m_out.resize(size + KAesFileZQ3::BlockFileCipher::kSlack);
    std::size_t made = 0;
    if (!m_cipher->update(data, size, m_out.data(), made)) {
        fail_decrypt(__LINE__);
        return;
    }
    if (m_blockResult == Err_None) append(m_out.data(), made);
}

void CBlockMerger::append(const unsigned char* data, std::size_t size) {
    if (size == 0) return;
    // Subtracting instead of adding avoids overflow, and the first test keeps the subtraction from
    // wrapping. With a file size of 100 and 90 bytes merged, 10 more pass (90 > 90 is false) and
    // 20 are refused (90 > 80).
    if (size > m_fileSize || m_mergedBytes > m_fileSize - size) {
        // More than the file holds: the block is taken back.
        fail(Err_DataInvalid, "m_mergedBytes + len <= m_fileSize", "the blocks hold more than the file", __LINE__);
        return;
    }
    if (std::fwrite(data, 1, size, m_dest) != size || std::ferror(m_dest)) {
        fail(Err_Local_FileSystem, "len == fwrite(buffer, sizeof(Byte), len, destFile)",
             "0 bybtes written while write the dest file", __LINE__);
        return;
    }
    // Count and hash advance only after the write was accepted, so both describe the same bytes.
    m_mergedBytes += size;
    SHA1Input(&m_appended, data, size);
}

ErrorNo CBlockMerger::end_block(const std::wstring& block_path, bool keep) {
    if (keep) m_mergedBlocks.push_back(block_path);
    // The final step checks the padding and may release the last bytes, so it has to run before
    // the decision to take the block back. A dropped block skips it.
    if (keep && m_encrypted && !m_cipherBroken && m_dest) {
        std::uint8_t last[KAesFileZQ3::BlockFileCipher::kSlack];
        std::size_t made = 0;
        if (!m_cipher->finish(last, made)) {
            fail_decrypt(__LINE__);
        } else if (m_blockResult == Err_None) {
            append(last, made);
        }
    }
    if (m_dest && (!keep || m_blockResult != Err_None)) {
        // Taken back: the merge file ends where it ended before the block.
        std::fflush(m_dest);
        // The flush above must come first: bytes still in the stdio buffer would otherwise be
        // written by the close, after the cut, and land in the file again.
        if (::ftruncate(::fileno(m_dest), static_cast<off_t>(m_markFileSize)) != 0)
            fail(Err_Local_FileSystem, "ftruncate", "failed to take a block back from the merge file", __LINE__);
        m_mergedBytes = m_markBytes;
        m_appended = m_markSha1;
    }
    // A failed flush (a full disk) shows only here.
    if (!CloseMergeFile(m_dest, "dest", m_destPath) && keep && m_blockResult == Err_None) {
        m_blockResult = Err_Local_FileSystem;
        m_mergedBytes = m_markBytes;
        m_appended = m_markSha1;
    }
    m_dest = nullptr;
    // Dropping a block is not an error: without keep the caller gets Err_None, whatever the steps
    // recorded.
    const ErrorNo result = keep ? m_blockResult : Err_None;
    if (result != Err_None) {
        LogTools::WriteLogA("merge源文件【%s】到目标文件【%s】,返回值：%d", UnicodeToUtf8(block_path).c_str(),
                            UnicodeToUtf8(m_destPath).c_str(), static_cast<int>(result));
    }
    m_blockResult = Err_None;
    return result;
}

bool CBlockMerger::get_transfer_key(std::string& key, std::string& key16) const {
    return KAesFileZQ3::get_transfer_key(m_keyInfo, key, key16);
}
