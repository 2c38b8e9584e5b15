#include "vaultlink/ZQ_UPDOWN/BlockMerger.h"

#include <openssl/crypto.h>

#include <sys/stat.h>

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

void CheckFailed(const char* condition, const char* message, int line) {
    LogTools::WriteErrorReportA(LogTools::CheckFailedText(condition, message), kMergerSource, kWriteBlockFunction,
                                line);
}

// Closes a file of the merge (role: "src" or "dest"); false, with the error logged, when the
// close fails.
bool CloseMergeFile(FILE* file, const char* role, const std::wstring& path) {
    if (!file || std::fclose(file) == 0) return true;
    platform::SetLastErrorFromErrno(errno);
    LogTools::WriteLogA("%s", (std::string("failed to close block  merge ") + role + " file :" + UnicodeToUtf8(path) +
                               ",Last Error = " + LogTools::GetLastErrorTextA())
                                  .c_str());
    return false;
}

}  // namespace

CBlockMerger::CBlockMerger(const std::wstring& folder, std::uint64_t file_size)
    : m_folder(folder), m_fileSize(file_size) {
    SHA1Reset(&m_appended);
}

CBlockMerger::~CBlockMerger() = default;

void CBlockMerger::set_key_info(const KAesFileZQ3::UsrEncryptKeyInfo_t& info) { m_keyInfo = info; }

std::string CBlockMerger::merged_sha1_hex() const {
    SHA1Context copy = m_appended;
    std::uint8_t digest[SHA1HashSize];
    SHA1Result(&copy, digest);
    return BytesToHexStringA(digest, sizeof(digest));
}

ErrorNo CBlockMerger::write_block(const std::wstring& block_path, const std::wstring& merge_path, bool encrypted) {
    if (!FileHelper::exists(block_path) || Tools::PathIsDirectoryW(block_path)) {
        LogTools::WriteLogA("CBlockMerger::write_block参数异常,path不是有效的文件路径");
        return Err_Local_FileSystem;
    }
    LocalFilePtr file(OpenLocalFile(block_path, "rb"));
    struct stat st {};
    bool ok = file && ::fstat(::fileno(file.get()), &st) == 0 && st.st_size >= 0;
    if (ok) {
        std::uint64_t want = static_cast<std::uint64_t>(st.st_size);
        // A plain block longer than the file is refused without reading the rest of it.
        if (!encrypted && want > m_fileSize) want = m_fileSize + 1;
        m_read.resize(static_cast<std::size_t>(want));
        ok = want == 0 || std::fread(m_read.data(), 1, m_read.size(), file.get()) == m_read.size();
    }
    if (!ok) {
        m_mergedBlocks.push_back(block_path);
        CheckFailed("srcFile", "failed open or read block src file", __LINE__);
        LogTools::WriteLogA("merge源文件【%s】到目标文件【%s】,返回值：%d", UnicodeToUtf8(block_path).c_str(),
                            UnicodeToUtf8(merge_path).c_str(), static_cast<int>(Err_Local_FileSystem));
        return Err_Local_FileSystem;
    }
    return write_block_data(block_path, m_read.data(), m_read.size(), merge_path, encrypted);
}

ErrorNo CBlockMerger::write_block_data(const std::wstring& block_path, const unsigned char* data, std::size_t size,
                                       const std::wstring& merge_path, bool encrypted) {
    m_mergedBlocks.push_back(block_path);
    ErrorNo result = Err_None;
    FILE* destFile = nullptr;
    do {
        if (encrypted) {
            if (!decrypt_block(data, size)) {
                result = Err_Local_FileSystem;
                CheckFailed("bRet", "ERROR: decrypt download block file failed.", __LINE__);
                break;
            }
            data = m_plain.data();
            size = m_plain.size();
        }
        if (size > m_fileSize || m_mergedBytes > m_fileSize - size) {
            // More than the file holds: nothing of it goes to the merge file.
            result = Err_DataInvalid;
            CheckFailed("m_mergedBytes + len <= m_fileSize", "the blocks hold more than the file", __LINE__);
            break;
        }
        destFile = OpenLocalFile(merge_path, "ab");
        if (!destFile) {
            result = Err_Local_FileSystem;
            CheckFailed("destFile", "failed open block merge dest file", __LINE__);
            break;
        }
        if (size > 0 && std::fwrite(data, 1, size, destFile) != size) {
            result = Err_Local_FileSystem;
            CheckFailed("len == fwrite(buffer, sizeof(Byte), len, destFile)",
                        "0 bybtes written while write the dest file", __LINE__);
            break;
        }
        m_mergedBytes += size;
        SHA1Input(&m_appended, data, size);
    } while (false);

    // A failed flush (a full disk) shows only here.
    if (!CloseMergeFile(destFile, "dest", merge_path)) result = Err_Local_FileSystem;
    if (result != Err_None) {
        LogTools::WriteLogA("merge源文件【%s】到目标文件【%s】,返回值：%d", UnicodeToUtf8(block_path).c_str(),
                            UnicodeToUtf8(merge_path).c_str(), static_cast<int>(result));
    }
    return result;
}

bool CBlockMerger::decrypt_block(const unsigned char* data, std::size_t size) {
    // A wrong key or damaged padding fails the cipher's final step.
    std::string key;
    std::string key16;
    bool ok = get_transfer_key(key, key16);
    KAesFileZQ3::BlockFileCipher cipher;
    ok = ok && cipher.start(false, key);
    OPENSSL_cleanse(&key[0], key.size());
    OPENSSL_cleanse(&key16[0], key16.size());
    m_plain.resize(size + KAesFileZQ3::BlockFileCipher::kSlack);
    std::size_t made = 0;
    std::size_t last = 0;
    ok = ok && cipher.update(data, size, m_plain.data(), made) && cipher.finish(m_plain.data() + made, last);
    m_plain.resize(ok ? made + last : 0);
    return ok;
}

bool CBlockMerger::get_transfer_key(std::string& key, std::string& key16) const {
    return KAesFileZQ3::get_transfer_key(m_keyInfo, key, key16);
}
