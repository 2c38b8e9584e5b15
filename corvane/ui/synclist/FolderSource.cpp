/*
 * Fetches folders for the selective-sync tree from the service and turns two kinds of reply into
 * the same entry type. Sub-folders come from one directory fetch, share roots from a loop of paged
 * JSON requests. Both append to the caller's vector and sort all of it by name once the fetch has
 * succeeded. A global behind a mutex holds an installed replacement source; without one, callers
 * get the service.
 */
#include "corvane/ui/synclist/FolderSource.h"

#include <mutex>

#include "vaultlink/JsonRequest.h"
#include "common/xfile.h"
#include "platform/text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/DirListFetch.h"
#include "vaultlink/Info/SnapshotPage.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/server_api.h"

namespace {

// Also the end test in ListShareRoots: a shorter page counts as the last, so the service must be
// able to return this many items at once.
constexpr int kSharePageMax = 50;

class ServiceFolderSource : public IFolderSource {
public:
    std::uint64_t PersonalHome() override { return CUserContext::GetInstance().getUserInfo().cage_home; }

    // `out` is not cleared: entries already in it stay and are sorted in with the new ones. On an
    // error it is left untouched.
    int ListChildren(std::uint64_t id, bool share_space, const std::function<bool()>& cancelled,
                     std::vector<FolderTreeEntry>& out) override {
        DirListFetch fetch;
        fetch.setCancelHandle(cancelled);
        const ErrorNo result = fetch.GetDirList(id, share_space);
        if (result != Err_None) return result;
        for (const DIR_ITEM& item : fetch.GetResult()) {
            FolderTreeEntry e;
            e.mtime = std::to_wstring(item.mtime);
            e.op_version = item.op_version;
            e.name = platform::Utf8ToWide(item.name);
            e.display_name = e.name;
            e.parent_id = std::to_wstring(item.parent_xid);
            e.ctime = std::to_wstring(item.ctime);
            e.is_share = item.is_share == 1;
            e.file_version = item.file_version;
            e.id = std::to_wstring(item.xid);
            e.size = item.size;
            out.push_back(std::move(e));
        }
        folder_tree::SortByName(out);
        return Err_None;
    }

    // An error or a cancel on a later page returns with the earlier pages' entries already in
    // `out`, unsorted; only Err_None means a complete list.
    int ListShareRoots(const std::function<bool()>& cancelled, std::vector<FolderTreeEntry>& out) override {
        remote_api::share_root_page page;
        page.xid = CUserContext::GetInstance().getUserInfo().share_home;
        page.sortBy = 1;
        page.order = 1;
        page.pageMax = kSharePageMax;
        page.cancle_checker = cancelled;
        char url[1024] = {0};
        server_api::make_url(url, sizeof(url), GLobalData::GetInstance().GetApiHost().c_str(),
                             server_api::info_xfile_share_root_list_api, GLobalData::GetInstance().IsUseHttps());
        page.set_url(url);
        // Every page: a company space with more roots than one page holds shows them all.
        for (page.pageIdx = 0;; ++page.pageIdx) {
            if (cancelled && cancelled()) return Err_UserCancel;
            remote_api::share_root_page_request request(page);
            ErrorNo result = request.perform();
            Json::Value reply;
            if (result == Err_None && !JsonHlp::ParseStrict(request.result(), reply)) result = Err_DataInvalid;
            if (result != Err_None) return result;
            // A reply that is not an object, or whose "data" is not an array, counts as an empty
            // page and ends the loop with success.
            const Json::Value& data = reply.isObject() ? reply["data"] : Json::Value::nullSingleton();
            const Json::ArrayIndex count = data.isArray() ? data.size() : 0;
            for (Json::ArrayIndex i = 0; i < count; ++i) {
                tessary::filesystem::xfile item;
                item.space_type = 1;
                tessary::filesystem::xfile::from_server_json(item, data[i]);
                // Skipped items still count towards the page size: 50 items with 3 skipped add 47
                // entries, and the next page is still fetched.
                if (item.status != 0) continue;
                FolderTreeEntry e;
                e.mtime = std::to_wstring(item.mtime);
                e.op_version = static_cast<std::int64_t>(item.opver);
                e.name = item.name;
                e.display_name = item.name;
                e.parent_id = std::to_wstring(item.pxid);
                e.is_share = true;
                e.file_version = item.version;
                e.id = std::to_wstring(item.xid);
                e.size = item.size;
                out.push_back(std::move(e));
            }
            // 120 roots come as pages of 50, 50 and 20, and the third ends the loop. Exactly 100
            // need a third request, which returns none.
            if (count < static_cast<Json::ArrayIndex>(kSharePageMax)) break;
        }
        folder_tree::SortByName(out);
        return Err_None;
    }
};

std::mutex g_source_lock;
std::shared_ptr<IFolderSource> g_source;

}  // namespace

std::shared_ptr<IFolderSource> MakeServiceFolderSource() { return std::make_shared<ServiceFolderSource>(); }

// Trees that already hold the old source keep it through their shared pointer. If this was the
// last reference, the old source is destroyed under the lock, so its destructor must not call back
// into these two functions.
void SetFolderSource(std::shared_ptr<IFolderSource> source) {
    std::lock_guard<std::mutex> lock(g_source_lock);
    g_source = std::move(source);
}

// The fallback is not stored, so each call without an installed source makes a new object.
std::shared_ptr<IFolderSource> CurrentFolderSource() {
    std::lock_guard<std::mutex> lock(g_source_lock);
    return g_source ? g_source : MakeServiceFolderSource();
}
