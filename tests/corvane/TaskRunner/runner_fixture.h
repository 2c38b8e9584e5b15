#pragma once
// The runners against the stand-in service over a real account database: one sync root per
// case (personal, or shared with a chosen role for alice), its record in the cached tree, and
// helpers for server files with their last-synchronised rows.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>

#include "common/StrHelper.h"
#include "corvane/DirectoryMonitor/ChangeFilterManager.h"
#include "corvane/DirectoryMonitor/ExcludeFoldersManager.h"
#include "corvane/TaskRunner/Runners/SyncTaskRunners.h"
#include "tests/corvane/TaskRunner/runner_doubles.h"
#include "tests/support/stand_in_hosts.h"
#include "tests/support/tree_service.h"
#include "tests/user_db/account_db_support.h"
#include "vaultlink/ClientContext.h"
#include "vaultlink/FileHelper.h"

namespace runner_test {

inline std::string GetFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void PutFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class RunnersTest : public account_db_test::HeldDbTest {
protected:
    using TreeService = corvane_test::TreeService;

    static void SetUpTestSuite() { tree = new TreeService(); }
    static void TearDownTestSuite() {
        delete tree;
        tree = nullptr;
    }

    // shared: the root is a folder of the shared space (bob owns what the cases make there).
    explicit RunnersTest(bool shared = false) : shared_(shared) {}

    void SetUp() override {
        HeldDbTest::SetUp();
        GLobalData::GetInstance().SetApiAddress(tree->service().api_host());
        corvane_test::UseBlockHosts(tree->service(), false);
        base_ = boost::filesystem::path(work_.sub("sync")).generic_string() + "/";
        boost::filesystem::create_directories(base_ + ".corvo");
        ClientContext::GetInstance().set_sync_dir_cache(Utf8ToUnicode(base_ + ".corvo"));
        CTaskRunnerContext::SetSyncDirectory(Utf8ToUnicode(base_));
        name_ = corvane_test::Unique("R");
        box_ = base_ + (shared_ ? "public_box/" : "private_box/");
        root_xid_ = tree->MakeXid("/" + name_, true, shared_);
        key_ = std::to_string(root_xid_);
        boost::filesystem::create_directories(box_ + name_);
        sync_path root = account_db_test::Root(key_, Utf8ToUnicode(box_), Utf8ToUnicode(name_));
        root.space_type = shared_ ? 1 : 0;
        TessaryError err;
        ASSERT_TRUE(add_sync_path(root, err));
        // The process-wide change filter and excluded folders, no pauses.
        CRunnerSeams seams;
        seams.changeFilter = ChangeFilterManager::GetInstance();
        seams.excludedFolders = ExcludeFoldersManager::GetInstance();
        seams.sleeper = [](std::uint32_t) {};
        context_ = std::make_shared<CTaskRunnerContext>(seams);
        context_->InitDB(db().get());
        context_->SetCacheTree(key_, std::make_shared<tessary::filesystem::directory_tree>());
        ASSERT_TRUE(context_->AddCacheItem(key_, Record(L"/" + Utf8ToUnicode(name_), root_xid_, 0)));
    }
    void TearDown() override {
        tree->ClearFaults();
        context_->Reset();
        HeldDbTest::TearDown();
    }

    tessary::filesystem::xfile_ptr Record(const std::wstring& path, std::uint64_t xid, int type) {
        auto r = std::make_shared<tessary::filesystem::xfile>();
        r->path = path;
        r->name = path.substr(path.find_last_of(L'/') + 1);
        r->xid = xid;
        r->type = type;
        r->role = 5;
        r->space_type = shared_ ? 1 : 0;
        return r;
    }
    std::wstring Item(const std::string& rel) { return Utf8ToUnicode("/" + name_ + rel); }
    std::string Local(const std::string& rel) { return box_ + name_ + rel; }
    tessary::filesystem::xfile_ptr Row(const std::string& rel) {
        CItemLocator at{key_, Item(rel), 0};
        return context_->QueryDBItem(&at);
    }
    std::uint64_t Cached(const std::string& rel) { return context_->GetCacheItemXid(key_, Item(rel)); }
    SyncTaskRunnerPtr Runner(const CTaskDataPtr& task) {
        task->space_type = shared_ ? 1 : 0;
        task->role = role_;
        auto runner = CreateSyncTaskRunner(task, context_);
        EXPECT_TRUE(runner);
        return runner;
    }
    // Every request of an API route fails until the case ends: with a service code, or with an
    // HTTP status and a plain-text body (a broken connection on the way) when http_status is set.
    void FailRoute(const std::string& route, int code, int http_status = 0) {
        Json::Value body;
        body["path"] = route;
        if (http_status != 0) {
            body["status"] = http_status;
            body["body"] = "service unavailable";
            body["content_type"] = "text/plain";
        } else {
            body["code"] = code;
        }
        body["times"] = -1;
        tree->Admin("/faults", body);
    }
    // true when FindServerItemByName finds a server file by its name.
    bool FileLookupsWork() {
        const std::string rel = corvane_test::Unique("/probe") + ".txt";
        const std::uint64_t xid = ServerItem(rel, false, "probe", shared_ ? "bob" : "alice")["xid"].asUInt64();
        CFindItem::ItemInfo_st info;
        return FindServerItemByName(rel.substr(1), 0, info, root_xid_, shared_) && info.xid == xid;
    }
    // Creates a server item under the root (as who) and returns its record.
    Json::Value ServerItem(const std::string& rel, bool folder, const std::string& content = std::string(),
                           const std::string& who = "alice") {
        Json::Value body;
        body["as"] = who;
        body["path"] = "/" + name_ + rel;
        body["space"] = shared_ ? "shared" : "personal";
        body["type"] = folder ? "folder" : "file";
        if (!folder) body["content"] = content;
        return tree->Admin("/items/create", body);
    }
    // Writes the item's last-synchronised row into the table and the cached tree.
    void RecordSynced(const std::string& rel, const Json::Value& item, bool folder) {
        auto row = Record(Item(rel), item["xid"].asUInt64(), folder ? 0 : 1);
        row->pxid = item["parent_xid"].asUInt64();
        row->opver = item["op_version"].asUInt64();
        if (!folder) {
            row->size = item["xsize"].asUInt64();
            row->sha1 = item["sha1"].asString();
            row->version = item["file_version"].asInt64();
            std::int64_t mtime = 0;
            FileHelper::getFileLastMTime(Utf8ToUnicode(Local(rel)), mtime);
            row->mtime = static_cast<std::uint64_t>(mtime);
        }
        context_->AddDBItem(key_, row);
        context_->AddCacheItem(key_, row);
    }
    // A server file under the root with the same content locally and its row recorded.
    Json::Value SyncedFile(const std::string& rel, const std::string& content, const std::string& who = "alice") {
        Json::Value item = ServerItem(rel, false, content, who);
        PutFile(Local(rel), content);
        item = tree->Item(item["xid"].asUInt64());
        RecordSynced(rel, item, false);
        return item;
    }
    Json::Value SyncedFolder(const std::string& rel, const std::string& who = "alice") {
        Json::Value item = ServerItem(rel, true, std::string(), who);
        boost::filesystem::create_directories(Local(rel));
        item = tree->Item(item["xid"].asUInt64());
        RecordSynced(rel, item, true);
        return item;
    }

    static inline TreeService* tree = nullptr;
    bool shared_ = false;
    std::int32_t role_ = 5;
    corvane_test::TempDir work_;
    std::string base_;
    std::string box_;
    std::string name_;
    std::uint64_t root_xid_ = 0;
    std::string key_;
    std::shared_ptr<CTaskRunnerContext> context_;
};

}  // namespace runner_test
