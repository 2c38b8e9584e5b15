/*
 * Drives remote_directory_loader and snapshot_page_reader without a network. The Loader fixture
 * replaces the request function with a queue of prepared replies and the sleep function with a
 * recorder, so paging, retries and pauses can be checked exactly and at once. Pages are built as
 * JSON text, pass through the loader's own reader and are laid over the items map, from which the
 * tree is made. The last test compares the single-pass reader with the general JSON parser, text
 * by text.
 */
#include <gtest/gtest.h>

#include <deque>

#include "corvane/scan/remote_directory_loader.h"
#include "tests/corvane/scan/scan_test_util.h"
#include "vaultlink/JsonRequest.h"

namespace {

using namespace tessary::filesystem;

// One prepared answer. A result other than Err_None is returned as a failed request and the text
// is ignored. With through_reader false the text is handed back unread with Err_None, so the
// loader itself has to find out that it is not valid.
struct Reply {
    ErrorNo result;
    std::string text;
    bool through_reader = true;
};

// Only files get sha1, xsize and file_version; a folder is an item without them. The name goes
// through the JSON writer, so quotes, control characters and NUL bytes arrive as correct escapes.
// A status of 1 marks the item as removed.
std::string ItemJson(std::uint64_t xid, std::uint64_t pxid, const std::string& name, bool file, std::uint64_t op,
                     int status = 0, std::uint64_t role = 0x11111111) {
    return "{\"xid\":" + std::to_string(xid) + ",\"parent_xid\":" + std::to_string(pxid) + ",\"name\":" +
           JsonHlp::WriteCompact(Json::Value(name)) + ",\"op_version\":" + std::to_string(op) +
           ",\"status\":" + std::to_string(status) + ",\"role\":" + std::to_string(role) +
           (file ? ",\"sha1\":\"da39a3ee5e6b4b0d3255bfef95601890afd80709\",\"xsize\":3,\"file_version\":1" : "") + "}";
}

std::string Page(const std::vector<std::string>& items) {
    std::string text = "{\"code\":0,\"data\":[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i];
    return text + "]}";
}

// A full page of files below folder parent, xids from first.
std::string FullPage(std::uint64_t first, std::uint64_t parent) {
    // The op version equals the xid, so the highest version on the page is first + kPageMax - 1.
    std::vector<std::string> items;
    for (int i = 0; i < snapshot_fetch::kPageMax; ++i)
        items.push_back(ItemJson(first + i, parent, "f" + std::to_string(first + i), true, first + i));
    return Page(items);
}

class Loader : public ::testing::Test {
protected:
    Loader() {
        root.xid = "1";
        root.name = L"Root";
        root.local_path = L"/tmp/box";
        root.space_type = 1;
        root.role = 5;
    }

    // Makes a new loader for each call, but items, pauses and page_indexes belong to the fixture
    // and carry over. A test that loads several times has to clear those it wants to compare
    // afresh.
    directory_tree_ptr Load(std::deque<Reply> replies, TessaryError& e, std::uint64_t start_opver = 0) {
        loader.reset(new remote_directory_loader(root, nullptr, start_opver));
        loader->sleeper = [this](int ms) { pauses.push_back(ms); };
        // The lambda holds its own copy of the replies and is mutable because it takes them off
        // the queue one by one.
        loader->perform = [this, replies](const remote_api::snapshot_page& page, const std::function<bool()>& cancel,
                                          const std::function<ErrorNo(const std::string&, ErrorNo)>& reader,
                                          std::string& text) mutable {
            page_indexes.push_back(page.pageIdx);
            EXPECT_EQ(page.pageMax, 4096);
            EXPECT_EQ(page.xid, 1u);
            EXPECT_EQ(page.opVer, root.opver);
            // A request beyond the prepared replies fails here, so an unexpected extra page shows
            // up as a failed load and an extra entry in page_indexes.
            if (replies.empty()) return Err_DataInvalid;
            Reply r = replies.front();
            replies.pop_front();
            if (cancel()) return Err_UserCancel;
            if (r.result != Err_None) return r.result;
            const ErrorNo read = r.through_reader && reader ? reader(r.text, Err_None) : Err_None;
            // The text is handed over only when reading succeeded; otherwise the caller sees just
            // the error.
            if (read == Err_None) text = r.text;
            return read;
        };
        auto rootRecord = std::make_shared<xfile>();
        rootRecord->xid = 1;
        rootRecord->name = L"Root";
        rootRecord->space_type = 1;
        rootRecord->role = 5;
        // Adds the root record only when the map has none, so a root left from an earlier load in
        // the same test is used again unless the test clears items.
        if (!items.count(1)) items[1] = rootRecord;
        directory_tree_ptr tree;
        loader->load(&items, tree, e);
        return tree;
    }

