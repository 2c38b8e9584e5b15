/*
 * Shows the crash report dialog, sends the archive if the user agrees, and restarts the program if
 * that is ticked. A click on ok or the automatic timer leads to OnConfirm, which copies the
 * choices from the controls into members and starts SendWorker on the pool. The worker packs and
 * uploads, and changes the window only through callbacks posted to the UI thread, the last of
 * which is OnSendFinished. CrashReportContext carries the session details as one line of text.
 */
#include "corvane/CrashHander/CrashReportDlg.h"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <mutex>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "common/SysHelp.h"
#include "common/UrlQuery.h"
#include "corvane/AppSettings.h"
#include "corvane/AsyncTaskRunner.h"
#include "corvane/CrashHander/LogArchive.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/skin/controls.h"
#include "platform/skin/paint_manager.h"
#include "platform/skin/window.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/server_api.h"

namespace {

// Guards the two hooks below. They are copied under the lock and called after it is released, so a
// long upload does not block SetUploader. An empty hook means the built-in behaviour.
std::mutex g_hooks_mutex;
CCrashReportDlg::Spawner g_spawner;
CCrashReportDlg::Uploader g_uploader;

// Rows of the details list: the files the report would carry.
constexpr int kDetailsExtraHeight = 130;

void LogCommon(const std::string& text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_WARN, LOG_TYPE_COMMON); }

std::string LocalTime(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// Decodes a percent sign only when two hexadecimal digits follow, and keeps it as it stands
// otherwise: a%20b becomes a b, while 100% and %4 stay unchanged. A plus sign is not turned into a
// space.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 1 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

int DefaultUpload(const std::string& url, const std::string& archive) {
    // No session token goes with the report.
    HttpHlp::KeyValueParams headers;
    headers.add("Connection", "Keep-Alive");
    CHttpUpload upload;
    upload.SetUploadSendHeader(headers.text());
    upload.setCancelDelegate([] { return false; });
    return upload.uploadForm(url.c_str(), FromUtf8(archive), 60);
}

}  // namespace

// The values are escaped one by one, so an ampersand or equals sign inside a user name cannot be
// taken for a separator by Decode.
std::string CrashReportContext::Encode() const {
    return "u=" + EscapeQueryValue(user_name) + "&uid=" + EscapeQueryValue(user_id) +
           "&domain=" + EscapeQueryValue(domain_ident) + "&device=" + EscapeQueryValue(device_id) +
           "&version=" + EscapeQueryValue(version) + "&url=" + EscapeQueryValue(endpoint);
}

// Splits at the ampersands before decoding, so an escaped one stays inside its value. Pairs may
// come in any order; those without an equals sign or with an unknown key are ignored, a repeated
// key keeps its last value, and a missing one leaves its field at the default. Empty text gives
// one empty pair and so a default context.
CrashReportContext CrashReportContext::Decode(const std::string& text) {
    CrashReportContext c;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            const std::string key = pair.substr(0, eq), value = Unescape(pair.substr(eq + 1));
            if (key == "u") c.user_name = value;
            else if (key == "uid") c.user_id = value;
            else if (key == "domain") c.domain_ident = value;
            else if (key == "device") c.device_id = value;
            else if (key == "version") c.version = value;
            else if (key == "url") c.endpoint = value;
        }
        start = end + 1;
    }
    return c;
}

CrashReportContext CrashReportContext::FromSession() {
    CrashReportContext c;
    const UserInfo& info = CUserContext::GetInstance().getUserInfo();
    c.user_name = info.user_name;
    c.user_id = std::to_string(info.user_id);
    c.domain_ident = info.domain_ident;
    c.device_id = ClientContext::GetInstance().deviceId();
    c.version = ClientContext::GetInstance().clientVersion();
    const std::string api = ToUtf8(CAppSettings::GetInstance().GetStringValue(AppSettingKeys::kServerApiAddress));
    // Only an address that starts with two slashes, and so lacks a scheme, gives an endpoint.
    // Otherwise it stays empty, and ZipAndSend packs the report but does not upload it.
    if (api.rfind("//", 0) == 0)
        c.endpoint = (GLobalData::GetInstance().IsUseHttps() ? "https:" : "http:") + api + "/checkup";
    return c;
}

