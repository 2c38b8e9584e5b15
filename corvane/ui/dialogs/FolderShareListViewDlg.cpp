/*
 * Shows who a folder is shared with, one row per member with name, kind and role. The members come
 * either from SetMembers, called before the window is initialised, or from a task that InitWindow
 * starts to fetch and parse them as JSON; both routes end in Fill. The fetch function is a global
 * shared by all dialogs and guarded by its own mutex, and alive_ ties the task to the dialog's
 * lifetime.
 */
#include "corvane/ui/dialogs/FolderShareListViewDlg.h"

#include <mutex>

#include "corvane/ui/dialogs/DialogTask.h"
#include "platform/skin/controls.h"
#include "platform/skin/paint_manager.h"
#include "platform/text.h"
#include "vaultlink/Info/ShareMemberFetch.h"
#include "vaultlink/UserContext.h"

namespace {

std::mutex g_fetcher_mutex;
CFolderShareListViewDlg::MemberFetcher g_fetcher;

int DefaultFetcher(std::uint64_t xid, std::string& data) {
    ShareMemberFetch fetch;
    const ErrorNo err = fetch.GetDirShareRoleListInfo(xid, CUserContext::GetInstance().getToken());
    // Copied whatever the error code is; InitWindow looks at the data only when the code is 0.
    data = fetch.m_strRoleListInfo;
    return static_cast<int>(err);
}

std::wstring Ui(const wchar_t* id) { return skin::CPaintManagerUI::GetSkinString(id); }

}  // namespace

void CFolderShareListViewDlg::SetMemberFetcher(MemberFetcher fetcher) {
    std::lock_guard<std::mutex> hold(g_fetcher_mutex);
    g_fetcher = std::move(fetcher);
}

std::wstring CFolderShareListViewDlg::KindText(const Json::Value& member) {
    const Json::Value& t = member["xtype"];
    // A missing or non-integer type counts as 0 and so gets the first description.
    const long long kind = t.isIntegral() ? t.asInt64() : 0;
    if (kind == 0) return Ui(L"STR_SHARE_FOLDER_COLUM_DESC_0");
    if (kind == 1) return Ui(L"STR_SHARE_FOLDER_COLUM_DESC_1");
    return Ui(L"STR_SHARE_FOLDER_COLUM_DESC_DEFAULT");
}

std::wstring CFolderShareListViewDlg::RoleText(const Json::Value& member) {
    const Json::Value& r = member["role"];
    // Values that fit unsigned are read directly; a negative integer goes through the signed read
    // and keeps its bits, so -1 becomes a mask of all ones. Anything else counts as 0.
    const std::uint64_t mask = r.isUInt64() ? r.asUInt64() : (r.isIntegral() ? static_cast<std::uint64_t>(r.asInt64()) : 0);
    static const wchar_t* const kNames[] = {L"VYR_FILE_ROLE_HIDE",     L"VYR_FILE_ROLE_VIEWER",
                                            L"VYR_FILE_ROLE_EDITOR",   L"VYR_FILE_ROLE_OPERATOR",
                                            L"VYR_FILE_ROLE_ADMIN",    L"VYR_FILE_ROLE_OWNER"};
    const std::int32_t level = tessary::filesystem::role_level(mask);
    // The range check guards the table index: levels 0 to 5 pick a name, others get the unknown
    // text.
    return level >= 0 && level <= 5 ? Ui(kNames[level]) : Ui(L"VYR_FILE_ROLE_UNKNOWN");
}

CFolderShareListViewDlg::CFolderShareListViewDlg() = default;
// The fetch task holds this flag too, and its closures use the dialog pointer, so it must be
// cleared when the dialog goes away.
CFolderShareListViewDlg::~CFolderShareListViewDlg() { *alive_ = false; }

void CFolderShareListViewDlg::SetMembers(const Json::Value& members) {
    members_ = members;
    // Kept apart from the value so that an empty list still counts as supplied and no fetch is
    // started.
    has_members_ = true;
}

bool CFolderShareListViewDlg::OnPreKeyDown(std::uint32_t key, std::uint32_t state) {
    // Returning here keeps both keys from the base class handling.
    if (key == skin::kVkReturn || key == skin::kVkEscape) return true;
    return CFormUI::OnPreKeyDown(key, state);
}

void CFolderShareListViewDlg::InitWindow() {
    SetWindowText(Ui(L"STR_SHARE_FOLDER_SET_DLG_TITLE"));
    if (record_) {
        if (auto* c = pm_.FindControl(L"TitlefileIcon"))
            c->SetBkImage(Ui(L"ICON_SMALL") + Ui(record_->space_type == 1 ? L"ICON_SHARE_SPACE_FOLDER" : L"ICON_ORDINARY"));
        if (auto* c = pm_.FindControl(L"TitleFileName")) c->SetText(record_->name);
    }
    if (has_members_) {
        Fill(members_);
    } else if (record_) {
        MemberFetcher fetcher;
        {
            std::lock_guard<std::mutex> hold(g_fetcher_mutex);
            // Copied under the lock and called later without it, so replacing the fetcher does not
            // affect a task already started.
            fetcher = g_fetcher ? g_fetcher : DefaultFetcher;
        }
        // Taken by value so the task does not read record_ while it runs.
        const std::uint64_t xid = record_->xid;
        dialog_tasks::Run(L"folder share members", alive_, [this, fetcher, xid] {
            std::string data;
            Json::Value members;
            if (fetcher(xid, data) == 0) {
                Json::CharReaderBuilder builder;
                std::string errors;
                std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
                // A failed parse may leave a partial value, so it is reset to null. Fill then adds
                // no rows, just as after a failed fetch.
                if (!reader->parse(data.data(), data.data() + data.size(), &members, &errors)) members = Json::Value();
            }
            // The work above uses only locals and captured copies; controls are touched only in
            // this returned function.
            return std::function<void()>([this, members] { Fill(members); });
        });
    }
    CenterWindow();
}

void CFolderShareListViewDlg::Fill(const Json::Value& members) {
    // Set before the early returns, so an empty, failed or unusable result also counts as loaded.
    loaded_ = true;
    auto* list = static_cast<skin::CListUI*>(pm_.FindControl(L"folder_share_list"));
    if (!list) return;
    // An object is accepted as well as an array; the loop then walks its values and ignores the
    // keys.
    const bool listed = members.isArray() || members.isObject();
    if (!listed || members.empty()) return;
    list->SetAttribute(L"itemtextcolor", L"#FF6B645E");
    list->SetAttribute(L"itemhottextcolor", L"#FF6B645E");
    list->SetAttribute(L"itembkimage", L"image_new/msg/border_line.png");
    for (const Json::Value& member : members) {
        // Must precede the lookups by key below, which jsoncpp allows only on objects and null.
        if (!member.isObject()) continue;
        auto* row = new skin::CListTextElementUI;
        row->SetFixedHeight(40);
        list->Add(row);
        const Json::Value& name = member["name"];
        row->SetText(0, L"      " + platform::Utf8ToWide(name.isString() ? name.asString() : ""));
        row->SetText(1, KindText(member));
        row->SetText(2, RoleText(member));
    }
}

void CFolderShareListViewDlg::Notify(skin::TNotifyUI& msg) {
    if (msg.sType == L"click" && msg.pSender && msg.pSender->GetName() == L"btnclose") EndModal(2);
}
