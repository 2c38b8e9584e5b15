#pragma once
// The versions the service keeps of one synced file: remarks on a version, and downloading a
// chosen version into a folder.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/xfile.h"
#include "corvane/ui/FormUI.h"
#include "vaultlink/Info/FileHistoryInfoFetch.h"

class CFileHistoryViewDlg : public CFormUI, public skin::IDialogBuilderCallback {
public:
    // Clicks on one row's download button closer than this count once.
    static constexpr std::uint64_t kClickGapMs = 200;

    // What the dialog needs from outside; tests replace it.
    struct Service {
        // 0 with the versions, else the failure.
        std::function<int(std::uint64_t xid, std::vector<FileHistoryItemInfo>& versions)> list;
        std::function<int(std::uint64_t xid, std::uint64_t version, const std::string& remark)> set_remark;
        // Downloads a version to target; the old target stays unless a whole new file replaces it.
        std::function<int(std::uint64_t xid, std::uint64_t version, std::uint64_t size, const std::wstring& target)>
            download;
        // The folder to download into; empty when the user cancelled.
        std::function<std::wstring()> choose_folder;
        // Whether an existing file may be replaced.
        std::function<bool(const std::wstring& path)> confirm_replace;
    };
    static Service DefaultService();
    static void SetService(Service service);

    // Newest first (stable).
    static void SortNewestFirst(std::vector<FileHistoryItemInfo>& versions);
    // " V<n-i>" for row i of n.
    static std::wstring VersionLabel(std::size_t row, std::size_t count);
    static std::wstring TimeText(std::int64_t ctime);
    // folder + name when name is one plain component, else nothing.
    static std::optional<std::wstring> TargetPath(const std::wstring& folder, const std::wstring& name);

    CFileHistoryViewDlg();
    ~CFileHistoryViewDlg() override;
    void SetRecord(std::shared_ptr<tessary::filesystem::xfile> record) { record_ = std::move(record); }

    CDuiString GetWindowClassName() const override { return L"FileHistoryViewDlg"; }
    CDuiString GetSkinFile() override { return L"filehistoryviewdlg.xml"; }
    skin::IDialogBuilderCallback* GetBuilderCallback() override { return this; }
    skin::CControlUI* CreateControl(const CDuiString& name) override;
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;

    // Row events.
    void OnDownloadClick(int row);
    void OnRemarkEdited(int row, const std::wstring& text);
    // The remark as the dialog knows it now.
    std::string RemarkOf(int row) const;
    bool IsLoaded() const { return loaded_; }

protected:
    bool OnPreKeyDown(std::uint32_t key, std::uint32_t state) override;

private:
    void ShowVersions(int err, std::vector<FileHistoryItemInfo> versions);
    void AddRow(std::size_t index, std::size_t count, const FileHistoryItemInfo& version);
    int RowOf(skin::CControlUI* control) const;
    void ShowDownloadButton(int row);
    void StartRemarkEdit(int row);
    void EndRemarkEdit(int row, bool commit);
    Service Current() const;

    std::shared_ptr<tessary::filesystem::xfile> record_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    skin::CControlUI* list_ = nullptr;
    skin::CControlUI* error_ = nullptr;
    std::vector<FileHistoryItemInfo> versions_;
    std::map<int, FileHistoryItemInfo> rows_;
    std::map<int, std::uint64_t> last_click_;
    int editing_row_ = -1;
    bool loaded_ = false;
};
