#include "vaultlink/ZQ_UPDOWN/BlockMerger.h"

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
    m_mergedBlocks.push_back(block_path);

    ErrorNo result = Err_None;
    std::wstring source = block_path;
    FILE* srcFile = nullptr;
    FILE* destFile = nullptr;
    do {
        if (encrypted) {
            source = block_path + KAesFileZQ3::kAesDownSuffix;
            const bool bRet = decrypt_block(block_path, source);
            if (!bRet) {
                result = Err_Local_FileSystem;
                CheckFailed("bRet", "ERROR: decrypt download block file failed.", __LINE__);
                break;
            }
        }
        destFile = OpenLocalFile(merge_path, "ab");
        if (!destFile) {
            result = Err_Local_FileSystem;
            CheckFailed("destFile", "failed open block merge dest file", __LINE__);
            break;
        }
        srcFile = OpenLocalFile(source, "rb");
        if (!srcFile) {
            result = Err_Local_FileSystem;
            CheckFailed("srcFile", "failed open block src file", __LINE__);
            break;
        }
        std::vector<unsigned char> buffer(kCopyPieceBytes);
        std::size_t len = 0;
        while ((len = std::fread(buffer.data(), sizeof(unsigned char), buffer.size(), srcFile)) > 0) {
            if (std::ferror(srcFile)) {
                result = Err_Local_FileSystem;
                CheckFailed("0 == ferror(srcFile)", "an error happend while read the block file", __LINE__);
                break;
            }
            if (len > m_fileSize || m_mergedBytes > m_fileSize - len) {
                // More than the file holds: nothing of it goes to the merge file.
                result = Err_DataInvalid;
                CheckFailed("m_mergedBytes + len <= m_fileSize", "the blocks hold more than the file", __LINE__);
                break;
            }
            m_mergedBytes += len;
            if (len != std::fwrite(buffer.data(), sizeof(unsigned char), len, destFile)) {
                result = Err_Local_FileSystem;
                CheckFailed("len == fwrite(buffer, sizeof(Byte), len, destFile)",
                            "0 bybtes written while write the dest file", __LINE__);
                break;
            }
            if (std::ferror(destFile)) {
                result = Err_Local_FileSystem;
                CheckFailed("0 == ferror(destFile)", "an error happend while write the dest file", __LINE__);
                break;
            }
            SHA1Input(&m_appended, buffer.data(), len);
        }
        if (result == Err_None && std::ferror(srcFile)) {
            result = Err_Local_FileSystem;
            CheckFailed("0 == ferror(srcFile)", "an error happend while read the block file", __LINE__);
        }
    } while (false);

    if (!CloseMergeFile(srcFile, "src", source)) result = Err_Local_FileSystem;
    if (encrypted && FileHelper::exists(source)) FileHelper::remove(source);
    // A failed flush (a full disk) shows only here.
    if (!CloseMergeFile(destFile, "dest", merge_path)) result = Err_Local_FileSystem;
    if (result != Err_None) {
        LogTools::WriteLogA("merge源文件【%s】到目标文件【%s】,返回值：%d", UnicodeToUtf8(block_path).c_str(),
                            UnicodeToUtf8(merge_path).c_str(), static_cast<int>(result));
    }
    return result;
}

bool CBlockMerger::decrypt_block(const std::wstring& block_path, const std::wstring& plain_path) {
    // A wrong key or damaged padding fails the cipher's final step.
    return KAesFileZQ3::decrypt_block_file(block_path, plain_path, m_keyInfo);
}

bool CBlockMerger::get_transfer_key(std::string& key, std::string& key16) const {
    return KAesFileZQ3::get_transfer_key(m_keyInfo, key, key16);
}
