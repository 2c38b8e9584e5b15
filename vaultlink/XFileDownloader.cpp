/*
 * Downloads a file as a row of 4 MiB blocks and joins them into the target. StartDownload fixes
 * the output path and cache folder and stamps the present target, ExcutePrepare fetches the block
 * list, and ExcuteBlockDownload has parse_blocks check it, gets each block in turn and ends with
 * MergerBlock. The steps share m_blocks, where a block gains its block_path once a verified file
 * is on disk. The first error ends the run and is returned; blocks already stored stay in the
 * cache for a later run. File id, size, name, token and block URL must be set beforehand.
 */
#include "vaultlink/XFileDownloader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <json/value.h>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/errors.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/Info/InfoJson.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/ZQ_UPDOWN/BlockCache.h"
#include "vaultlink/ZQ_UPDOWN/BlockGenerator.h"
#include "vaultlink/ZQ_UPDOWN/ZQBlockInfo.h"

namespace {

// Holds the longest block name with room to spare: two numbers of up to 20 digits, a 40-digit
// SHA-1, two underscores and ".done" make 87 characters.
const std::size_t kMaxBlockFileName = 259;
// Room for the header line of a stored block.
const std::uint64_t kMaxBlockHeaderBytes = 65536;

FILE* OpenLocal(const std::wstring& path, const char* mode) {
    const std::string narrow = UnicodeToUtf8(path);
    return narrow.empty() ? nullptr : std::fopen(narrow.c_str(), mode);
}

// A single name: no separator, no NUL, not "." or "..".
bool IsPlainFileName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    for (wchar_t c : name) {
        // The backslash counts as a separator too, because NormaliseSeparators later turns it into
        // "/"; a name such as "..\x" would otherwise lead out of the chosen folder.
        if (c == L'/' || c == L'\\' || c == L'\0') return false;
    }
    return true;
}

// Runs of backslashes collapsed into one, then every backslash made "/". Letter case is kept:
// the file system is case-sensitive.
std::wstring NormaliseSeparators(const std::wstring& path) {
    std::wstring out;
    out.reserve(path.size());
    for (wchar_t c : path) {
        // Three backslashes between "a" and "b" end up as one "/". Runs of "/" are left alone, so
        // "dir/" joined with "\name" gives "dir//name".
        if (c == L'\\' && !out.empty() && out.back() == L'\\') continue;
        out.push_back(c);
    }
    for (wchar_t& c : out) {
        if (c == L'\\') c = L'/';
    }
    return out;
}

std::wstring FolderOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L'/');
    // The slash is kept, so "/a/b.txt" gives "/a/" and a file name can be appended directly; a
    // path without a slash gives an empty folder.
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// download_block_params

std::string download_block_params::to_json_string() const {
    Json::Value v(Json::objectValue);
    v["token"] = token;
    v["xid"] = Json::UInt64(xid);
    v["bid"] = Json::UInt64(bid);
    v["stub"] = stub;
    v["sha1"] = sha1;
    v["md5"] = md5;
    return JsonHlp::WriteCompact(v);
}

// ---------------------------------------------------------------------------------------------
// XFileDownloader

XFileDownloader::XFileDownloader() = default;

void XFileDownloader::SetFileName(const std::wstring& name) {
    m_strFileName = name;
    LogTools::WriteLogW(L"XFileDownloader::SetFileName调用结束：m_strFileName=%ls", m_strFileName.c_str());
}

std::string XFileDownloader::get_Prepare_postData() const {
    Json::Value v(Json::objectValue);
    v["token"] = m_strToken;
    v["xid"] = Json::UInt64(m_fileId);
    v["fileVer"] = Json::UInt64(m_fileVersion);
    return JsonHlp::WriteCompact(v);
}

