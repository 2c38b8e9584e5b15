/*
 * Downloads one version of a file block by block into a merge file in the cache folder, then puts
 * that file in the target's place. perform drives it: PreDownload fixes version, block count and
 * expected SHA-1, then block descriptions are fetched in ascending batches, and DownloadZqBlocks
 * takes each block from the cache or the service and appends it through the merger. ReplaceTarget
 * checks size and digest before the target is touched. BlockPathGate is a process-wide table that
 * admits one holder per cached block path, since equal blocks in one cache folder share a path.
 * RemoveStaleMergeFiles separately clears merge files left in a folder.
 */
#include "vaultlink/ZQ_UPDOWN/ZQFileDownload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>

#include <json/value.h>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "platform/clock.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/ZQ_UPDOWN/BlockCache.h"
#include "vaultlink/ZQ_UPDOWN/BlockCrypto.h"
#include "vaultlink/ZQ_UPDOWN/BlockMerger.h"
#include "vaultlink/ZQ_UPDOWN/DownloadAPI.h"

namespace ZQFILE_UPDOWN {

namespace {

// Longest file name the file systems take, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

// PKCS#7 adds at most one cipher block to an encrypted block file.
constexpr std::uint64_t kCipherPaddingBytes = 16;

std::wstring LastComponent(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Keeps the closing slash: "/c/ab/x" gives "/c/ab/". A path without a slash gives an empty string.
std::wstring FolderOf(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::string Narrow(const std::wstring& text) { return UnicodeToUtf8(text); }

// The merge file's name is the GUID, "_" and the target's name; a long target name is cut so
// that the whole name (with ".aesdown") stays a valid file name.
std::wstring MakeTempName(const std::wstring& target_name) {
    std::wstring name = Utf8ToUnicode(Tools::CreateGuidA()) + L"_" + target_name;
    // Measured in UTF-8 bytes, as the limit is, but cut by whole characters so that no sequence is
    // split. The 8 bytes of ".aesdown" leave 247 for the name, of which the GUID and "_" take 37.
    // Cutting at the end keeps the GUID whole, which makes the name unique and lets
    // IsMergeFileName recognise it.
    const std::size_t suffix = UnicodeToUtf8(KAesFileZQ3::kAesDownSuffix).size();
    while (!name.empty() && UnicodeToUtf8(name).size() + suffix > kMaxNameBytes) name.pop_back();
    return name;
}

// One entry per path that is held. refs counts the holder and the waiters and is guarded by the
// table's mutex; available is the pass handed to a waiter and is guarded by the entry's own mutex.
// Where both are held, the table's mutex is taken first.
struct GateTable {
    std::mutex mutex;
    std::map<std::wstring, std::shared_ptr<_CountSemaphore>> entries;
};

GateTable& Gates() {
    // Allocated once and not destroyed, so a path released while static objects are going away
    // still finds its table.
    static GateTable* table = new GateTable();
    return *table;
}

// Releases a block path taken by _useCachedBlock when the block's step ends.
class GateRelease {
public:
    // Acquires nothing itself: the path must already be held by this step, otherwise the
    // destructor gives up another holder's claim.
    explicit GateRelease(const std::wstring& path) : m_path(path) {}
    ~GateRelease() { BlockPathGate::Release(m_path); }
    GateRelease(const GateRelease&) = delete;
    GateRelease& operator=(const GateRelease&) = delete;

private:
    std::wstring m_path;
};

}  // namespace

namespace {

// "<GUID>_<name>.aesdown", the GUID as Tools::CreateGuidA writes it.
bool IsMergeFileName(const std::string& name) {
    const std::string suffix = Narrow(KAesFileZQ3::kAesDownSuffix);
    const std::size_t guid = 36;
    // The length test comes first because the next two index and subtract by it. At least one
    // character must stand between "_" and the suffix, so the shortest match has 36 + 1 + 1 + 8 =
    // 46 bytes.
    if (name.size() <= guid + 1 + suffix.size() || name[guid] != '_' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = 0; i < guid; ++i) {
        // Dashes at 8, 13, 18 and 23 give the groups 8-4-4-4-12. The cast to unsigned char matters
        // because isxdigit is undefined for negative values, which bytes of a UTF-8 name can be.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

}  // namespace

// Goes by name and file type and does not ask whether a running perform still writes the file, so
// it must be called while no download uses the folder. A folder that cannot be opened gives 0.
std::size_t RemoveStaleMergeFiles(const std::wstring& cache_folder) {
    const std::string folder = Narrow(cache_folder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return 0;
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        struct stat st {};
        // The name is tested first, so other entries cost no stat call. Links are not followed: a
        // symbolic link with a matching name is no regular file and stays.
        if (!IsMergeFileName(name) || ::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        // Relative to the open directory, so the file removed is in the folder being listed even
        // if its path is renamed meanwhile.
        if (::unlinkat(::dirfd(dir.get()), name.c_str(), 0) == 0) {
            ++removed;
        } else {
            LogTools::WriteLogA("RemoveStaleMergeFiles未能删除【%s%s】", folder.c_str(), name.c_str());
        }
    }
    if (removed > 0) LogTools::WriteLogA("RemoveStaleMergeFiles删除了%zu个未完成的下载文件", removed);
    return removed;
}

namespace BlockPathGate {

// Returns once the caller holds the path; each call needs one Release. It is not recursive: a
// thread that acquires a path it already holds waits for itself.
void Acquire(const std::wstring& path) {
    GateTable& table = Gates();
    std::shared_ptr<_CountSemaphore> entry;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.entries.find(path);
        if (it == table.entries.end()) {
            entry = std::make_shared<_CountSemaphore>();
            // The first comer holds the path by creating the entry. available starts at 0, so
            // whoever comes next has to wait for a Release.
            entry->refs = 1;
            entry->available = 0;
            table.entries.emplace(path, entry);
            return;
        }
        entry = it->second;
        // Counted before the table's mutex is given up, so a Release in between sees a waiter and
        // keeps the entry. A holds (refs 1), B arrives (refs 2); A releases (refs 1, available 1),
        // B takes the pass (available 0); B's own release brings refs to 0 and erases the entry.
        ++entry->refs;
    }
    std::unique_lock<std::mutex> wait(entry->mutex);
    entry->condition.wait(wait, [&entry] { return entry->available > 0; });
    --entry->available;
}

void Release(const std::wstring& path) {
    GateTable& table = Gates();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find(path);
    // Releasing a path that nobody holds does nothing.
    if (it == table.entries.end()) return;
    std::shared_ptr<_CountSemaphore> entry = it->second;
    if (--entry->refs <= 0) {
        table.entries.erase(it);
        return;
    }
    // One pass: the next waiter becomes the only holder.
    std::lock_guard<std::mutex> pass(entry->mutex);
    // A thread arriving just now may take the pass before the woken one does; the woken one then
    // finds 0 and waits on, so there is still one holder.
    ++entry->available;
    entry->condition.notify_one();
}

// Counts paths, not threads: a path with one holder and three waiters counts once.
std::size_t HeldPaths() {
    GateTable& table = Gates();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.entries.size();
}

}  // namespace BlockPathGate

CZQFileDownload::CZQFileDownload(const std::string& token_, const std::string& extra_text_, std::uint64_t xid_,
                                 std::uint64_t file_version_, std::uint64_t file_size_,
                                 const std::wstring& target_path_, const std::wstring& cache_folder_)
    : token(token_),
      extra_text(extra_text_),
      xid(xid_),
      file_version(file_version_),
      target_path(ZQBlockCache::NormalizeSeparators(target_path_)),
      cache_folder(ZQBlockCache::NormalizeSeparators(cache_folder_)),
      file_size(file_size_) {
    // Cached block paths are the folder followed by a relative name.
    if (!cache_folder.empty() && cache_folder.back() != L'/') cache_folder += L'/';
    // LastComponent looks for '/' alone, so it gets the normalised member and not the raw
    // argument. The name is fixed here once, which makes GetTempBlockMergeFilePath give the same
    // path throughout a download.
    temp_name = MakeTempName(LastComponent(target_path));
}

// A copy carries the same temp_name and therefore the same merge file path, so the original and
// the copy must not perform at the same time.
CZQFileDownload::CZQFileDownload(const CZQFileDownload& other) = default;

CZQFileDownload::~CZQFileDownload() = default;

// The do-while runs once: a failing step breaks out to the common end, where the merge file is
// removed and the result logged.
ErrorNo CZQFileDownload::perform() {
    GLobalData& global = GLobalData::GetInstance();
    if (global.EnableDebugLog()) {
        LogTools::WriteLogA("CZQFileDownload::perform开始调用，文件id=%llu,下载到【%s】",
                            static_cast<unsigned long long>(xid), Narrow(target_path).c_str());
    }
    const std::wstring merge_path = GetTempBlockMergeFilePath();
    // Taken before any transfer, so that a change to the target during the download is noticed in
    // ReplaceTarget. A stamp the caller has set earlier is kept.
    if (!expected_set) setExpectedTarget(FileHelper::stampOf(target_path, root_folder));
    ErrorNo result = Err_None;
    do {
        // Done before the free space check, which asks about this folder.
        if (!FileHelper::exists(cache_folder)) FileHelper::createFolders(cache_folder);
        if (!_checkFreeSpace()) {
            result = Err_DiskSpace;
            break;
        }
        result = PreDownload();
        if (result != Err_None) break;

        // One merger serves all batches, because the digest ReplaceTarget asks it for covers the
        // whole merge file.
        CBlockMerger merger(cache_folder, file_size);
        if (block_count == 0) {
            // An empty version: an empty file takes the target's place.
            FILE* empty = std::fopen(Narrow(merge_path).c_str(), "wb");
            if (!empty || std::fclose(empty) != 0) {
                result = Err_Local_FileSystem;
                break;
            }
            result = ReplaceTarget(merge_path, merger);
            break;
        }

        int next_index = 0;
        std::uint64_t remaining = block_count;  // at most INT_MAX, so indexes fit an int
        STORAGE::zq_file_block_info list;
        while (remaining > 0) {
            // The smaller of remaining and kMaxBundleBlocks. The cast is reached only by values
            // below the limit, so it cannot overflow.
            const int batch = remaining > static_cast<std::uint64_t>(kMaxBundleBlocks - 1)
                                  ? kMaxBundleBlocks
                                  : static_cast<int>(remaining);
            std::uint32_t delay = 0;
            unsigned attempts = 0;
            bool fetched = false;
            result = Err_None;
            // The first attempt starts without delay, later ones wait kRetryDelayMs.
            // Err_Operation_Not_Allowed ends the attempts early, as repeating the request is not
            // wanted for it.
            while (result != Err_Operation_Not_Allowed && attempts < kMaxAttempts) {
                if (!global.sleep(delay)) break;
                list.blocks.clear();
                // The request works on a copy; next_index moves on once the batch's descriptions
                // have arrived, so a retry asks for the same blocks.
                int index = next_index;
                result = DiffZqDownloadBlockInfo(batch, index, list);
                ++attempts;
                delay = kRetryDelayMs;
                if (result == Err_None) {
                    next_index = index;
                    fetched = true;
                    break;
                }
            }
            if (!fetched) break;
            result = DownloadZqBlocks(list, merger);
            if (result != Err_None) break;
            remaining -= static_cast<std::uint64_t>(batch);
            list.blocks.clear();
        }
        if (result != Err_None) break;
        result = ReplaceTarget(merge_path, merger);
    } while (false);

    // After a successful replacement the merge file has already moved to the target, so this
    // clears what a failed or cancelled download left.
    if (FileHelper::exists(merge_path)) FileHelper::remove(merge_path);
    if (global.EnableDebugLog() || result != Err_None) {
        LogTools::WriteLogA("CZQFileDownload::perform调用结束，下载文件【%s】,返回值【%d】", Narrow(target_path).c_str(),
                            static_cast<int>(result));
    }
    return result;
}

ErrorNo CZQFileDownload::ReplaceTarget(const std::wstring& merge_path, CBlockMerger& merger) {
    std::uint64_t merged_size = 0;
    ErrorNo result = FileHelper::getFileSize(merge_path, merged_size);
    if (result != Err_None) return result;
    // The size is compared before the digest and even when the service named no SHA-1, so a merge
    // file that is too short or too long does not replace the target.
    if (merged_size != file_size) {
        LogTools::WriteLogA("CZQFileDownload::ReplaceTarget合并文件大小不符,文件id=%llu,应为%llu,实际%llu",
                            static_cast<unsigned long long>(xid), static_cast<unsigned long long>(file_size),
                            static_cast<unsigned long long>(merged_size));
        return Err_DataInvalid;
    }
    if (!file_sha1.empty()) {
        const std::string merged_sha1 = merger.merged_sha1_hex();
        if (merged_sha1 != file_sha1) {
            LogTools::WriteLogA("CZQFileDownload::ReplaceTarget合并文件sha1不符,文件id=%llu,sha1 = %s,real_sha1 = %s",
                                static_cast<unsigned long long>(xid), file_sha1.c_str(), merged_sha1.c_str());
            return Err_Block_Hash;
        }
    }
    // The merge file lies in the cache folder on the target's file system: the target is
    // replaced in one step, and only while it is what the caller last saw.
    const ErrorNo replaced = FileHelper::replaceUnchanged(merge_path, target_path, expected_target, root_folder);
    if (replaced == Err_File_Conflict) {
        LogTools::WriteLogA("CZQFileDownload::ReplaceTarget目标文件在下载期间被修改，未覆盖【%s】", Narrow(target_path).c_str());
    }
    return replaced;
}

ErrorNo CZQFileDownload::PreDownload() {
    DownloadAPI api;
    std::int64_t block_max = 0;
    // Prepare works on locals; the members change after all checks have passed, so a refused reply
    // leaves them as they were.
    std::uint64_t version = file_version;
    std::string sha1;
    ErrorNo result = api.Prepare(token, xid, version, block_max, &sha1);
    if (result != Err_None) return result;
    // The service's block count must describe a file of the size asked for: an empty file has
    // no block or one empty block, any other file one block per started 4 MiB.
    const std::uint64_t count = block_max < 0 ? 0 : static_cast<std::uint64_t>(block_max) + 1;
    // For 10 MiB ZqBlockCount gives (10485760 + 4194303) / 4194304 = 3, so block_max must be 2.
    // The upper bound below exists because block indexes are passed on as int.
    const bool fits = file_size == 0 ? count <= 1 : count == STORAGE::ZqBlockCount(file_size);
    if (!fits || count > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        LogTools::WriteLogA("CZQFileDownload::PreDownload块数与文件大小不符,文件id=%llu,大小%llu,block_max=%lld",
                            static_cast<unsigned long long>(xid), static_cast<unsigned long long>(file_size),
                            static_cast<long long>(block_max));
        return Err_DataInvalid;
    }
    block_count = count;
    // When 0 asked for the current version, this is the number the service named. Later Diff
    // requests use it, so all batches describe the same version even if a newer one appears
    // meanwhile.
    file_version = version;
    file_sha1 = sha1;
    return Err_None;
}

ErrorNo CZQFileDownload::GetDownloadBundleInfo(const std::vector<int>& bids, STORAGE::zq_file_block_info& list) {
    Json::Value array(Json::arrayValue);
    for (int bid : bids) array.append(bid);
    DownloadAPI api;
    return api.Diff(token, xid, file_version, array, list);
}

// With next_index 8 and count 4 it asks for blocks 8 to 11 and leaves 12; on failure next_index
// stays 8.
ErrorNo CZQFileDownload::DiffZqDownloadBlockInfo(int count, int& next_index, STORAGE::zq_file_block_info& list) {
    std::vector<int> bids;
    bids.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) bids.push_back(next_index + i);
    ErrorNo result = GetDownloadBundleInfo(bids, list);
    if (result == Err_None) next_index += count;
    return result;
}

// Blocks are appended to the merge file in list order, so the list must be ascending and continue
// where the last batch ended. The first failing block ends the call.
ErrorNo CZQFileDownload::DownloadZqBlocks(STORAGE::zq_file_block_info& list, CBlockMerger& merger) {
    GLobalData& global = GLobalData::GetInstance();
    if (global.EnableDebugLog()) {
        LogTools::WriteLogA("CZQFileDownload::DownloadZqBlocks开始调用,输入文件块数：%d",
                            static_cast<int>(list.blocks.size()));
    }
    const std::wstring merge_path = GetTempBlockMergeFilePath();
    for (STORAGE::zq_block_info& entry : list.blocks) {
        const unsigned long start_tick = static_cast<unsigned long>(platform::TickCountMs());
        const std::string sha1 = entry.strong;
        std::string name;
        // The path depends on the folder and the block's SHA-1; the file id and block number
        // passed along are not used. Equal blocks of different files therefore share one cached
        // file.
        const std::wstring path = _formatBlockTmpPath(cache_folder, sha1, xid, IntToStringA(entry.bid), name);
        // What the service names for a block decides file names and request lines: a block
        // whose description does not pass the checks is refused before anything is touched.
        if (path.empty() || !ZQBlockCache::IsValidBlockStub(entry.stub) ||
            !ZQBlockCache::AreValidBlockHeaders(entry.headers)) {
            LogTools::WriteLogA("CZQFileDownload::DownloadZqBlocks块信息无效,文件id=%llu,块号=%d",
                                static_cast<unsigned long long>(xid), entry.bid);
            return Err_DataInvalid;
        }

        if (encrypt) merger.set_key_info(global.GetEncryptKeyInfo());
        ErrorNo block_result = Err_None;
        bool from_cache = false;
        bool merged = false;
        {
            from_cache = _useCachedBlock(path, sha1);
            // _useCachedBlock returns with the path held whether or not it found a usable file, so
            // the release follows directly. Another download waiting for the same block then finds
            // the finished file and need not fetch it again.
            GateRelease release(path);
            const std::wstring folder = FolderOf(path);
            FileHelper::createFolders(folder);
            if (from_cache) {
                if (global.EnableDebugLog())
                    LogTools::WriteLogA("download use cache file 【%s】", Narrow(path).c_str());
            } else {
                FileHelper::createFolders(folder);
                const std::wstring download_path = ZQBlockCache::BlockDownloadPath(path);
                block_result = DownloadRemoteBlock(entry, download_path, name, merger, merge_path);
                if (block_result == Err_None) {
                    // The final name appears after DownloadRemoteBlock has checked the digest, so
                    // an unfinished or wrong body does not show up under the cached path.
                    block_result = FileHelper::rename(download_path, path, 0);
                    // Closes the block that DownloadRemoteBlock left open in the merger. It is
                    // called after a failed rename too, with false, so the merger does not keep a
                    // block that has no cached file; the rename's error is then the one reported.
                    const ErrorNo appended = merger.end_block(path, block_result == Err_None);
                    if (block_result == Err_None) block_result = appended;
                    merged = true;
                }
            }
        }
        if (block_result != Err_None) return block_result;

        // A cached block is appended from its file.
        ErrorNo result = merged ? Err_None : merger.write_block(path, merge_path, encrypt);
        if (result == Err_None) result = UpdateProgress(entry, from_cache, start_tick);
        if (result != Err_None) return result;
    }
    return Err_None;
}

// On success the block is still open in the merger and the caller must call end_block; on failure
// it has already been taken back here. The body lies in download_path, not yet under its cached
// name.
ErrorNo CZQFileDownload::DownloadRemoteBlock(const STORAGE::zq_block_info& entry, const std::wstring& download_path,
                                             const std::string& name, CBlockMerger& merger,
                                             const std::wstring& merge_path) {
    (void)name;
    GLobalData& global = GLobalData::GetInstance();
    unsigned attempts = 0;
    std::uint32_t delay = 0;
    ErrorNo result = Err_None;
    // Drops the transfer's own total and passes on the bytes of this block, which _blockProgress
    // adds to the finished ones. A true result asks the transfer to stop.
    const ProgressDelegate forward = [this](ProgressType, double, double done, double speed) {
        return _blockProgress(0, done, speed);
    };
    // A block body is never longer than its share of the file (plus the cipher's padding).
    const std::uint64_t limit = STORAGE::ZqBlockPlainSize(file_size, static_cast<std::uint64_t>(entry.bid)) +
                                (encrypt ? kCipherPaddingBytes : 0);
    // The block is hashed and merged as it arrives: it is not read back from its file.
    SHA1Context arrived;
    std::uint64_t received = 0;
    const CHttpGetDownload::BodySink sink = [&](const char* data, std::size_t size) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        SHA1Input(&arrived, bytes, size);
        merger.add_block_bytes(bytes, size);
        received += size;
    };
    // Pairs each begin_block with at most one end_block, so takeBack can be called at any exit,
    // even before the first attempt.
    bool begun = false;
    auto takeBack = [&] {
        if (begun) merger.end_block(download_path, false);
        begun = false;
    };
    while (attempts < kMaxAttempts) {
        if (!global.sleep(delay)) break;
        // A new attempt writes its file from the start, so the bytes merged by the failed one, the
        // digest and the counter all have to be reset as well. Otherwise the block would be merged
        // with a stale beginning.
        takeBack();
        SHA1Reset(&arrived);
        received = 0;
        merger.begin_block(merge_path, encrypt);
        begun = true;
        DownloadAPI api;
        // In a 10 MiB file block 2 may bring 10485760 - 8388608 = 2097152 bytes, or 2097168 with
        // encryption.
        api.SetBlockBodyLimit(limit);
        result = api.DownloadBlock(entry, download_path, forward, cancel_delegate, sink);
        // Tested before the result: a cancel wins over a transfer that has just finished and keeps
        // a cancelled one from being retried.
        if (cancel_delegate && cancel_delegate()) {
            takeBack();
            return Err_UserCancel;
        }
        if (result == Err_None) break;
        ++attempts;
        LogTools::WriteLogA("%s", ("block download error, download retry times : " + UInt64ToStringA(attempts)).c_str());
        delay = CalcRetryDelayTime(attempts);
    }
    if (result != Err_None) {
        takeBack();
        return result;
    }
    std::uint8_t digest[SHA1HashSize];
    SHA1Result(&arrived, digest);
    std::string actual = BytesToHexStringA(digest, sizeof(digest));
    ZQBlockCache::PaceBlockHash(received);
    // The file must hold what was hashed (a write lost when the file was closed shows here).
    std::uint64_t stored = 0;
    // An emptied digest cannot equal a block's SHA-1, so a size mismatch takes the same failing
    // path as a wrong hash.
    if (FileHelper::getFileSize(download_path, stored) != Err_None || stored != received) actual.clear();
    if (!block_check_base_sha1(actual, entry.strong, entry.bid)) {
        takeBack();
        return Err_Block_Hash;
    }
    return Err_None;
}

ErrorNo CZQFileDownload::UpdateProgress(STORAGE::zq_block_info& entry, bool from_cache, unsigned long start_tick) {
    const std::uint64_t block_size = STORAGE::kZqBlockSize;
    // In a 10 MiB file blocks 0 and 1 add 4194304 bytes each and block 2 adds 2097152. At exactly
    // 8 MiB the quotient is 2 and no block has that number, so both count in full. The single
    // block of an empty file adds 0.
    const bool last_partial = static_cast<std::uint64_t>(entry.bid) == file_size / block_size && entry.bid >= 0;
    finished_bytes += last_partial ? file_size % block_size : block_size;
    // A downloaded block has reported during its transfer; a cached one reports here, with 0 bytes
    // in the block because finished_bytes already includes it. This is also where a run of cached
    // blocks notices a cancel.
    if (from_cache) {
        const unsigned long now = static_cast<unsigned long>(platform::TickCountMs());
        double seconds = static_cast<double>(now - start_tick) / 1000.0;
        // A block taken from the cache within the same millisecond counts as one.
        if (seconds <= 0) seconds = 0.001;
        if (_blockProgress(0, 0, static_cast<double>(block_size) / seconds)) return Err_UserCancel;
    }
    return Err_None;
}

std::wstring CZQFileDownload::GetTempBlockMergeFilePath() { return cache_folder + temp_name + KAesFileZQ3::kAesDownSuffix; }

std::wstring CZQFileDownload::_formatBlockTmpPath(const std::wstring& folder, const std::string& sha1,
                                                  const std::uint64_t& xid_, const std::string& bid_text,
                                                  std::string& name) {
    (void)xid_;
    (void)bid_text;
    return ZQBlockCache::FormatBlockCachePath(folder, sha1, name);
}

// Acquires the path and leaves it held for both results; the caller must release it.
bool CZQFileDownload::_useCachedBlock(const std::wstring& path, const std::string& sha1) {
    BlockPathGate::Acquire(path);
    if (!FileHelper::exists(path)) return false;
    std::string actual;
    // The content is hashed again on each use. A file that does not match is removed, and the
    // false result makes the caller download the block anew. The empty delegates mean that this
    // hashing reports no progress and cannot be cancelled.
    if (Tools::GetFileSha1(actual, path, CancelDelegate(), ProgressDelegate()) && actual == sha1) return true;
    LogTools::WriteLogA("_useCachedBlock删除无效缓存块【%s】", Narrow(path).c_str());
    FileHelper::remove(path);
    return false;
}

bool CZQFileDownload::block_check_base_sha1(const std::string& actual, const std::string& sha1, int bid) {
    if (actual == sha1) return true;
    LogTools::WriteZOzadaLog("check sha1 error :xid = " + UInt64ToStringA(xid) + ",block _id = " + IntToStringA(bid) +
                                 ",sha1 = " + sha1 + ",real_sha1 = " + actual,
                             LogTools::LEVEL_WARN, LOG_TYPE_COMMON);
    return false;
}

// True means cancel. The total reported is the bytes of the current block plus finished_bytes and
// completed_size, and cancelling works without a progress delegate too.
bool CZQFileDownload::_blockProgress(double, double done_in_block, double speed) {
    if (progress_delegate) {
        progress_delegate(Progress_Download, static_cast<double>(file_size),
                          done_in_block + static_cast<double>(finished_bytes) + static_cast<double>(completed_size),
                          speed);
    }
    return cancel_delegate ? cancel_delegate() : false;
}

bool CZQFileDownload::_cancelCallback() { return cancel_delegate ? cancel_delegate() : false; }

// Both the target's place and the cache folder must have more than file_size bytes free; exactly
// file_size is refused.
bool CZQFileDownload::_checkFreeSpace() {
    if (FileHelper::getfile_diskAvailSpace(target_path) <= file_size) return false;
    return FileHelper::getfile_diskAvailSpace(cache_folder) > file_size;
}

// The attempt number is ignored: the pause between block attempts stays the same and does not
// grow.
unsigned CZQFileDownload::CalcRetryDelayTime(unsigned) { return kRetryDelayMs; }

}  // namespace ZQFILE_UPDOWN
