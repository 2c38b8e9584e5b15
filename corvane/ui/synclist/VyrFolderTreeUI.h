#pragma once
// The skinned tree of server folders in which the user picks what is synchronised: one row per
// folder (expand arrow, tri-state check box, icon, name), loaded in the background one level
// below what the user has opened, and turned into the excluded-folder list.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "corvane/ui/synclist/FolderSource.h"
#include "corvane/ui/synclist/FolderTreeModel.h"
#include "platform/skin/builder.h"

// One row of the tree.
class CTreeContainerElementUI : public skin::CListContainerElementUI {
public:
    skin::CDuiString GetClass() const override { return L"TreeContainerElementUI"; }
    void DoEvent(skin::TEventUI& event) override;
    skin::CDuiSize EstimateSize(skin::CDuiSize available) override;
};

class CVyrFolderTreeUI : public skin::CListUI, public skin::INotifyUI {
public:
    static const wchar_t kFullCheckImage[];
    static const wchar_t kHalfCheckImage[];

    class CDialogBuilderCallbackEx : public skin::IDialogBuilderCallback {
    public:
        skin::CControlUI* CreateControl(const skin::CDuiString& name) override;
    };

    // The loader: a pool of 3 threads lists folders and hands the lists to the UI thread.
    class CWndInvoker {
    public:
        explicit CWndInvoker(CVyrFolderTreeUI* tree);
        ~CWndInvoker();
        void LoadTopEntries();
        void QueueChildFetches(const std::vector<FolderTreeNode*>& nodes);
        void PrefetchChildren(FolderTreeNode* node);
        void RetryFailed();
        // Sets the cancel flag and ends the pool; nothing loads afterwards.
        void Stop();
        bool IsStopped() const { return cancelled_.load(); }
        CThreadPoolManager& Pool() { return *pool_; }
        std::size_t FailedCount();

    private:
        friend class CVyrFolderTreeUI;
        struct NodeRef {
            FolderTreeNode* node;
            std::wstring id;
            int level;
            bool personal;
            bool company;
        };
        void QueueFetch(const NodeRef& ref);
        void FetchTask(const NodeRef& ref);
        void PostStatus(int status);
        void Post(std::function<void(CVyrFolderTreeUI*)> fn);

        CVyrFolderTreeUI* tree_;
        std::shared_ptr<IFolderSource> source_;
        std::shared_ptr<bool> alive_;
        std::atomic<int> pending_{0};
        std::atomic<bool> cancelled_{false};
        std::mutex failed_lock_;
        std::vector<FolderTreeNode*> failed_;
        std::unique_ptr<CThreadPoolManager> pool_;
    };

    CVyrFolderTreeUI();
    ~CVyrFolderTreeUI() override;
    skin::CDuiString GetClass() const override { return L"VyrFolderTreeUI"; }
    void DoInit() override;
    void DoEvent(skin::TEventUI& event) override;
    // Rows join only through the tree itself.
    bool Add(skin::CControlUI* control) override;
    bool AddAt(skin::CControlUI* control, int index) override;
    bool Remove(skin::CControlUI* control) override;
    bool RemoveAt(int index) override;
    void RemoveAll() override;
    void Notify(skin::TNotifyUI& msg) override;

    // Starts loading once; takes the stored exclusions as the initial state.
    void StartLoad(bool first_run);
    std::vector<FolderTreeNode*> CreateChildNodes(FolderTreeNode* parent, const std::vector<FolderTreeEntry>& entries);
    void SetNodeExpanded(FolderTreeNode* node, bool expand);
    void SetNodeChecked(FolderTreeNode* node, bool checked);
    void SetAllChecked(bool checked);
    // The exclusions the tree stands for now.
    std::vector<ExcludeFolderEntry> CollectExclusions() const;
    // Asks (unless first run or nothing is excluded) and stores the exclusions; false when the
    // user declined or nothing was modified.
    bool ApplyExclusions();
    bool IsModified() const { return modified_; }
    int GetLoadStatus() const { return status_.load(); }
    FolderTreeNode* Root() { return root_.get(); }
    // The node at a path (as the tree builds paths), or null.
    FolderTreeNode* FindNode(const std::wstring& path);
    CWndInvoker& Loader() { return *loader_; }
    // The check box of a node's row shows the half image.
    static bool IsHalfChecked(const FolderTreeNode* node);
    static bool IsBoxChecked(const FolderTreeNode* node);

private:
    bool AddNodeRow(FolderTreeNode* parent, FolderTreeNode* node);
    void SetStatus(int status);
    void SetBox(FolderTreeNode* node, bool selected, bool half);
    void ForEachRowOfSubtree(FolderTreeNode* node, const std::function<void(FolderTreeNode*)>& fn);
    void ResetRoot();

    std::unique_ptr<FolderTreeNode> root_;
    std::vector<ExcludeFolderEntry> initial_;
    bool modified_ = false;
    bool first_run_ = false;
    bool started_ = false;
    std::atomic<int> status_{kTreeNotStarted};
    std::uint64_t personal_home_ = 0;
    FolderTreeNode* company_node_ = nullptr;
    int speed_ = 0, total_steps_ = 0, remaining_steps_ = 0;
    std::string row_xml_;
    CDialogBuilderCallbackEx row_callback_;
    std::unique_ptr<CWndInvoker> loader_;
};