    sync_path root;
    xfile_map items;
    std::unique_ptr<remote_directory_loader> loader;
    std::vector<int> pauses;
    std::vector<int> page_indexes;
};

TEST_F(Loader, RetriesThreeTimesWithGrowingPauses) {
    // code is the general class of the error and detail keeps the raw result. Connection failures
    // and timeouts map to 80000, while the service's own error 4001 leaves code at 0 and is told
    // apart by detail.
    struct Case {
        ErrorNo failure;
        int code;
        const char* message;
    } cases[] = {{Err_Connect, 80000, "网络连接失败"}, {Err_TimeOut, 80000, "网络连接超时"}, {static_cast<ErrorNo>(4001), 0, "用户空间不足"}};
    for (const Case& c : cases) {
        pauses.clear();
        page_indexes.clear();
        TessaryError e;
        // The fifth reply would succeed. The load must give up after the first request and three
        // retries, so four page indexes are recorded and that reply is never reached.
        EXPECT_FALSE(Load({{c.failure, ""}, {c.failure, ""}, {c.failure, ""}, {c.failure, ""}, {Err_None, Page({})}}, e));
        EXPECT_EQ(pauses, (std::vector<int>{1000, 2000, 3000}));
        EXPECT_EQ(page_indexes.size(), 4u);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.detail, c.failure);
        EXPECT_EQ(ToUtf8(e.message), c.message);
    }
}

TEST_F(Loader, PauseGrowsOverTheWholeFetch) {
    TessaryError e;
    // The retry count belongs to the whole fetch and does not start again on a new page. Page 0
    // uses up the pauses of 1000 and 2000, page 2 fails and waits 3000, and its second failure
    // ends the load although the next reply would succeed. The two full pages cover xids 10 to
    // 4105 and 5000 to 9095, so they do not overlap.
    EXPECT_FALSE(Load({{Err_Connect, ""}, {Err_Connect, ""}, {Err_None, FullPage(10, 1)}, {Err_None, FullPage(5000, 1)},
                       {Err_Connect, ""}, {Err_Connect, ""}, {Err_None, Page({})}},
                      e));
    EXPECT_EQ(pauses, (std::vector<int>{1000, 2000, 3000}));
    EXPECT_EQ(page_indexes, (std::vector<int>{0, 0, 0, 1, 2, 2}));
    EXPECT_EQ(e.detail, Err_Connect);
}

TEST_F(Loader, OneRetrySucceeds) {
    TessaryError e;
    // A plain HTTP status such as 502 is retried like a connection failure.
    auto tree = Load({{static_cast<ErrorNo>(502), ""}, {Err_None, Page({ItemJson(2, 1, "a", true, 3)})}}, e);
    ASSERT_TRUE(tree) << ToUtf8(e.message);
    EXPECT_EQ(pauses, std::vector<int>{1000});
    EXPECT_TRUE(directory_tree::find_node(tree, L"/Root/a"));
}

TEST_F(Loader, CancelEndsAtOnce) {
    TessaryError e;
    auto tree = Load({{Err_UserCancel, ""}}, e);
    EXPECT_FALSE(tree);
    // A cancel is not a failure to retry: no pause may be recorded, and code stays 0 with the
    // cancel result in detail.
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.detail, 8);
    EXPECT_EQ(ToUtf8(e.message), "用户取消");
}

