/*
 * Finds, fetches and checks a newer installer, then starts it on request. CUpdator::Start runs a
 * check on its own thread, where _onUpgrade calls CRenovo::Upgrade and reports the result through
 * the callback. Upgrade asks the update site for a package address, reads the version and file
 * names from a downloaded index, and accepts an installer only when its MD5 and signature both
 * match. StartVerifiedInstaller checks the signature once more before it runs the file. Runs of
 * one CUpdator exclude each other through lock_.
 */
#include "corvane/Upgrade/Updator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cctype>
#include <chrono>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "common/UrlQuery.h"
#include "corvane/AppSettings.h"
#include "corvane/Upgrade/UpdateSignature.h"
#include "platform/folders.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/skin/markup.h"
#include "platform/skin/paint_manager.h"
#include "platform/unique_fd.h"
#include "platform/zip_archive.h"
#include "vaultlink/HttpTransfer.h"

namespace {

// A downloaded index or package larger than this is refused.
constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

void LogCheckFailed(const char* condition, const std::string& message, const char* function, int line) {
    LogTools::WriteErrorReportA(LogTools::CheckFailedText(condition, message), "Updator", function, line);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for negative char values, which UTF-8 bytes can
        // be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A missing member and one that is not a string both read as empty. The reply must be a JSON
// object, which the caller checks first.
std::string JsonText(const Json::Value& reply, const char* member) {
    const Json::Value& v = reply[member];
    return v.isString() ? v.asString() : std::string();
}

// Empty pieces are kept: "1.2." gives "1", "2" and "", and empty text gives one empty piece.
std::vector<std::string> SplitDots(const std::string& text) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == '.') pieces.emplace_back();
        else pieces.back().push_back(c);
    }
    return pieces;
}

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

// Accepts a bare file name only. Both kinds of slash are refused, so the name joined to a folder
// stays directly inside it.
bool PlainEntryName(const std::string& name) {
    return platform::ZipArchive::IsSafeEntryName(name) && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

}  // namespace

// The values are escaped, so an & or = in a user name cannot begin another parameter. The base
// address goes in as it is and must not have a query of its own.
std::string CRenovo::BuildCheckUrl(const std::string& update_url, const std::string& current_version,
                                   const std::string& user_name, const std::string& domain_id,
                                   const std::string& domain_name) {
    return update_url + "?Version=" + EscapeQueryValue(current_version) + "&UserName=" + EscapeQueryValue(user_name) +
           "&domainId=" + EscapeQueryValue(domain_id) + "&domainName=" + EscapeQueryValue(domain_name);
}

// Returns -1, 0 or 1, piece by piece. A missing piece counts as "0", so "1.2" equals "1.2.0".
int CRenovo::CompareVersions(const std::string& a, const std::string& b) {
    const std::vector<std::string> pa = SplitDots(a), pb = SplitDots(b);
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const std::string x = i < pa.size() ? pa[i] : "0", y = i < pb.size() ? pb[i] : "0";
        if (AllDigits(x) && AllDigits(y)) {
            // Numbers are compared as text without leading zeros, so no length can overflow: the
            // longer one is larger, and equal lengths compare digit by digit. For "1.9" and "1.10"
            // the second pieces have 1 and 2 digits, which gives -1.
            const std::size_t zx = x.find_first_not_of('0'), zy = y.find_first_not_of('0');
            const std::string nx = zx == std::string::npos ? "" : x.substr(zx);
            const std::string ny = zy == std::string::npos ? "" : y.substr(zy);
            if (nx.size() != ny.size()) return nx.size() < ny.size() ? -1 : 1;
            if (nx != ny) return nx < ny ? -1 : 1;
            continue;
        }
        // A piece that is not all digits makes the pair compare as text without case. The end of a
        // piece counts as -1, below any character, so "5" comes before "5b".
        for (std::size_t j = 0; j < std::max(x.size(), y.size()); ++j) {
            const int cx = j < x.size() ? std::tolower(static_cast<unsigned char>(x[j])) : -1;
            const int cy = j < y.size() ? std::tolower(static_cast<unsigned char>(y[j])) : -1;
            if (cx != cy) return cx < cy ? -1 : 1;
        }
    }
    return 0;
}

