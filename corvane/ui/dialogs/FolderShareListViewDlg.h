#pragma once
// Who shares a folder of the shared space, and with which role. Display only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/json.h>

#include "common/xfile.h"
#include "corvane/ui/FormUI.h"

class CFolderShareListViewDlg : public CFormUI {
public:
    // The service's member list of a folder: 0 with the reply's "data" JSON text.
    using MemberFetcher = std::function<int(std::uint64_t xid, std::string& data)>;
    static void SetMemberFetcher(MemberFetcher fetcher);

    // The three shown columns of one member.
    static std::wstring KindText(const Json::Value& member);
    static std::wstring RoleText(const Json::Value& member);

    CFolderShareListViewDlg();
    ~CFolderShareListViewDlg() override;
    void SetShareRoleInfo(std::shared_ptr<tessary::filesystem::xfile> record) { record_ = std::move(record); }
    // A list fetched already; without one the dialog fetches it off the UI thread.
    void SetMembers(const Json::Value& members);

    CDuiString GetWindowClassName() const override { return L"FolderShareListViewDlg"; }
    CDuiString GetSkinFile() override { return L"foldersharelist.xml"; }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;
    bool IsLoaded() const { return loaded_; }

protected:
    bool OnPreKeyDown(std::uint32_t key, std::uint32_t state) override;

private:
    void Fill(const Json::Value& members);

    std::shared_ptr<tessary::filesystem::xfile> record_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Json::Value members_;
    bool has_members_ = false;
    bool loaded_ = false;
};