void CCrashReportDlg::SetSpawner(Spawner spawner) {
    std::lock_guard<std::mutex> hold(g_hooks_mutex);
    g_spawner = std::move(spawner);
}

void CCrashReportDlg::SetUploader(Uploader uploader) {
    std::lock_guard<std::mutex> hold(g_hooks_mutex);
    g_uploader = std::move(uploader);
}

std::string CCrashReportDlg::ReportUrl(const CrashReportContext& context) {
    return context.endpoint + "?u=" + EscapeQueryValue(context.user_name) + "&agent=" +
           EscapeQueryValue(context.device_id);
}

CCrashReportDlg::CCrashReportDlg(const std::wstring& module_folder, const CrashReportContext& context)
    : module_folder_(module_folder), context_(context), pool_(new CThreadPoolManager(1, LibraryPoolLogSwitches())) {}

CCrashReportDlg::~CCrashReportDlg() {
    // The send work reads this object: it ends first.
    pool_->StopAll();
    // Callbacks already posted may still be queued. Once the token is gone their weak pointer has
    // expired and they return without touching this object. The check relies on the dialog being
    // destroyed on the UI thread, where they run.
    alive_.reset();
}

void CCrashReportDlg::InitWindow() {
    // Without a saved choice the default 0 leaves sending off, so an automatic confirmation sends
    // nothing unless the user agreed to it earlier or ticks the box now.
    send_ = CAppSettings::GetInstance().GetIntItem(L"", kConsentSetting, 0) == 1;
    restart_ = true;
    contact_.clear();
    if (auto* box = static_cast<skin::COptionUI*>(pm_.FindControl(L"send"))) box->Selected(send_, false);
    if (auto* box = static_cast<skin::COptionUI*>(pm_.FindControl(L"restart"))) box->Selected(restart_, false);
    PrepareUserDescPath();
    FillFileList();
    // The details list lies at the bottom: the shorter window cuts it off.
    const skin::CDuiRect rect = GetWindowRect();
    ResizeClient(rect.right - rect.left, rect.bottom - rect.top - kDetailsExtraHeight);
    CenterWindow();
    if (skin::CControlUI* ok = pm_.FindControl(L"ok")) ok->SetTimer(kAutoSendTimer, kAutoSendMs);
}

// Only the name is built here; WriteUserDesc creates the file later, if the report is sent. An
// empty path means no description. The name follows temp directly, so temp has to end with a
// slash.
void CCrashReportDlg::PrepareUserDescPath() {
    std::wstring temp;
    if (SysHelp::GetTempDir(temp) != S_OK || temp.empty()) return;
    desc_path_ = temp + FromUtf8(context_.version + "_" + LocalTime("%Y-%m-%d_%H-%M-%S") + "_" +
                                 (context_.user_id.empty() ? "0" : context_.user_id) + "_userDesc.txt");
}

// Rows are added in the order of files_, because Notify uses a row's index to find its path. The
// count check keeps a second call from adding the files again.
void CCrashReportDlg::FillFileList() {
    auto* list = static_cast<skin::CListUI*>(pm_.FindControl(L"files"));
    if (!list || list->GetCount() > 0) return;
    files_ = log_archive::GatherFiles(module_folder_, 1);
    for (const std::wstring& file : files_) {
        auto* row = new skin::CListTextElementUI;
        row->SetFixedHeight(24);
        list->Add(row);
        const std::size_t slash = file.find_last_of(L'/');
        row->SetText(0, slash == std::wstring::npos ? file : file.substr(slash + 1));
    }
    if (!files_.empty()) list->SelectItem(0);
}