// Returns Err_None for an update, TELMOR_NO_UPDATE for none, the transfer's own code when the
// request fails, and TELMOR_UPGRADE_FAILED for a reply it cannot use. The three outputs are set
// only for an update, and the notes are still Base64 then.
int CRenovo::GetAssignSvrUrl_JsonReply(const std::string& update_url, const std::string& current_version,
                                       const std::string& domain_id, const std::string& domain_name,
                                       const std::string& user_name, std::string& package_url,
                                       std::string& upgrade_info, std::string& latest_version) {
    const std::string address = BuildCheckUrl(update_url, current_version, user_name, domain_id, domain_name);
    CHttpGetRequest request;
    const ErrorNo code = request.requestURL(address.c_str(), 30);
    const std::string& body = request.getRecvData();
    LogTools::WriteLogA("检查更新：请求URL=%s, 返回json= %s", address.c_str(), LogTools::LogInput(body).c_str());
    if (code != Err_None) return code;
    Json::Value reply;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The object check must come before JsonText, because looking up a member by name in a JSON
    // array or number is an error in the library.
    if (!reader->parse(body.data(), body.data() + body.size(), &reply, &errors) || !reply.isObject()) {
        LogTools::WriteLogA("检测到更新失败，返回数据不是有效的json格式");
        return TELMOR_UPGRADE_FAILED;
    }
    const std::string result = JsonText(reply, "result");
    if (EqualsNoCase(result, "ok")) {
        package_url = JsonText(reply, "url");
        upgrade_info = JsonText(reply, "upgradeinfo");
        latest_version = JsonText(reply, "upversion");
        LogTools::WriteLogA("检测到更新：下载url=%s ,upgradeinfo=%s ,upversion =%s", package_url.c_str(),
                            upgrade_info.c_str(), latest_version.c_str());
        return Err_None;
    }
    if (EqualsNoCase(result, "noUpdate")) {
        LogTools::WriteLogA("检测到更新返回noUpdate");
        return TELMOR_NO_UPDATE;
    }
    LogTools::WriteLogA("检测到更新返回result字段值异常，为：%s", LogTools::LogInput(result).c_str());
    return TELMOR_UPGRADE_FAILED;
}

int CRenovo::_GetUpgradeSettingFile(const std::string& url, const std::wstring& local_path) {
    const std::string path = ToUtf8(local_path);
    // An older file must not pass for the new download if the transfer fails.
    RemoveFile(path);
    LogTools::WriteLogA("CRenovo::_GetUpgradeSettingFile开始从%s下载升级包到%s", url.c_str(), path.c_str());
    CHttpGetDownload download;
    download.setMaxBodyBytes(kMaxPackageBytes);
    const ErrorNo code = download.downloadFile(url.c_str(), local_path, 300);
    if (code != Err_None) {
        // Drops whatever part had arrived. The exact transfer error is not passed on.
        RemoveFile(path);
        return TELMOR_UPGRADE_FAILED;
    }
    return 0;
}

int CRenovo::GetProfileByKeyFromSettingFile(const std::wstring& section, const std::wstring& key, std::string& value,
                                            const std::wstring& file) {
    const std::wstring text = platform::ini::ReadString(section, key, L"", platform::ini::kDefaultBufferSize, ToUtf8(file));
    // A missing key and an empty value are treated alike, and the output then stays untouched.
    if (text.empty()) return TELMOR_INDEX_VALUE_MISSING;
    value = ToUtf8(text);
    return 0;
}

// Unpacks a flat archive into the folder, replacing files of the same names. A failure in the
// middle leaves the entries already written, so callers must check the files they need.
int CRenovo::UnzipPackage(const std::wstring& folder, const std::wstring& zip_path) {
    std::string bytes;
    if (platform::ReadFileBytes(ToUtf8(zip_path), &bytes) != 0) return TELMOR_UNPACK_FAILED;
    platform::ZipArchive zip;
    std::string error;
    if (!zip.OpenMemory(bytes.data(), bytes.size(), &error)) {
        LogTools::WriteLogA("升级包无法解压：%s", error.c_str());
        return TELMOR_UNPACK_FAILED;
    }
    const std::vector<std::string>& names = zip.Entries();
    // Two entries leave room for an installer with its ".sig" file.
    if (names.size() != 1 && names.size() != 2) return TELMOR_UNPACK_FAILED;
    // Every entry is checked before anything is written.
    for (const std::string& name : names) {
        if (!PlainEntryName(name)) {
            LogTools::WriteLogA("升级包含有不允许的条目：%s", LogTools::LogInput(name).c_str());
            return TELMOR_UNPACK_FAILED;
        }
    }
    std::string dir = ToUtf8(folder);
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    if (!platform::MakeDirs(dir, 0700)) return TELMOR_UNPACK_FAILED;
    for (const std::string& name : names) {
        std::string content;
        if (!zip.Read(name, &content)) return TELMOR_UNPACK_FAILED;
        const std::string target = dir + name;
        // Never through a link: an existing link at the name fails the open.
        platform::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        // New files get mode 0600, which is not executable; StartVerifiedInstaller adds that right
        // only after the signature check.
        if (!fd.valid()) return TELMOR_UNPACK_FAILED;
        // A short write, as on a full disk, counts as a failure too.
        if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            return TELMOR_UNPACK_FAILED;
    }
    return 0;
}