TEST_F(Loader, ExactlyOneFullPageTakesASecondRequest) {
    TessaryError e;
    // A page of exactly 4096 items cannot show whether more follow, so the loader has to ask for
    // page 1 and accept an empty answer as the end. The items carry op versions 10 to 4105, hence
    // the expected maximum.
    auto tree = Load({{Err_None, FullPage(10, 1)}, {Err_None, Page({})}}, e);
    ASSERT_TRUE(tree);
    EXPECT_EQ(page_indexes, (std::vector<int>{0, 1}));
    EXPECT_EQ(directory_tree::find_node(tree, L"/Root")->children.size(), 4096u);
    EXPECT_EQ(loader->max_opver, 10u + 4095u);
}

// When an item is listed both live and removed, the higher op version decides, whatever the order
// on the page. With live 5 and removed 7 the item is gone; with live 7 and removed 5 it stays.
TEST_F(Loader, HigherOpVersionWinsBetweenRemovedAndLive) {
    struct Case {
        std::vector<std::string> listings;  // in page order
        bool present;
    } cases[] = {
        {{ItemJson(2, 1, "a", true, 5), ItemJson(2, 1, "a", true, 7, 1)}, false},
        {{ItemJson(2, 1, "a", true, 7, 1), ItemJson(2, 1, "a", true, 5)}, false},
        {{ItemJson(2, 1, "a", true, 7), ItemJson(2, 1, "a", true, 5, 1)}, true},
        {{ItemJson(2, 1, "a", true, 5, 1), ItemJson(2, 1, "a", true, 7)}, true},
    };
    for (const Case& c : cases) {
        items.clear();
        TessaryError e;
        auto tree = Load({{Err_None, Page(c.listings)}}, e);
        ASSERT_TRUE(tree) << ToUtf8(e.message);
        EXPECT_EQ(static_cast<bool>(directory_tree::find_node(tree, L"/Root/a")), c.present) << Page(c.listings);
        // The removal is counted in removed_items even where the live listing wins.
        EXPECT_EQ(loader->removed_items.size(), 1u);
    }
}

TEST_F(Loader, HiddenFolderLeavesWithItsSubtree) {
    TessaryError e;
    // Role 0 hides the folder. Its child has an ordinary role and names the hidden folder as
    // parent, so the load must leave out the subtree without failing on a missing parent.
    auto tree = Load({{Err_None, Page({ItemJson(2, 1, "secret", false, 3, 0, 0), ItemJson(3, 2, "in", true, 4),
                                       ItemJson(4, 1, "open", true, 5)})}},
                     e);
    ASSERT_TRUE(tree) << ToUtf8(e.message);
    EXPECT_FALSE(directory_tree::find_node(tree, L"/Root/secret"));
    EXPECT_TRUE(directory_tree::find_node(tree, L"/Root/open"));
}

TEST_F(Loader, NamesThatCannotBePathsAreLeftOut) {
    // The explicit length in std::string("a\0b", 3) keeps the NUL byte; built from a plain literal
    // the name would end after "a". The 256-character name is one longer than the longest
    // accepted, which is tried separately below.
    const std::string names[] = {"..", ".", "a/b", "a\\b", std::string("a\0b", 3), std::string(256, 'n'), "tab\there",
                                 "bell\x07", ""};
    for (const std::string& bad : names) {
        items.clear();
        TessaryError e;
        auto tree = Load({{Err_None, Page({ItemJson(2, 1, bad, false, 3), ItemJson(3, 2, "child", true, 4),
                                           ItemJson(4, 1, "fine", true, 5)})}},
                         e);
        ASSERT_TRUE(tree) << ToUtf8(e.message);
        std::size_t count = 0;
        // The count is above zero after each increment, so the callback returns true and the walk
        // visits the whole tree. Two nodes mean that the badly named folder took its child with
        // it.
        directory_tree::walk(tree, [&](const directory_node_ptr&) { return ++count > 0; });
        EXPECT_EQ(count, 2u) << bad;  // the root and "fine"
        EXPECT_TRUE(directory_tree::find_node(tree, L"/Root/fine"));
    }
    items.clear();
    TessaryError e;
    ASSERT_TRUE(Load({{Err_None, Page({ItemJson(2, 1, std::string(255, 'n'), true, 3)})}}, e));
}