ErrorNo XFileDownloader::StartDownload(const std::wstring& folder) {
    if (!IsPlainFileName(m_strFileName)) {
        LogTools::WriteLogW(L"XFileDownloader::StartDownload文件名无效：%ls", m_strFileName.c_str());
        return Err_BadParam;
    }
    // The join uses a backslash, which NormaliseSeparators turns into "/" before the path is used
    // on disk.
    m_strOutFile = folder + L"\\" + m_strFileName;
    LogTools::WriteLogW(L"XFileDownloader::StartDownload开始调用：m_strOutFile=%ls", m_strOutFile.c_str());
    m_strOutFile = NormaliseSeparators(m_strOutFile);
    LogTools::WriteLogW(L"XFileDownloader::StartDownload EXCLUSIVE_PATH(m_strOutFile)执行后：m_strOutFile=%ls",
                        m_strOutFile.c_str());
    // Taken before the first request, so that a change to the target at any time during the
    // download makes the replace in MergerBlock report a conflict.
    m_outStamp = FileHelper::stampOf(m_strOutFile);

    m_strBlockSavePath = GLobalData::GetInstance().GetCacheDir();
    if (m_strBlockSavePath.empty()) {
        LogTools::WriteLogA("XFileDownloader::StartDownload块缓存目录未设置");
        return Err_Local_FileSystem;
    }
    const wchar_t last = m_strBlockSavePath.back();
    // generate_block_full_pathname appends the file name directly to this path, so it must end in
    // a separator.
    if (last != L'/' && last != L'\\') m_strBlockSavePath += L'/';
    FileHelper::createFolders(m_strBlockSavePath);

    LogTools::WriteLogW(L"XFileDownloader::StartDownload开始调用，文件xid=%llu,文件版本=%llu,文件名称=%ls,token=%s,"
                        L"下载文件目标路径为:%ls,blockSavePath=%ls",
                        static_cast<unsigned long long>(m_fileId), static_cast<unsigned long long>(m_fileVersion),
                        m_strFileName.c_str(), HttpLog::kSecretMask, m_strOutFile.c_str(), m_strBlockSavePath.c_str());

    const ErrorNo r = ExcutePrepare();
    if (r != Err_None) {
        LogTools::WriteLogA("XFileDownloader::ExcutePrepare返回【%d】,StartDownload返回，不执行ExcuteBlockDownload",
                            static_cast<int>(r));
        return r;
    }
    return ExcuteBlockDownload();
}

ErrorNo XFileDownloader::ExcutePrepare() {
    Json::Value body(Json::objectValue);
    body["xid"] = Json::UInt64(m_fileId);
    body["token"] = m_strToken;
    // A zero version is expressed by leaving the field out rather than by sending 0.
    if (m_fileVersion != 0) body["fileVer"] = Json::UInt64(m_fileVersion);
    CJsonRequest request(InfoJson::ApiUrl(server_api::file_dow_prepare_api), InfoJson::CommonHeaders("2"), body);
    request.setToken(m_strToken);
    const ErrorNo r = request.perform();
    // Emptied on failure so that parse_blocks cannot read a list left from an earlier call.
    m_strPrepareResult = r == Err_None ? request.getStdResult() : std::string();
    LogTools::WriteLogA("XFileDownloader::ExcutePrepare返回值=%d,接收到PareResutData数据=%s", static_cast<int>(r),
                        HttpLog::BodyForLog(m_strPrepareResult).c_str());
    return r;
}

ErrorNo XFileDownloader::parse_blocks() {
    Json::Value reply;
    if (!InfoJson::ParseLenient(m_strPrepareResult, reply)) return Err_Failded;
    const Json::Value& data = InfoJson::Member(reply, "data");
    std::uint64_t fileId = 0;
    const Json::Value& stubs = InfoJson::Member(data, "stub");
    // The list must describe a file of the size asked for, block by block in order: an empty
    // file has no block or one, any other file one per started 4 MiB.
    const std::uint64_t wanted = STORAGE::ZqBlockCount(m_fileSize);
    // A 9 MiB file needs exactly three entries (4 + 4 + 1 MiB), an exact 8 MiB file two.
    if (!InfoJson::ReadU64(data, "xid", fileId) || !stubs.isArray() ||
        (m_fileSize == 0 ? stubs.size() > 1 : stubs.size() != wanted)) {
        LogTools::WriteLogA("XFileDownloader::parse_blocks块列表与文件大小不符");
        return Err_DataInvalid;
    }
    // Entries gather here first, so one bad entry leaves m_blocks untouched.
    std::vector<std::shared_ptr<download_block_params>> parsed;
    for (const Json::Value& e : stubs) {
        auto block = std::make_shared<download_block_params>();
        block->token = m_strToken;
        block->xid = fileId;
        // The index must equal the entry's own position (0, 1, 2 and so on), since MergerBlock
        // writes the payloads in list order without looking at bid again. A gap, a duplicate or a
        // swapped pair is refused.
        if (!e.isObject() || !InfoJson::ReadU64(e, "i", block->bid) || !InfoJson::ReadString(e, "t", block->stub) ||
            !InfoJson::ReadString(e, "s", block->sha1) || !InfoJson::ReadString(e, "w", block->md5) ||
            block->bid != parsed.size()) {
            LogTools::WriteLogA("XFileDownloader::parse_blocks块描述无法解析");
            return Err_DataInvalid;
        }
        parsed.push_back(block);
    }
    m_blocks.insert(m_blocks.end(), parsed.begin(), parsed.end());
    return Err_None;
}

