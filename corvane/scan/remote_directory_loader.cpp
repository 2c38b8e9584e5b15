/*
 * Loads the server's state of one root page by page and turns it into a path tree. Each reply is
 * parsed while the request runs, and its records are then merged into a map by xid in which the
 * highest op version wins. After the last page, removed items are dropped, unchanged ones are
 * exchanged for the records of the last state where that is available, and the rest get their
 * paths. Hidden items take part until the tree is built and are then taken out of it.
 */
#include "corvane/scan/remote_directory_loader.h"

#include <malloc.h>

#include <chrono>
#include <thread>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/NetTaskBase.h"
#include "corvane/scan/server_name.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/server_api.h"

namespace tessary {
namespace filesystem {

namespace {

// Milliseconds. Failures wait 1000, 2000 and 3000, and the fourth reaches 4000, passes the limit
// and ends the fetch. A good page does not reset the pause, so the whole fetch shares these three
// retries.
const int kPauseStep = 1000;
const int kPauseLimit = 3000;

void real_sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Everything a listing gives of an item is the same (the path is placed later).
bool same_listing(const xfile& a, const xfile& b) {
    return a.xid == b.xid && a.pxid == b.pxid && a.type == b.type && a.size == b.size && a.mtime == b.mtime &&
           a.version == b.version && a.opver == b.opver && a.status == b.status && a.role == b.role &&
           a.space_type == b.space_type && a.locked == b.locked && a.sha1 == b.sha1 && a.name == b.name;
}

// The xid tree and the page records of a load leave free pages all over the heap; they go back
// to the system instead of staying resident until the next pass.
void release_free_heap() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace

ErrorNo perform_snapshot_page(const remote_api::snapshot_page& page, const std::function<bool()>& cancel,
                              const std::function<ErrorNo(const std::string&, ErrorNo)>& reader, std::string& text) {
    remote_api::snapshot_page_request request(page);
    request.set_cancle_checker(cancel);
    if (reader) request.set_reply_reader(reader);
    const ErrorNo result = request.perform();
    // On failure text stays as the caller passed it.
    if (result == Err_None) text = request.result();
    return result;
}

snapshot_fetch::snapshot_fetch() : perform(perform_snapshot_page), sleeper(real_sleep) {}

// Returns 0 when the last page is in, otherwise the transfer's code or the one on_page put into
// error. An on_page that answers a negative count must set a non-zero code, or the failure would
// read as success.
int snapshot_fetch::fetch(TessaryError& error) {
    remote_api::snapshot_page page;
    page.xid = root_xid;
    page.opVer = page_opver;
    page.pageMax = kPageMax;
    page.pageIdx = 0;
    page.set_token(CUserContext::GetInstance().getToken());
    char url[1024] = {0};
    server_api::make_url(url, sizeof(url), GLobalData::GetInstance().GetApiHost().c_str(), server_api::snapshot_page_list,
                         GLobalData::GetInstance().IsUseHttps());
    page.set_url(url);
    int pause = 0;
    const std::function<bool()> cancel = [this] { return is_stopped(); };
    for (;;) {
        std::string text;
        ++requests;
        const ErrorNo result = perform(page, cancel, reply_reader, text);
        if (result != Err_None) {
            if (result == Err_UserCancel) return result;
            pause += kPauseStep;
            if (pause > kPauseLimit) return result;
            sleeper(pause);
            // The page index has not moved, so the same page is asked for again.
            continue;
        }
        const int count = on_page(text, error);
        if (count < 0) return error.code;
        ++page.pageIdx;
        // A page that is not full is the last one. If the items exactly fill their pages, one more
        // request brings an empty page, whose count of 0 ends the loop.
        if (count < kPageMax) return 0;
    }
}

remote_directory_loader::remote_directory_loader(const sync_path& root, snapshot_recorder* rec, std::uint64_t start_opver)
    : directory_tree_loader(root, rec),
      max_opver(start_opver),
      perform(perform_snapshot_page),
      sleeper(real_sleep),
      reader_(root.space_type) {}

remote_directory_loader::~remote_directory_loader() = default;

void remote_directory_loader::apply(const xfile_ptr& listed) {
    // Raised even by a listing that loses the comparison below.
    if (listed->opver > max_opver) max_opver = listed->opver;
    const bool removed = listed->status != 0;
    if (removed) removed_items.push_back(listed);
    // Of the listings of one xid the one with the higher op version counts, whatever the order.
    auto seen = latest_.find(listed->xid);
    // A removal at op version 8 followed by a listing at 5 stays a removal. At equal versions the
    // later listing replaces the earlier one.
    if (seen != latest_.end() && seen->second.opver > listed->opver) return;
    latest_[listed->xid] = listing{listed->opver, removed};
    // An older entry for this xid may still be in items; drop_removed erases it after the last
    // page.
    if (removed) return;
    if (listed->role == 0) hidden_items.push_back(listed);
    if (!is_safe_server_name(listed->name)) refused_names.push_back(listed);
    // Acquire order, so that a map published with release order is seen with its contents. A null
    // pointer means the last state is not there yet, and load catches up on such items later.
    const xfile_map* last = reuse ? reuse->load(std::memory_order_acquire) : nullptr;
    if (reuse && !last) applied_before_reuse_ = true;
    const xfile_ptr shared = shared_listing(last, listed);
    (*items)[listed->xid] = shared ? shared : listed;
}

xfile_ptr remote_directory_loader::shared_listing(const xfile_map* last, const xfile_ptr& listed) {
    // The hidden and refused lists find their records by identity: those stay apart.
    if (!last || listed->role == 0 || !is_safe_server_name(listed->name)) return xfile_ptr();
    auto found = last->find(listed->xid);
    // Sharing needs an equal listing, so that a changed item keeps its new record and the
    // difference stays visible.
    return found != last->end() && same_listing(*found->second, *listed) ? found->second : xfile_ptr();
}

int remote_directory_loader::on_page(const std::string& text, TessaryError& error) {
    if (recorder) recorder->write_page_result(text);
    // staged_ says that the reply reader has already parsed this text during the transfer. A
    // perform that does not call the reader leaves it false, and the text is parsed here.
    if (!staged_) {
        reader_.read(text, Err_None);
        if (!reader_.is_json()) {
            error.code = Err_DataInvalid;
            return -1;
        }
    }
    // Cleared for the next page, which must not pass as parsed on the strength of this one.
    staged_ = false;
    const std::vector<xfile_ptr> page = reader_.take_items();
    for (const xfile_ptr& record : page) apply(record);
    return static_cast<int>(page.size());
}

void remote_directory_loader::drop_removed() {
    // Goes by the winning listing of each xid, so an item removed and then listed again at a
    // higher op version stays.
    for (const auto& entry : latest_)
        if (entry.second.removed) items->erase(entry.first);
}

void remote_directory_loader::load(xfile_map* map, directory_tree_ptr& out, TessaryError& error) {
    out.reset();
    items = map;
    // The records given with the map belong to the caller's trees as well.
    std::vector<const xfile*> borrowed;
    borrowed.reserve(items->size());
    for (const auto& entry : *items) borrowed.push_back(entry.second.get());
    // Sorted by address for lookup, and sorted again below once the last state's records have
    // joined.
    std::sort(borrowed.begin(), borrowed.end());
    snapshot_fetch fetch;
    fetch.root_xid = parse_xid_text(sync_root.xid);
    fetch.page_opver = sync_root.opver;
    fetch.on_page = [this](const std::string& text, TessaryError& e) { return on_page(text, e); };
    fetch.stop_check = [this] { return is_stopped(); };
    fetch.reply_reader = [this](const std::string& text, ErrorNo transfer) {
        const ErrorNo result = reader_.read(text, transfer);
        if (reader_.used_fallback()) ++general_reader_pages;
        // A failed attempt leaves this false, so its contents are not taken for a page.
        staged_ = result == Err_None;
        return result;
    };
    fetch.perform = perform;
    fetch.sleeper = sleeper;
    const int result = fetch.fetch(error);
    requests = fetch.requests;
    if (result != 0) {
        // Three kinds of connection failure share one code; the detail keeps the exact one.
        if (result == Err_Connect || result == Err_ResolveHost || result == Err_TimeOut) error.code = kTessaryNetwork;
        error.detail = result;
        error.message = CNetTaskBase::GetErrorDesc(result);
        return;
    }
    // The recorder gets the map before removed items are erased from it.
    if (recorder) {
        recorder->write_server_snapshot(*items);
        recorder->write_server_snapshot_for_del(removed_items);
    }
    // Needs latest_, so it must come before the line that empties it.
    drop_removed();
    std::unordered_map<std::uint64_t, listing>().swap(latest_);  // one entry per item: gone before the trees grow
    // The pointer is read after this call, as the last state may arrive during it.
    if (await_reuse) await_reuse();
    const xfile_map* last = reuse ? reuse->load(std::memory_order_acquire) : nullptr;
    if (last) {
        // Items read before the last state was there.
        if (applied_before_reuse_)
            for (auto& entry : *items)
                if (xfile_ptr shared = shared_listing(last, entry.second)) entry.second = std::move(shared);
        // Items may now hold records of the last state, so these count as borrowed too: their
        // paths belong to another tree and must not be changed in place.
        for (const auto& entry : *last) borrowed.push_back(entry.second.get());
        std::sort(borrowed.begin(), borrowed.end());
    }
    // Paths and the breadth-first order come without an xid tree, which would cost more than
    // the path tree built from them.
    std::vector<xfile_ptr> order;
    std::vector<xfile_ptr> left_out;
    const bool placed = place_server_records(*items, &borrowed, refused_names, left_out, order, error);
    // These bare pointers do not keep their records alive, so they go before the last state is
    // released. The release comes ahead of the check on placed and thus happens on failure as
    // well.
    std::vector<const xfile*>().swap(borrowed);
    if (last && release_reuse) release_reuse();
    if (!placed) return;
    // The hidden records still live in items, found before the map goes.
    std::vector<xfile_ptr> hidden;
    for (const xfile_ptr& r : hidden_items) {
        auto live = items->find(r->xid);
        // Compared by identity to pass over outdated listings. If xid 5 came with role 0 at op
        // version 3 and role 2 at 4, the map holds the second record and the item is not hidden.
        if (live != items->end() && live->second == r) hidden.push_back(r);
    }
    // Empties the caller's map; order and hidden keep the records that are still needed.
    xfile_map().swap(*items);
    if (!left_out.empty()) {
        std::string text;
        for (const xfile_ptr& r : left_out)
            text += "\n  xid " + std::to_string(r->xid) + " 名称 \"" + ToUtf8(r->name) + "\" 位置 " + ToUtf8(r->path);
        LogTools::WriteLogA("服务器名称不能作为本地路径,已跳过:%s", LogTools::LogInput(text).c_str());
    }
    directory_tree_ptr tree = build_path_tree(order, error);
    std::vector<xfile_ptr>().swap(order);
    if (!tree) return;
    for (const xfile_ptr& r : hidden) directory_tree::remove_node(tree, *r);
    // Set last, so a failure on the way leaves out empty.
    out = tree;
    release_free_heap();
}

}  // namespace filesystem
}  // namespace tessary