// Grows or shrinks the window by the same 130 that InitWindow took off, so the details list
// appears or is cut off again.
void CCrashReportDlg::ToggleDetails() {
    details_shown_ = !details_shown_;
    const skin::CDuiRect rect = GetWindowRect();
    ResizeClient(rect.right - rect.left, rect.bottom - rect.top + (details_shown_ ? kDetailsExtraHeight : -kDetailsExtraHeight));
    if (skin::CControlUI* button = pm_.FindControl(L"details"))
        button->SetText(details_shown_ ? L"<<错误信息(&D)" : L"错误信息(&D)>>");
    pm_.NeedUpdate();
    pm_.Invalidate();
}

void CCrashReportDlg::Notify(skin::TNotifyUI& msg) {
    if (msg.sType == L"timer") {
        if (msg.wParam == kAutoSendTimer) OnAutoSendTimer();
        return;
    }
    if (!msg.pSender) return;
    const CDuiString& name = msg.pSender->GetName();
    if (msg.sType == L"itemactivate") {
        auto* list = static_cast<skin::CListUI*>(pm_.FindControl(L"files"));
        // The index is checked against both ends of files_, since it is -1 when there is no list.
        const int index = list ? list->GetItemIndex(msg.pSender) : -1;
        if (index >= 0 && static_cast<std::size_t>(index) < files_.size())
            platform::shell::CurrentProvider().OpenFolder(ToUtf8(files_[index]));
        return;
    }
    if (msg.sType != L"click") return;
    if (name == L"ok") OnConfirm(true);
    else if (name == L"btnclose") EndModal(2);
    else if (name == L"details") ToggleDetails();
}

void CCrashReportDlg::OnAutoSendTimer() {
    if (skin::CControlUI* ok = pm_.FindControl(L"ok")) ok->KillTimer(kAutoSendTimer);
    LogCommon("30秒已到,自动发送错误报告");
    OnConfirm(false);
}

// Reads the controls on the UI thread before the work starts, so the worker needs only the
// members. The timer is stopped first, or it could confirm again after a click. The disabled ok
// button marks a running send and turns further calls away. An automatic confirmation leaves the
// saved consent as it was.
void CCrashReportDlg::OnConfirm(bool by_user) {
    if (skin::CControlUI* ok = pm_.FindControl(L"ok")) {
        ok->KillTimer(kAutoSendTimer);
        if (!ok->IsEnabled()) return;  // the work already runs
    }
    if (auto* box = static_cast<skin::COptionUI*>(pm_.FindControl(L"send"))) send_ = box->IsSelected();
    if (auto* box = static_cast<skin::COptionUI*>(pm_.FindControl(L"restart"))) restart_ = box->IsSelected();
    if (skin::CControlUI* edit = pm_.FindControl(L"contact")) contact_ = edit->GetText().substr(0, 4096);
    // The user's own choice is remembered for the next report's automatic send.
    if (by_user) CAppSettings::GetInstance().SetItem(L"", kConsentSetting, send_ ? 1 : 0);
    if (skin::CControlUI* ok = pm_.FindControl(L"ok")) ok->SetEnabled(false);
    CAsynCaller::AsyncRun(L"发送崩溃报告", pool_.get(), [this] { SendWorker(); });
}

// Without consent nothing is written or sent, but the finish is still posted, as the restart and
// the closing of the dialog depend on it.
void CCrashReportDlg::SendWorker() {
    if (send_) {
        WriteUserDesc();
        ZipAndSend();
    }
    if (!desc_path_.empty()) ::unlink(ToUtf8(desc_path_).c_str());
    std::weak_ptr<bool> alive = alive_;
    skin::PostToUiThread([this, alive] {
        if (alive.lock()) OnSendFinished();
    });
}

void CCrashReportDlg::WriteUserDesc() {
    if (desc_path_.empty()) return;
    std::ofstream out(ToUtf8(desc_path_), std::ios::trunc);
    out << "用户描述：" << ToUtf8(contact_);
}