ErrorNo XFileDownloader::ExcuteBlockDownload() {
    ErrorNo r = parse_blocks();
    if (r != Err_None) return r;
    // Index of the block after the last full one. For 9 MiB it is 2: blocks 0 and 1 count 4 MiB
    // each and block 2 counts the 1 MiB remainder. For 8 MiB it is also 2, which no block has, so
    // both blocks count in full. The single block an empty file may have counts 0.
    const std::uint64_t lastFull = m_fileSize / STORAGE::kZqBlockSize;
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        r = download_block(m_blocks[i]);
        if (r != Err_None) {
            LogTools::WriteLogA("下载第【%d】块数据出错，共【%d】块数据", static_cast<int>(i), static_cast<int>(m_blocks.size()));
            return r;
        }
        m_downloaded += i == lastFull ? static_cast<double>(m_fileSize % STORAGE::kZqBlockSize)
                                      : static_cast<double>(STORAGE::kZqBlockSize);
    }
    return MergerBlock();
}

std::wstring XFileDownloader::generate_block_full_pathname(const std::shared_ptr<download_block_params>& block) {
    // The SHA-1 comes from the service and becomes part of a file name: only hex digits pass.
    if (!ZQBlockCache::IsValidBlockSha1(block->sha1)) return std::wstring();
    char name[kMaxBlockFileName + 1];
    std::snprintf(name, sizeof(name), "%llu_%llu_%s.done", static_cast<unsigned long long>(block->xid),
                  static_cast<unsigned long long>(block->bid), block->sha1.c_str());
    return m_strBlockSavePath + Utf8ToUnicode(name);
}

bool XFileDownloader::_useCachedBlock(const std::wstring& path, const std::string& sha1) {
    if (!FileHelper::exists(path)) return false;
    block_record record;
    // An entry that cannot be read is left in place, since its content was never judged; either
    // way the block is fetched again.
    if (!record.load(path)) {
        // A file that opens but holds no block record is not a usable cache entry.
        if (FileHelper::fileIsReadable(path)) FileHelper::remove(path);
        return false;
    }
    // The file name already contains this SHA-1, so just the record's own hash can tell whether
    // the content still matches.
    if (record.data_sha1() == sha1) return true;
    FileHelper::remove(path);
    return false;
}

ErrorNo XFileDownloader::download_block(const std::shared_ptr<download_block_params>& block) {
    const std::wstring path = generate_block_full_pathname(block);
    if (path.empty()) {
        LogTools::WriteLogA("XFileDownloader::download_block块SHA-1无效，拒绝使用：%s", LogTools::LogInput(block->sha1).c_str());
        return Err_DataInvalid;
    }
    // A matching cache entry saves the request entirely; no progress callback is made for it here,
    // but ExcuteBlockDownload still counts its bytes.
    if (_useCachedBlock(path, block->sha1)) {
        LogTools::WriteLogW(L"XFileDownloader::_useCachedBlock返回true,块文件路径=【%ls】", path.c_str());
        block->block_path = path;
        return Err_None;
    }
    CHttpDownload http(block->to_json_string());
    // A block file is one header line and the block's share of the file.
    http.setMaxBodyBytes(STORAGE::ZqBlockPlainSize(m_fileSize, block->bid) + kMaxBlockHeaderBytes);
    http.setURL(m_strBlockUrl.c_str());
    HttpHlp::KeyValueParams headers = InfoJson::CommonHeaders("2");
    http.setSendHeader(headers.c_str());
    http.setCancelDelegate([this]() { return IsXFileDownCancel(); });
    http.setProgressDelegate([this](ProgressType kind, double total, double done, double) {
        return XFileDownProgress(static_cast<double>(kind), total, done);
    });
    ErrorNo r = http.Download(path);
    if (r == Err_None) {
        // A block that does not hold the announced bytes is never merged.
        block_record record;
        if (!record.load(path) || record.data_sha1() != block->sha1) {
            LogTools::WriteLogW(L"XFileDownloader::download_block块数据校验失败：%ls", path.c_str());
            FileHelper::remove(path);
            return Err_Block_Hash;
        }
        block->block_path = path;
        LogTools::WriteLogW(L"XFileDownloader::download_block执行CHttpDownload::Download成功，保存块数据=【%ls】",
                            path.c_str());
        return Err_None;
    }
    // Whatever a broken or cancelled transfer wrote would sit under the block's cache name, so it
    // goes at once.
    FileHelper::remove(path);
    LogTools::WriteLogA("XFileDownloader::download_block失败，返回【%d】", static_cast<int>(r));
    return r;
}