// The folder must end with a slash, because the file names are appended directly.
int CRenovo::GetSettingIndexFile(const std::string& package_url, const std::wstring& local_folder,
                                 std::wstring& index_path) {
    const std::string address = package_url + "/index2.zip";
    platform::MakeDirs(ToUtf8(local_folder), 0700);
    const std::wstring local_zip = local_folder + L"index2.zip";
    int rc = _GetUpgradeSettingFile(address, local_zip);
    if (rc != 0) return rc;
    rc = UnzipPackage(local_folder, local_zip);
    // The archive goes whether or not unpacking worked.
    RemoveFile(ToUtf8(local_zip));
    if (rc != 0) return rc;
    // The path is composed, not checked; Upgrade notices an unusable index when LastV cannot be
    // read.
    index_path = local_folder + L"index.ini";
    return 0;
}

// Returns 0 only when a checked installer lies in local_folder, which must end with a slash. The
// output strings may be filled on other results as well, so the return value has to be tested
// first.
int CRenovo::Upgrade(const std::string& update_url, const std::string& domain_id, const std::string& domain_name,
                     const std::wstring& local_folder, const std::string& user_name,
                     const std::string& current_version, std::wstring& installer_name, std::string& upgrade_info,
                     std::string& latest_version) {
    std::string package_url, notes64;
    int rc = GetAssignSvrUrl_JsonReply(update_url, current_version, domain_id, domain_name, user_name, package_url,
                                       notes64, latest_version);
    if (rc == TELMOR_NO_UPDATE) {
        LogTools::WriteErrorReportA("GetAssignSvrUrl_JsonReply返回TELMOR_NO_UPDATE", "Updator", "CRenovo::Upgrade",
                                    __LINE__);
        return TELMOR_NO_UPDATE;
    }
    if (rc != 0) {
        LogCheckFailed("Err_None == ret ||TELMOR_NO_UPDATE == ret", "GetAssignSvrUrl_JsonReply返回错误",
                       "CRenovo::Upgrade", __LINE__);
        return rc;
    }
    std::size_t count = 0;
    // The notes arrive in Base64 and are decoded here for the caller.
    Base64Decode(notes64.data(), notes64.size(), upgrade_info, count);
    if (!Tools::PathIsDirectoryW(local_folder)) platform::MakeDirs(ToUtf8(local_folder), 0700);

    std::wstring index;
    rc = GetSettingIndexFile(package_url, local_folder, index);
    if (rc != 0) {
        LogCheckFailed("Err_None == ret", "GetSettingIndexFile返回错误", "CRenovo::Upgrade", __LINE__);
        return rc;
    }
    std::string last, src, dst, md5;
    if (GetProfileByKeyFromSettingFile(L"Install", L"LastV", last, index) != 0) {
        LogCheckFailed("Err_None == ret", "GetProfileByKeyFromSettingFile从Install获取区段值LastV失败",
                       "CRenovo::Upgrade", __LINE__);
        return TELMOR_INDEX_VALUE_MISSING;
    }
    // The version in the index replaces the one from the reply, and it alone decides whether there
    // is an update.
    latest_version = last;
    // An equal or older version is never offered.
    if (CompareVersions(current_version, last) >= 0) return TELMOR_NO_UPDATE;
    // Ties each required key to its variable and its own log message, so one loop reads them all
    // and stops at the first one missing.
    struct Wanted {
        const wchar_t* key;
        std::string* value;
        const char* message;
    } wanted[] = {{L"Src", &src, "GetProfileByKeyFromSettingFile从Install获取区段值Src失败"},
                  {L"Dst", &dst, "GetProfileByKeyFromSettingFile从Install获取区段值Dst失败"},
                  {L"MD5", &md5, "GetProfileByKeyFromSettingFile从Install获取区段值MD5失败"}};
    for (const Wanted& w : wanted) {
        if (GetProfileByKeyFromSettingFile(L"Install", w.key, *w.value, index) != 0) {
            LogCheckFailed("Err_None == ret", w.message, "CRenovo::Upgrade", __LINE__);
            return TELMOR_INDEX_VALUE_MISSING;
        }
    }
    // The installer is a file of the local folder, nothing else.
    if (!PlainEntryName(dst)) {
        // The name comes from the downloaded index and is used below to build paths that are
        // written and deleted.
        LogCheckFailed("isRightPackage", "升级包安装文件名不合法", "CRenovo::Upgrade", __LINE__);
        return TELMOR_UPGRADE_FAILED;
    }
    // The archive is stored under the installer's name plus ".zip", whatever Src calls it.
    const std::wstring package_file = local_folder + FromUtf8(dst) + L".zip";
    std::string package_address = package_url + "\\" + src;
    // Src may use backslashes: "\\" + "v2\\setup.zip" becomes "/v2/setup.zip" after the package
    // address.
    ReplaceAllA(package_address, "\\", "/");
    const std::wstring installer_file = local_folder + FromUtf8(dst);
    const std::string installer = ToUtf8(installer_file);
    installer_name = FromUtf8(dst);
    const std::string key = update_signature::PublicKeyHex();

    // The MD5 from the index shows a damaged download; the signature shows that the holder of the
    // key issued the file. The digest may be in either letter case.
    auto installer_ok = [&] {
        std::string hex, error;
        if (!Tools::GetFileMd5(hex, installer_file) || !EqualsNoCase(hex, md5)) return false;
        if (!update_signature::VerifyInstaller(installer, key, &error)) {
            LogTools::WriteLogA("升级安装文件签名检查失败：%s", error.c_str());
            return false;
        }
        return true;
    };
    if (Tools::PathIsFileW(installer_file)) {
        // An installer left by an earlier run is used again without a download if it still passes
        // both checks.
        if (installer_ok()) return 0;
        RemoveFile(installer);
        RemoveFile(installer + update_signature::kSignatureSuffix);
    }
    if (_GetUpgradeSettingFile(package_address, package_file) != 0) return TELMOR_UPGRADE_FAILED;
    // A leftover signature must not be paired with the new installer; the package has to bring its
    // own.
    RemoveFile(installer + update_signature::kSignatureSuffix);
    UnzipPackage(local_folder, package_file);
    RemoveFile(ToUtf8(package_file));
    // Any earlier installer was unlinked above, so a file found here came from this unpacking. A
    // failed unpacking shows up here or in the check below.
    if (!Tools::PathIsFileW(installer_file)) return TELMOR_UNPACK_FAILED;
    if (!installer_ok()) {
        LogCheckFailed("isRightPackage", "下载升级包检验结果不一致，可能是下载出错", "CRenovo::Upgrade", __LINE__);
        // A rejected installer is not left in the folder for the next run to find.
        RemoveFile(installer);
        RemoveFile(installer + update_signature::kSignatureSuffix);
        return TELMOR_UPGRADE_FAILED;
    }
    return 0;
}

