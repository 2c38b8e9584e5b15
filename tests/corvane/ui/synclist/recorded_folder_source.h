#pragma once
// A recorded folder service for the selective-sync tree: the personal home 1 holds "a10",
// "a2", "A3" and further folders up to `wide`, each of those `wide` folders; the company
// space has three share roots. A listing can be made to fail once.
#include <map>
#include <mutex>
#include <set>

#include "corvane/ui/synclist/FolderSource.h"

namespace corvane_test {

// A recorded service: the personal home 1 with `wide` folders of `wide` folders each, a
// company space of share roots; ids name their path.
class RecordedSource : public IFolderSource {
public:
    explicit RecordedSource(int wide) : wide_(wide) {}
    std::uint64_t PersonalHome() override { return 1; }
    int ListChildren(std::uint64_t id, bool share, const std::function<bool()>&,
                     std::vector<FolderTreeEntry>& out) override {
        {
            std::lock_guard<std::mutex> lock(lock_);
            ++listings_[id];
            if (fail_once_.erase(id)) return 6;
        }
        std::vector<std::wstring> names;
        if (id == 1) {
            names = {L"a10", L"a2", L"A3"};
            for (int i = 3; i < wide_; ++i) names.push_back(L"f" + std::to_wstring(i));
        } else if (id < 1000000 && !share) {
            for (int i = 0; i < wide_; ++i) names.push_back(L"sub" + std::to_wstring(i));
        }
        int n = 0;
        for (const auto& name : names) {
            FolderTreeEntry e;
            e.name = e.display_name = name;
            e.id = std::to_wstring(id == 1 ? 1000 + n : id * 1000 + 1000000 + n);
            ++n;
            out.push_back(e);
        }
        folder_tree::SortByName(out);
        return 0;
    }
    int ListShareRoots(const std::function<bool()>&, std::vector<FolderTreeEntry>& out) override {
        for (const wchar_t* name : {L"Team2", L"Team10", L"Sales"}) {
            FolderTreeEntry e;
            e.name = e.display_name = name;
            e.is_share = true;
            e.id = std::to_wstring(5000000 + out.size());
            out.push_back(e);
        }
        folder_tree::SortByName(out);
        return 0;
    }
    std::map<std::uint64_t, int> Listings() {
        std::lock_guard<std::mutex> lock(lock_);
        return listings_;
    }
    void FailOnce(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(lock_);
        fail_once_.insert(id);
    }

private:
    int wide_;
    std::mutex lock_;
    std::map<std::uint64_t, int> listings_;
    std::set<std::uint64_t> fail_once_;
};

}  // namespace corvane_test