ErrorNo XFileDownloader::MergerBlock() {
    const std::wstring folder = FolderOf(m_strOutFile);
    // The temporary file lies beside the target because a rename is atomic only within one file
    // system; the GUID keeps parallel downloads into one folder apart.
    const std::wstring temp = folder + Utf8ToUnicode(Tools::CreateGuidA()) + L".dtmp";
    LogTools::WriteLogW(L"XFileDownloader::MergerBlock开始执行，临时文件为：%ls", temp.c_str());
    FILE* out = OpenLocal(temp, "wb");
    if (!out) {
        LogTools::WriteLogW(L"XFileDownloader::MergerBlock创建临时文件失败：%ls，XFileDownloader::MergerBlock返回Err_Local_FileSystem",
                            temp.c_str());
        return Err_Local_FileSystem;
    }
    bool failed = false;
    std::uint64_t merged = 0;
    for (const auto& block : m_blocks) {
        // Payloads are loaded one block at a time, so memory use stays near one block rather than
        // the whole file.
        const std::wstring& path = block->get_block_path();
        block_record record;
        if (!record.load(path)) {
            LogTools::WriteLogW(L"打开下载数据块【%ls】失败", path.c_str());
            failed = true;
            break;
        }
        // Written as a subtraction so that it cannot overflow: merged never exceeds m_fileSize,
        // because each earlier block passed this same test. With 1 MiB left, a 4 MiB payload stops
        // the merge before a byte of it is written.
        if (record.data.size() > m_fileSize - merged) {
            LogTools::WriteLogW(L"数据块【%ls】超出文件大小", path.c_str());
            failed = true;
            break;
        }
        merged += record.data.size();
        const std::size_t written =
            record.data.empty() ? 0 : std::fwrite(record.data.data(), 1, record.data.size(), out);
        if (written < record.data.size()) {
            LogTools::WriteLogW(L"数据块【%ls】出错,块数据m_data.size()=%d,bWriteAll=false", path.c_str(),
                                static_cast<int>(record.data.size()));
            failed = true;
            break;
        }
    }
    // fwrite may only have filled the buffer, so a full disk can first show up here; the close
    // also has to come before the file is removed or renamed.
    if (std::fclose(out) != 0) failed = true;
    // Catches the opposite case, payloads that are too short: 7 MiB merged for an 8 MiB file is
    // refused.
    if (!failed && merged != m_fileSize) {
        LogTools::WriteLogA("XFileDownloader::MergerBlock合并大小%llu与文件大小%llu不符",
                            static_cast<unsigned long long>(merged), static_cast<unsigned long long>(m_fileSize));
        failed = true;
    }

    if (failed) {
        // The target stays as it was; only the unfinished file goes.
        FileHelper::remove(temp);
        LogTools::WriteErrorReportA("XFileDownloader::MergerBlock出错返回Err_Error", "XFileDownloader",
                                    "XFileDownloader::MergerBlock", 292);
        return Err_Error;
    }
    // The target is replaced in one step, and only while it is what was there at the start.
    const ErrorNo replaced = FileHelper::replaceUnchanged(temp, m_strOutFile, m_outStamp);
    if (replaced == Err_File_Conflict) {
        FileHelper::remove(temp);
        LogTools::WriteLogW(L"XFileDownloader::MergerBlock目标文件【%ls】在下载期间被修改，未覆盖", m_strOutFile.c_str());
        return Err_File_Conflict;
    }
    if (replaced != Err_None) {
        LogTools::WriteLogW(L"XFileDownloader::MergerBlock重命名到目标文件【%ls】出错,_wrename返回值=%d,错误信息=【%ls】,MergerBlock返回Err_Failded",
                            m_strOutFile.c_str(), -1, LogTools::GetLastErrorText().c_str());
        return Err_Failded;
    }
    LogTools::WriteLogW(L"XFileDownloader::MergerBlock成功，下载完毕，目标文件为%ls,返回Err_None", m_strOutFile.c_str());
    return Err_None;
}

bool XFileDownloader::XFileDownProgress(double kind, double total, double done) {
    (void)kind;
    if (!m_progress) return true;
    return m_progress(Progress_Download, static_cast<double>(m_fileSize), m_downloaded + total, done / 1024);
}

// With no delegate set, nothing asks for a cancel, so the download runs on until it succeeds or
// fails.
bool XFileDownloader::IsXFileDownCancel() { return m_cancel ? m_cancel() : false; }