CUpdator& CUpdator::GetInstance() {
    static CUpdator updator;
    return updator;
}

// Destroying a std::thread that is still joinable ends the process, so the threads are waited for
// first.
CUpdator::~CUpdator() { Join(); }

// Each call adds a thread, and finished ones stay in the list until Join. Set the input fields
// before calling, since the thread reads them without threads_lock_.
void CUpdator::Start() {
    std::lock_guard<std::mutex> hold(threads_lock_);
    threads_.emplace_back(&CUpdator::UpgradeThreadProc, this);
}

void CUpdator::Join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(threads_lock_);
        // The list is moved out under the lock and joined without it, so Start is not blocked
        // meanwhile. Join must not be called from the callback, because a thread cannot join
        // itself.
        threads.swap(threads_);
    }
    for (std::thread& t : threads) {
        if (t.joinable()) t.join();
    }
}

unsigned CUpdator::UpgradeThreadProc(CUpdator* updator) {
    // At most 100 ms for a running check to end (tried in steps: the sanitizers do not see the
    // timed lock of the C library).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    std::unique_lock<std::mutex> hold(updator->lock_, std::try_to_lock);
    while (!hold.owns_lock()) {
        // The request is dropped without a callback, so a caller must not count on one callback
        // for each Start.
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        hold.try_lock();
    }
    updator->_onUpgrade();
    return 0;
}

