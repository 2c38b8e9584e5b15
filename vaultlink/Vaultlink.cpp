// libVaultlink.so start-up and shut-down: logs, and the hash cache when the host is Corvane.
#include <boost/filesystem/path.hpp>

#include <string>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "platform/module.h"
#include "platform/names.h"
#include "platform/text.h"
#include "vaultlink/HashCacheDb.h"
#include "version.h"

namespace {

constexpr wchar_t kLibraryLogName[] = L"Vaultlink.log";
constexpr wchar_t kHashDbLogName[] = L"Hash_db.log";

// Whether the host program is Corvane (the file name compared without regard to case).
bool HostIsCorvane(const std::string& host_path) {
    const std::size_t slash = host_path.find_last_of('/');
    const std::string file = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
    return platform::AsciiIEquals(file, std::string(CORVANE_EXE_NAME));
}

void LoadHashCache() {
    file_hash_cache& cache = file_hash_cache::instance();
    cache.open(file_hash_cache::db_file_path());
    LogTools::WriteLogA("Hash dataBase load finished");
}

__attribute__((constructor)) void VaultlinkAttach() {
    // Create the path library's conversion facet on the loading thread, before any worker
    // thread builds a wide path.
    try {
        boost::filesystem::path("dummy").wstring();
    } catch (...) {
    }
    LogTools::InitLog(kLibraryLogName, CORVANE_EXE_NAME_W, LOG_TYPE_COMMON);
    const std::string host = platform::ExecutablePath();
    LogTools::WriteLogW(L"【%ls】加载Vaultlink", Utf8ToUnicode(host).c_str());
    if (!HostIsCorvane(host)) return;
    LogTools::InitLog(kHashDbLogName, CORVANE_EXE_NAME_W, LOG_TYPE_DB);
    LogTools::WriteTypeLogA(LOG_TYPE_DB, "%s", AnsiToUtf8("同步盘启动,HASH_DB日志初始化").c_str());
    LoadHashCache();
}

__attribute__((destructor)) void VaultlinkDetach() { LogTools::WriteLogA("Vaultlink退出"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* VaultlinkVersion() { return CORVANE_VERSION_TEXT; }
