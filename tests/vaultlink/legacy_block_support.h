#pragma once
// Shared set-up of the older block engine's tests: one stand-in service per suite, alice's token
// and personal home, the block URLs, and small helpers around the engine's classes.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/StrHelper.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/stand_in_hosts.h"
#include "tests/support/wide_text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/XFileDownloader.h"
#include "vaultlink/XFileUploader.h"

namespace legacy_test {

using corvane_test::JsonIntMember;
using corvane_test::JsonQuote;
using corvane_test::StandInService;
using corvane_test::TempDir;

constexpr std::size_t kBlock = 4194304;

using corvane_test::W;

// Bytes that differ from block to block (so that no two blocks share a digest).
inline std::string Pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

// Number of "seq" entries in a JSON array text of recorded requests.
inline int CountRequests(const std::string& json) {
    int n = 0;
    for (std::size_t at = json.find("\"seq\""); at != std::string::npos; at = json.find("\"seq\"", at + 1)) ++n;
    return n;
}

class LegacyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new StandInService();
        token_ = service_->Login("alice", "alice-pw");
        home_ = static_cast<std::uint64_t>(JsonIntMember(service_->UserRecord("alice"), "cage_home"));
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        corvane_test::UseApiHost(*service_);
        GLobalData::GetInstance().SetCacheDir(W(dir_.sub("blockcache/")));
        CUserContext::GetInstance().SetTokenTokenExpireCallBack(nullptr);
        service_->ClearRequests();
    }

    static std::string UploadUrl() { return service_->base_url() + "/api/xfile/file/block/upload"; }
    static std::string DownloadUrl() { return service_->base_url() + "/api/xfile/file/block/download"; }
    static int Requests(const std::string& route) { return CountRequests(service_->Requests(route)); }
    static std::string Content(std::uint64_t xid) {
        return service_->Get("/_admin/items/" + std::to_string(xid) + "/content").body;
    }

    std::shared_ptr<CUploadData> Record(const std::string& local, const std::string& name,
                                        std::uint64_t parent = 0) {
        auto data = std::make_shared<CUploadData>(W(local), W(dir_.sub("upcache/")));
        data->m_parentId = parent ? parent : home_;
        data->set_token(token_);
        data->set_fileName(W(name));
        return data;
    }

    // Uploads bytes as a new file named name; returns the engine's result, the record filled.
    ErrorNo Upload(const std::string& name, const std::string& bytes, std::shared_ptr<CUploadData>& data) {
        const std::string local = dir_.sub("src/" + name);
        corvane_test::WriteFile(local, bytes);
        data = Record(local, name);
        XFileUploader uploader(data);
        uploader.SetUploadUrl(service_->api_host(), UploadUrl());
        return uploader.Start(true);
    }

    void Prepare(XFileDownloader& d, std::uint64_t xid, std::uint64_t size, const std::string& name,
                 std::uint64_t version = 0) {
        d.m_fileId = xid;
        d.m_fileVersion = version;
        d.m_fileSize = size;
        d.SetFileName(W(name));
        d.SetToken(token_);
        d.SetBlockUrl(DownloadUrl());
    }

    static StandInService* service_;
    static std::string token_;
    static std::uint64_t home_;
    TempDir dir_{"legacy"};
};

inline StandInService* LegacyTest::service_ = nullptr;
inline std::string LegacyTest::token_;
inline std::uint64_t LegacyTest::home_ = 0;

}  // namespace legacy_test