TEST_F(Loader, PageThatIsNotJson) {
    TessaryError e;
    // The reader is bypassed here, so the error has to come from the loader looking at the
    // returned text.
    EXPECT_FALSE(Load({{Err_None, "oops", false}}, e));
    EXPECT_EQ(e.code, 14);
    EXPECT_EQ(e.detail, 14);
    EXPECT_EQ(ToUtf8(e.message), "解析服务器返回值出错");
}

TEST_F(Loader, IncrementalPagesLayOverTheLastState) {
    auto last = [](std::uint64_t xid, std::uint64_t pxid, const std::wstring& path, int type) {
        auto r = scan_test::Rec(ToUtf8(path), type);
        r->xid = xid;
        r->pxid = pxid;
        return r;
    };
    // The last state: folder old (2) with x.txt (3) in it, and gone.txt (4) beside it.
    items[2] = last(2, 1, L"/Root/old", 0);
    items[3] = last(3, 2, L"/Root/old/x.txt", 1);
    items[4] = last(4, 1, L"/Root/gone.txt", 1);
    const xfile_ptr last_child = items[3];  // also a node of the last tree
    root.opver = 10;
    TessaryError e;
    // The page lists only changes: item 2 is renamed at version 11 and item 4 removed at version
    // 12. Item 3 is not listed, yet must appear as /Root/new/x.txt, because paths are worked out
    // again from the parent links. The highest version, 12, comes from the removal, so removed
    // items count too.
    auto tree = Load({{Err_None, Page({ItemJson(2, 1, "new", false, 11), ItemJson(4, 1, "gone.txt", true, 12, 1)})}}, e, 10);
    ASSERT_TRUE(tree) << ToUtf8(e.message);
    EXPECT_TRUE(directory_tree::find_node(tree, L"/Root/new/x.txt"));
    EXPECT_FALSE(directory_tree::find_node(tree, L"/Root/old"));
    EXPECT_FALSE(directory_tree::find_node(tree, L"/Root/gone.txt"));
    EXPECT_EQ(loader->max_opver, 12u);
    // The loader has to give the moved child a record of its own. Writing the new path into the
    // shared one would also change the last tree, and the later comparison would miss the move.
    EXPECT_EQ(last_child->path, L"/Root/old/x.txt");
    EXPECT_EQ(directory_tree::find_node(tree, L"/Root/new/x.txt")->record->xid, 3u);
}

TEST_F(Loader, MissingParentAndRootReplacement) {
    TessaryError e;
    // Parent 99 is neither on the page nor in items, so the item has no place in the tree and the
    // whole load fails.
    EXPECT_FALSE(Load({{Err_None, Page({ItemJson(5, 99, "lost", true, 3)})}}, e));
    EXPECT_EQ(e.code, 50001);
    items.clear();
    TessaryError e2;
    // The listing gives the root itself another parent, 7, which is refused with the same code.
    EXPECT_FALSE(Load({{Err_None, Page({ItemJson(1, 7, "Root", false, 3)})}}, e2));
    EXPECT_EQ(e2.code, 50001);
}