void CCrashReportDlg::PostStageText(const std::wstring& text) {
    std::weak_ptr<bool> alive = alive_;
    skin::PostToUiThread([this, alive, text] {
        if (!alive.lock()) return;
        if (skin::CControlUI* status = pm_.FindControl(L"status")) status->SetText(text);
    });
}

// Leaving early on an error is enough here, because SendWorker posts the finish afterwards in
// either case. The user sees stage texts and progress, while errors go to the log.
void CCrashReportDlg::ZipAndSend() {
    LogCommon("开始发送错误报告...");
    std::wstring temp;
    if (SysHelp::GetTempDir(temp) != S_OK || temp.empty()) return;
    const std::string archive = ToUtf8(temp) + context_.version + "_" + LocalTime("%Y-%m-%d_%H-%M-%S") + "_" +
                                context_.domain_ident + "_" + (context_.user_id.empty() ? "0" : context_.user_id) +
                                ".zip";
    ::unlink(archive.c_str());
    PostStageText(L"正在压缩报告...");
    std::vector<std::wstring> entries = files_;
    // The description is added only if the file exists, as WriteUserDesc may have failed to create
    // it.
    if (!desc_path_.empty() && ::access(ToUtf8(desc_path_).c_str(), F_OK) == 0) entries.push_back(desc_path_);
    const int count = static_cast<int>(entries.size());
    std::weak_ptr<bool> alive = alive_;
    auto progress = [this, alive, count](int index) {
        skin::PostToUiThread([this, alive, count, index] {
            if (!alive.lock()) return;
            if (auto* bar = static_cast<skin::CProgressUI*>(pm_.FindControl(L"progress"))) {
                bar->SetMaxValue(count);
                // The index counts from zero, so with 3 entries index 2 fills the bar at 3 of 3.
                bar->SetValue(index + 1);
            }
        });
    };
    std::string error;
    if (!log_archive::WriteZip(archive, entries, progress, &error)) {
        LogTools::WriteLogA("崩溃报告压缩失败：%s", error.c_str());
        return;
    }
    PostStageText(L"正在发送错误报告...");
    LogTools::WriteLogA("send file: %s", archive.c_str());
    if (context_.endpoint.empty()) {
        LogTools::WriteLogA("没有崩溃报告地址，报告未发送");
    } else {
        Uploader uploader;
        {
            std::lock_guard<std::mutex> hold(g_hooks_mutex);
            uploader = g_uploader;
        }
        const std::string url = ReportUrl(context_);
        // The result is only logged: a failed upload is not repeated, and the archive is removed
        // afterwards all the same.
        const int rc = uploader ? uploader(url, archive) : DefaultUpload(url, archive);
        PostStageText(L"正在发送错误完毕...");
        LogTools::WriteLogA("上传崩溃日志【%s】，UploadForm返回%d", archive.c_str(), rc);
    }
    ::unlink(archive.c_str());
}

// Runs on the UI thread whether or not the report was sent. A failed restart is shown to the user,
// and the dialog then closes with 1, against 2 for the close button.
void CCrashReportDlg::OnSendFinished() {
    if (skin::CControlUI* ok = pm_.FindControl(L"ok")) ok->SetEnabled(true);
    if (restart_) {
        LogCommon("重启同步盘");
        Spawner spawner;
        {
            std::lock_guard<std::mutex> hold(g_hooks_mutex);
            spawner = g_spawner;
        }
        const std::vector<std::string> argv = {platform::ExecutablePath(), "-Restart"};
        const bool started = spawner ? spawner(argv) : platform::SpawnDetached(argv);
        if (!started)
            ShowMessageBox(L"自动重启澜舟企业云盘同步版失败，请您手动重启。", this, L"澜舟企业云盘", MB_OK);
    }
    EndModal(1);
}
