#pragma once
// The server's path tree of one sync root, built from the snapshot pages.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/scan/directory_loader.h"
#include "corvane/scan/snapshot_page_reader.h"
#include "vaultlink/ErrorNo.h"
#include "vaultlink/Info/SnapshotPage.h"

namespace tessary {
namespace filesystem {

// The page loop: page after page, with up to three retries after growing pauses.
class snapshot_fetch {
public:
    static const int kPageMax = 4096;

    // One request: fills text on success. reader, when set, reads the reply during the request.
    typedef std::function<ErrorNo(const remote_api::snapshot_page& page, const std::function<bool()>& cancel,
                                  const std::function<ErrorNo(const std::string&, ErrorNo)>& reader, std::string& text)>
        page_performer;

    snapshot_fetch();

    // 0 when every page was read; else a request's result or the code the page handler set.
    int fetch(TessaryError& error);
    bool is_stopped() const { return stop_check && stop_check(); }

    std::uint64_t root_xid = 0;
    std::uint64_t page_opver = 0;
    std::function<int(const std::string&, TessaryError&)> on_page;
    std::function<bool()> stop_check;
    // Reads a reply during its request (the loader's single-pass reader); may be empty.
    std::function<ErrorNo(const std::string&, ErrorNo)> reply_reader;
    // Tests replace the request and the pause.
    page_performer perform;
    std::function<void(int milliseconds)> sleeper;
    int requests = 0;  // requests made
};

// The request of one page against the service (URL and token from the session).
ErrorNo perform_snapshot_page(const remote_api::snapshot_page& page, const std::function<bool()>& cancel,
                              const std::function<ErrorNo(const std::string&, ErrorNo)>& reader, std::string& text);

class remote_directory_loader : public directory_tree_loader {
public:
    remote_directory_loader(const sync_path& root, snapshot_recorder* recorder, std::uint64_t start_opver);
    ~remote_directory_loader() override;

    // items may hold records of the last tree itself: they are copied before their path changes.
    // Once the records are placed items is emptied (the tree holds them), so that the map and
    // the tree are not both held while the tree is built.
    void load(xfile_map* items, directory_tree_ptr& out, TessaryError& error);
    // One page: the number of items it held, or -1 when it is not JSON (code 14).
    int on_page(const std::string& text, TessaryError& error);
    // Erases from items every xid whose latest listing is a removal.
    void drop_removed();

    xfile_map* items = nullptr;
    // Records of the last state by xid, for a full listing, once they are loaded (may come while
    // the pages are read): a listed item equal to one of them is kept as that record (copied
    // before its path changes), not as a second record.
    const std::atomic<const xfile_map*>* reuse = nullptr;
    // Called once the pages are read, to wait for reuse (may be empty).
    std::function<void()> await_reuse;
    // Called once the records are placed when reuse was there: the loader no longer reads it
    // (may be empty).
    std::function<void()> release_reuse;
    std::vector<xfile_ptr> hidden_items;
    std::vector<xfile_ptr> removed_items;
    std::uint64_t max_opver;
    // Names that cannot become a local path: their items (and what lies below) are left out.
    std::vector<xfile_ptr> refused_names;
    // Tests replace the request and the pause of the page loop.
    snapshot_fetch::page_performer perform;
    std::function<void(int milliseconds)> sleeper;
    int requests = 0;
    int general_reader_pages = 0;  // pages the single-pass reader handed to the general reader

private:
    void apply(const xfile_ptr& record);
    // The last state's record equal to a listed one, or empty.
    static xfile_ptr shared_listing(const xfile_map* last, const xfile_ptr& listed);

    snapshot_page_reader reader_;
    bool staged_ = false;  // reader_ holds the page of the last successful request
    bool applied_before_reuse_ = false;  // an item was listed before the last state was there
    // Latest listing per xid on the pages: op version and whether it is a removal.
    struct listing {
        std::uint64_t opver;
        bool removed;
    };
    std::unordered_map<std::uint64_t, listing> latest_;
};

}  // namespace filesystem
}  // namespace tessary