// The single-pass reader gives the request's own result and the record reader's records.
TEST(SnapshotPageReader, AcceptsAndRefusesWhatTheGeneralReaderDoes) {
    const std::string deep = std::string(950, '[') + std::string(950, ']');
    // The texts cover what a hand-made reader easily gets wrong: numbers out of range or in the
    // wrong type, repeated keys, data that is an object or a number, text after the end, broken
    // UTF-8 and lone surrogates, and deep nesting.
    const std::string texts[] = {
        R"({"code":0,"data":[{"xid":5,"parent_xid":"4","name":"n\u00e9 \ud83d\ude00","sha1":"AB","xsize":1.5e3,"op_version":-2,"file_version":"-7","status":true,"locked":true,"role":273,"mtime":1e30,"extra":{"a":[1,2]}}]})",
        R"({"code":0,"data":[{"xid":18446744073709551615,"parent_xid":18446744073709551616,"status":4294967297,"locked":null,"role":"17","name":5,"sha1":null}]})",
        R"({"data":[1,"x",null,[1,{"xid":3}],{"xid":2,"xid":3,"name":"a","name":{"x":1}}],"code":0})",
        R"({"code":0,"data":{"a":{"xid":1}}})",
        R"({"code":0,"data":[{"xid":1}],"data":[{"xid":2},{"xid":3}]})",
        R"({"code":0,"data":[{"xid":1}],"data":7})",
        R"({"code":0,"data":[{"xid":1}]} trailing)",
        R"({"code":0,"data":[{"xid":1},]})",
        R"({"code":0,"data":[{"xid":1}] /* c */})",
        R"([{"code":0}])",
        R"(7)",
        R"("text")",
        R"()",
        R"({"code":0.0,"data":[]})",
        R"({"code":2001.5,"data":[]})",
        R"({"code":"0","data":[]})",
        R"({"code":true,"data":[]})",
        R"({"code":4294967296,"data":[]})",
        R"({"code":-4,"code":4058,"data":[]})",
        R"({"data":[{"xid":1}]})",
        R"({"code":null,"data":[]})",
        "{\"code\":0,\"data\":[{\"name\":\"bad\xff\xfe\"}]}",
        R"({"code":0,"data":[{"name":"\udc00"}]})",
        R"({"code":0,"data":[{"name":"\ud800"}]})",
        R"({"code":0,"data":[{"xid":01}]})",
        R"({"code":0,"data":[{"xid":NaN}]})",
        "{\"code\":0,\"data\":[{\"name\":\"tab\there\"}]}",
        "{\"code\":0,\"data\":" + deep + "}",
        "{\"code\":0,\"data\":[" + std::string(1100, '[') + std::string(1100, ']') + "]}",
    };
    // Each text is read both after a good transfer and after a failed one, because the transfer
    // result also goes into the expected code.
    for (ErrorNo transfer : {Err_None, Err_Connect}) {
        for (int space : {0, 1}) {
            for (const std::string& text : texts) {
                SCOPED_TRACE(text.substr(0, 120));
                snapshot_page_reader reader(space);
                const ErrorNo got = reader.read(text, transfer);
                std::vector<xfile_ptr> records = reader.take_items();
                Json::Value parsed;
                ErrorNo expected;
                std::vector<std::string> expected_records;
                // The expected result is computed with the general parser rather than written
                // down, so a change in its rules changes what the single-pass reader must do.
                if (!JsonHlp::ParseStrict(text, parsed)) {
                    expected = Err_JsonInvalid;
                } else {
                    expected = CJsonRequest::EnvelopeCode(parsed, transfer);
                    // isObject has to come first, because looking up a key in an array or number
                    // is an error in JsonCpp. Records are expected only when data is an array, and
                    // then one for each element, even those that are not objects.
                    if (parsed.isObject() && parsed["data"].isArray()) {
                        for (const Json::Value& item : parsed["data"]) {
                            xfile r;
                            r.space_type = space;
                            xfile::from_server_json(r, item);
                            expected_records.push_back(r.to_json_string());
                        }
                    }
                }
                EXPECT_EQ(got, expected);
                // After invalid JSON only the error code is compared; records read before the
                // fault are not.
                if (expected == Err_JsonInvalid) continue;
                std::vector<std::string> got_records;
                for (const xfile_ptr& r : records) got_records.push_back(r->to_json_string());
                EXPECT_EQ(got_records, expected_records);
            }
        }
    }
}

}  // namespace