// Runs on the worker thread with lock_ held, and so does the callback. A slow callback therefore
// makes other checks give up after their 100 ms.
void CUpdator::_onUpgrade() {
    CAppSettings& settings = CAppSettings::GetInstance();
    std::string update_url = ToUtf8(settings.GetStringValue(AppSettingKeys::kUpdateUrl));
    const std::string domain_name = ToUtf8(settings.GetStringValue(AppSettingKeys::kDomainName));
    const std::string domain_text = std::to_string(static_cast<std::uint64_t>(domain_id));
    if (update_url.empty()) {
        LogTools::WriteErrorReportA("no update url", "Updator", "CUpdator::_onUpgrade", __LINE__);
        if (callback) callback(TELMOR_UPGRADE_FAILED, installer_path);
        return;
    }
    if (update_url.size() > 1 && (update_url.back() == '\\' || update_url.back() == '/')) update_url.pop_back();
    std::wstring installer_name;
    std::string info, latest;
    const int rc = CRenovo::Upgrade(update_url, domain_text, domain_name, local_folder, AnsiToUtf8(user_name),
                                    AnsiToUtf8(current_version), installer_name, info, latest);
    // The result fields change only on success. After a failure they keep their earlier values, so
    // the callback has to go by the code, not by the path.
    if (rc == 0) {
        installer_path = ToUtf8(local_folder + installer_name);
        latest_version = latest;
        // The notes carry line breaks as a backslash followed by the letter n; those two
        // characters become a real line break.
        ReplaceAllA(info, "\\n", "\r\n");
        upgrade_info = info;
    }
    if (callback) callback(rc, installer_path);
}

std::wstring CUpdator::FormatNewVersionPrompt(const CUpdator& updator) {
    // Without an installer from a successful check there is nothing to offer, and the prompt is
    // empty.
    if (updator.installer_path.empty()) return std::wstring();
    // Skin strings are inserted unescaped, because the colour tags among them have to work as
    // markup.
    auto text = [](const wchar_t* id) { return skin::CPaintManagerUI::GetSkinString(id); };
    // The versions and the notes come from the update site: shown as text, never as markup.
    return text(L"HTML_UPDATE_NEW_VERSION_QU_MSG") + L"\r\n" + text(L"STR_CURRENT_VERSION") + L": " +
           text(L"HTML_UPDATE_VERSION_COLOR_START_TAG") + skin::EscapeMarkup(FromUtf8(updator.current_version)) +
           text(L"HTML_UPDATE_VERSION_COLOR_END_TAG") + L", " + text(L"STR_LATEST_VERSION") + L": " +
           text(L"HTML_UPDATE_VERSION_COLOR_START_TAG") + skin::EscapeMarkup(FromUtf8(updator.latest_version)) +
           text(L"HTML_UPDATE_VERSION_COLOR_END_TAG") + L"\n\n" + skin::EscapeMarkup(FromUtf8(updator.upgrade_info)) +
           L"\n\n";
}

// Repeats the signature check right before the start, because the file may have changed on disk
// since Upgrade accepted it.
bool StartVerifiedInstaller(const std::string& installer_path) {
    std::string error;
    if (!update_signature::VerifyInstaller(installer_path, update_signature::PublicKeyHex(), &error)) {
        LogTools::WriteLogA("升级安装程序未通过签名检查，不运行：%s，%s", installer_path.c_str(), error.c_str());
        return false;
    }
    // The unpacked file is not executable yet. If the mode cannot be set, no start is tried.
    if (::chmod(installer_path.c_str(), 0700) != 0 || !platform::SpawnDetached({installer_path, "/update"})) {
        LogTools::WriteLogA("升级安装程序启动失败：%s", installer_path.c_str());
        return false;
    }
    return true;
}
