#pragma once
// The crash report dialog: tells the user that the program met an error, lists the gathered
// logs and dumps, asks for contact details and offers to send the report and to restart. On
// OK, or by itself after 30 seconds, its own pool thread zips the files and uploads them; then
// the program is restarted with "-Restart" if asked and the dialog ends with 1. Esc or the
// close box end it with 2 and nothing more happens.
//
// Consent: the report is sent only when "send" is ticked. The box starts ticked only when the
// user sent the report of an earlier crash (the setting "crash_report_consent", written when
// the user presses OK); otherwise it starts unticked, so that the automatic send after 30
// seconds sends nothing the user did not agree to.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/ui/FormUI.h"

class CThreadPoolManager;

// What the report carries about the session and where it goes (from the crashed process).
struct CrashReportContext {
    std::string user_name;     // UTF-8
    std::string user_id;
    std::string domain_ident;
    std::string device_id;
    std::string version;
    std::string endpoint;      // the crash-report address ("https://host:port/checkup"); empty: none

    // "key=value" pairs joined with "&", values percent-encoded, and back.
    std::string Encode() const;
    static CrashReportContext Decode(const std::string& text);
    // The signed-in session's: the address is the deployment's API server ("/checkup"), over
    // HTTPS when the deployment uses it.
    static CrashReportContext FromSession();
};

class CCrashReportDlg : public CFormUI {
public:
    static constexpr unsigned kAutoSendTimer = 2094;
    static constexpr unsigned kAutoSendMs = 30000;
    static constexpr const wchar_t* kConsentSetting = L"crash_report_consent";

    // Starts a program (the restart); replaceable by tests. The default starts it detached.
    using Spawner = std::function<bool(const std::vector<std::string>& argv)>;
    static void SetSpawner(Spawner spawner);
    // Sends the archive; replaceable by tests. The default is a form upload without the
    // session token; its result code.
    using Uploader = std::function<int(const std::string& url, const std::string& archive)>;
    static void SetUploader(Uploader uploader);

    CCrashReportDlg(const std::wstring& module_folder, const CrashReportContext& context);
    ~CCrashReportDlg() override;
    CDuiString GetWindowClassName() const override { return L"CrashReportDlg"; }
    CDuiString GetSkinFile() override { return L"crashreportdlg.xml"; }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;

    const std::vector<std::wstring>& Files() const { return files_; }
    const std::wstring& DescriptionPath() const { return desc_path_; }
    // The upload address: endpoint "?u=" user "&agent=" device, values percent-encoded.
    static std::string ReportUrl(const CrashReportContext& context);

    // Takes the options and the contact as they stand and queues the send work.
    void OnConfirm(bool by_user);
    void ToggleDetails();
    bool DetailsShown() const { return details_shown_; }
    void OnAutoSendTimer();

private:
    void PrepareUserDescPath();
    void FillFileList();
    void SendWorker();
    void WriteUserDesc();
    void ZipAndSend();
    void PostStageText(const std::wstring& text);
    void OnSendFinished();

    std::wstring module_folder_;
    CrashReportContext context_;
    bool send_ = false;
    bool restart_ = true;
    bool details_shown_ = false;
    std::wstring contact_;
    std::vector<std::wstring> files_;
    std::wstring desc_path_;
    std::unique_ptr<CThreadPoolManager> pool_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
