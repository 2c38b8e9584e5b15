// Every remote call of the library against a service that answers every route with seeded
// broken replies: no crash, no call past its time-out, and no success without the members the
// call exists for.
//
// VAULTLINK_FUZZ_SEED: first seed (default: from the clock); VAULTLINK_FUZZ_ITERATIONS: number
// of calls (default: as many as fit VAULTLINK_FUZZ_SECONDS, 40 by default). A failure prints
// the command that replays its seed.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StrHelper.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "tests/support/sha1_hex.h"
#include "tests/support/temp_dir.h"
#include "tests/vaultlink/route_server.h"
#include "tests/vaultlink/user_context_access.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/Info/BatchMoveNetDiskItem.h"
#include "vaultlink/Info/CreateFolderItem.h"
#include "vaultlink/Info/DeleteNetDiskItem.h"
#include "vaultlink/Info/DirListFetch.h"
#include "vaultlink/Info/FileHistoryInfoFetch.h"
#include "vaultlink/Info/FileInfoFetch.h"
#include "vaultlink/Info/FileLock.h"
#include "vaultlink/Info/FindItem.h"
#include "vaultlink/Info/MoveNetDiskItem.h"
#include "vaultlink/Info/PublishFileLink.h"
#include "vaultlink/Info/ReNameNetDiskItem.h"
#include "vaultlink/Info/SearchFile.h"
#include "vaultlink/Info/ShareMemberFetch.h"
#include "vaultlink/Info/SnapshotPage.h"
#include "vaultlink/Info/UserInfoFetch.h"
#include "vaultlink/PlatformFetch.h"
#include "vaultlink/ServerInfoFetch.h"
#include "vaultlink/TransferKeyFetch.h"
#include "vaultlink/UserContext.h"
#include "vaultlink/XFileDownloader.h"
#include "vaultlink/XFileUploader.h"
#include "vaultlink/ZQ_UPDOWN/DownloadAPI.h"
#include "vaultlink/ZQ_UPDOWN/UploadAPI.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileDownload.h"
#include "vaultlink/ZQ_UPDOWN/ZQFileUpload.h"

namespace {

using route_test::Reply;
using route_test::Request;
using route_test::RouteServer;
// Runs the library's remote calls against a server whose replies are random and mostly broken, one
// seed per call. The test at the end seeds two generators, picks an entry of Calls() and runs it;
// meanwhile the server's handler builds answers with BrokenReply(), which wraps random data in an
// envelope, damages some of it and adds status, headers and timing. Calls check their own
// promises, mostly after a success, and the loop stops at the first failure. Random choices must
// come from these two generators, or a printed seed would not replay its failure.
typedef std::mt19937_64 Rng;

const char kToken[] = "tok-fuzz";
// Long texts in replies. Failed replies reach the library's log, which every test program
// shares: longer ones would only roll that log over under the other tests' feet.
constexpr std::size_t kLongText = 16 * 1024;
// Every call ends well within this (the library's time-outs are 30 s, replies stall < 0.3 s).
constexpr auto kCallLimit = std::chrono::seconds(30);

std::wstring W(const std::string& s) { return Utf8ToUnicode(s); }

// An unset or empty variable gives the fallback. Text that is not a number gives 0, which for the
// number of iterations means running by time.
std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Gives 0 to n - 1, so n must not be 0. Each use moves the generator on: adding or removing one
// changes what a known seed produces from there on.
std::size_t Pick(Rng& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

// --- broken replies ----------------------------------------------------------------------------

const char* const kKeys[] = {"xid", "file_version", "block_max", "bundle", "key", "quota", "used", "link", "token",
                             "expires_in", "stub", "mtime", "sha1", "i", "t", "s", "w", "m", "op_version",
                             "fileId", "name", "parent_xid", "ctime", "status", "common", "block", "zpush_config",
                             "host", "port", "path", "crypto", "sitename", "api_server", "https", "product_type",
                             "user_id", "list", "total", "data", "code", "xsize", "is_share", "user_xid"};

std::string Hex40(Rng& rng) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 40; ++i) s.push_back(kHex[Pick(rng, 16)]);
    return s;
}

// Declared ahead because objects hold values and values may be objects.
Json::Value RandomValue(Rng& rng, int depth);

Json::Value RandomObject(Rng& rng, int depth) {
    Json::Value o(Json::objectValue);
    const std::size_t n = Pick(rng, 6);
    // Keys come from the names in kKeys, so that random members have a chance to land where a call
    // looks. A key drawn twice keeps one value, so there may be fewer than n members.
    for (std::size_t i = 0; i < n; ++i) o[kKeys[Pick(rng, sizeof(kKeys) / sizeof(kKeys[0]))]] = RandomValue(rng, depth + 1);
    return o;
}

// A block description that the engines may take a little further.
Json::Value PlausibleBlock(Rng& rng) {
    Json::Value b(Json::objectValue);
    // Mostly 0 to 3. One time in eight 5 is taken off, which gives -5 to -2, so a negative index
    // turns up regularly.
    b["i"] = static_cast<int>(Pick(rng, 4)) - (Pick(rng, 8) == 0 ? 5 : 0);
    b["t"] = "/b" + std::to_string(Pick(rng, 3));
    b["s"] = Hex40(rng);
    b["w"] = "m";
    // One block in six carries any kind of value here instead of an empty object.
    b["m"] = Pick(rng, 6) == 0 ? RandomValue(rng, 3) : Json::Value(Json::objectValue);
    return b;
}

Json::Value RandomValue(Rng& rng, int depth) {
    // Beyond depth 3 only the nine plain kinds are left, which keeps nested objects and arrays
    // from growing on their own. PlausibleBlock() starts again at depth 3, but just one block in
    // six does so, and the growth dies out.
    switch (Pick(rng, depth > 3 ? 9 : 13)) {
        case 0: return Json::Value(Json::nullValue);
        case 1: return Json::Value(Pick(rng, 2) == 0);
        case 2: {
            // Values at and just past the limits of 32-bit and 64-bit integers, where a careless
            // narrowing would turn a bad number into a usable one: 4294967296 cut to 32 bits is 0.
            static const Json::Int64 kInts[] = {0, 1, -1, -5, 2, 7, 2147483647LL, 2147483648LL, 4294967296LL,
                                                INT64_MAX, INT64_MIN, 1099511627775LL};
            return Json::Value(kInts[Pick(rng, sizeof(kInts) / sizeof(kInts[0]))]);
        }
        // The three largest unsigned values, none of which fits a signed 64-bit integer.
        case 3: return Json::Value(Json::UInt64(UINT64_MAX - Pick(rng, 3)));
        // Too large for an integer of 64 bits, or not a whole number.
        case 4: return Json::Value(Pick(rng, 2) ? 1e30 : 0.5);
        case 5: return Json::Value("");
        case 6: return Json::Value(Hex40(rng));
        case 7: return Json::Value(Pick(rng, 2) ? "/b0" : "text");
        // Not valid UTF-8: the first two bytes never occur in it, and the last one opens a
        // sequence that does not go on.
        case 8: return Json::Value(std::string("\xff\xfe\xc3", 3));
        case 9: {
            Json::Value a(Json::arrayValue);
            const std::size_t n = Pick(rng, 4);
            for (std::size_t i = 0; i < n; ++i) a.append(Pick(rng, 2) ? PlausibleBlock(rng) : RandomValue(rng, depth + 1));
            return a;
        }
        // One in twenty of these texts is long, the rest have 300 characters.
        case 10: return Json::Value(std::string(Pick(rng, 20) == 0 ? kLongText : 300u, 'x'));
        default: return RandomObject(rng, depth);
    }
}

// Members with values the calls can use, some of them broken.
Json::Value PlausibleData(Rng& rng) {
    Json::Value d(Json::objectValue);
    for (const char* key : kKeys) {
        // Leaves out about half of the keys. It has to come before d[k], which would create the
        // member as null even if nothing were assigned.
        if (Pick(rng, 2) == 0) continue;
        const std::string k = key;
        Json::Value& v = d[k];
        // One member in five gets any kind of value, so good and bad members meet in the same
        // reply.
        if (Pick(rng, 5) == 0) {
            v = RandomValue(rng, 2);
        } else if (k == "bundle" || k == "stub" || k == "list" || k == "data") {
            // Up to three blocks, and sometimes an empty list.
            v = Json::Value(Json::arrayValue);
            const std::size_t n = Pick(rng, 4);
            for (std::size_t i = 0; i < n; ++i) v.append(PlausibleBlock(rng));
        } else if (k == "block_max") {
            // From -1 to 2, so a negative and a zero maximum are both common.
            v = static_cast<int>(Pick(rng, 4)) - 1;
        } else if (k == "key" || k == "token" || k == "link" || k == "sha1" || k == "s" || k == "name" ||
                   k == "host" || k == "path" || k == "https" || k == "sitename" || k == "api_server") {
            // Two in three are 40 hex digits. The others are "1", the text that switches https on,
            // or a short path.
            v = Pick(rng, 3) ? Hex40(rng) : std::string(Pick(rng, 2) ? "1" : "/p");
        } else if (k == "common" || k == "block" || k == "zpush_config" || k == "m") {
            v = RandomObject(rng, 2);
        } else {
            // Small numbers from 0 to 9. The 0 matters: several calls must not report success with
            // an id of 0.
            v = Json::UInt64(Pick(rng, 10));
        }
    }
    return d;
}

std::string Envelope(Rng& rng) {
    Json::Value root(Json::objectValue);
    // Repeated zeros give success more weight: with a numeric code in six envelopes out of eight
    // and 0 in four entries of twelve, one envelope in four reports a numeric 0.
    static const int kCodes[] = {0, 0, 0, 0, 4005, 4006, 4010, 11, 2001, 19, 4003, -1};
    switch (Pick(rng, 8)) {
        case 0: root["code"] = "0"; break;
        case 1: break;  // no code
        default: root["code"] = kCodes[Pick(rng, sizeof(kCodes) / sizeof(kCodes[0]))];
    }
    // One envelope in six has no data at all, even when its code reports success.
    if (Pick(rng, 6) != 0) {
        const std::size_t kind = Pick(rng, 4);
        // Half of the data is plausible, a quarter is a random object and a quarter is any kind of
        // value.
        root["data"] = kind == 0 ? RandomValue(rng, 1) : kind == 1 ? RandomObject(rng, 1) : PlausibleData(rng);
    }
    if (Pick(rng, 10) == 0) root["__data__"] = RandomObject(rng, 1);
    return JsonHlp::WriteCompact(root);
}

// Seven of the twelve draws damage or replace the body; the other five let it through as it is.
std::string DamagedBody(Rng& rng, std::string body) {
    switch (Pick(rng, 12)) {
        // The + 1 lets the cut fall anywhere from an empty text to the whole body, and keeps
        // Pick() from getting 0.
        case 0: return body.substr(0, Pick(rng, body.size() + 1));   // truncated
        case 1: return body + "garbage";                              // trailing text
        case 2: return body + "{\"code\":5}";                         // a second value
        case 3: return "<html>bad gateway</html>";
        case 4: return "";
        case 5: return std::string(2000, '[') + std::string(2000, ']');  // nesting past the reader's limit
        // Well-formed JSON with a success code, but a text where calls expect an object or a list.
        case 6: return "{\"code\":0,\"data\":\"" + std::string(Pick(rng, 4) == 0 ? kLongText : 1000u, 'y') + "\"}";
        default: return body;
    }
}

std::string Status(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " S\r\n";
}

Reply BrokenReply(Rng& rng, const Request& req) {
    Reply r;
    // Without a question mark find() returns npos, and substr() then takes the whole target.
    const std::string path = req.target.substr(0, req.target.find('?'));
    const bool block = path.compare(0, 7, "/block/") == 0 || path.compare(0, 7, "/legacy") == 0;
    std::string body;
    // Three in four block requests get plain bytes; the rest get a JSON reply where block data is
    // expected.
    if (block && Pick(rng, 4) != 0) {
        // Sizes around the 5000 bytes the transfers below ask for, one short and one over, and
        // 4194314, which is 4 MiB plus 10 bytes. The exact sizes are there so that a download can
        // also receive the length it wants.
        static const std::size_t kSizes[] = {0, 1, 4999, 5000, 5001, 100000, 4194314};
        body.assign(kSizes[Pick(rng, sizeof(kSizes) / sizeof(kSizes[0]))], static_cast<char>('a' + Pick(rng, 26)));
    } else {
        body = DamagedBody(rng, Envelope(rng));
    }
    // Seven entries of fifteen are 200, so that many bodies get as far as being read.
    static const int kStatuses[] = {200, 200, 200, 200, 200, 200, 200, 101, 204, 302, 400, 404, 500, 502, 999};
    const int status = kStatuses[Pick(rng, sizeof(kStatuses) / sizeof(kStatuses[0]))];
    std::string head = Status(status) + "Content-Type: application/json\r\nConnection: close\r\n";
    // Half of the redirects point back to the same path, where the next answer is drawn afresh and
    // may redirect again.
    if (status == 302) head += Pick(rng, 2) ? "Location: " + path + "\r\n" : "Location: /elsewhere\r\n";
    // One time in ten the length is missing and only the closed connection marks the end of the
    // body. Status 204 has no body, so it gets no length either.
    if (status != 204 && Pick(rng, 10) != 0) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r.raw = head + "\r\n" + (status == 204 ? std::string() : body);
    // Three draws in forty change the delivery, the others send the reply at once.
    switch (Pick(rng, 40)) {
        case 0: r.close_silently = true; break;
        // From 100 to 299 ms, which keeps the promise made at kCallLimit.
        case 1: r.stall_ms = static_cast<int>(100 + Pick(rng, 200)); break;
        case 2:
            // Slow delivery of a short reply (a long one would only make the run slow).
            if (r.raw.size() < 65536) {
                r.pace_chunk = 512;
                r.pace_ms = 1;
            }
            break;
        default: break;
    }
    return r;
}

// --- the calls ---------------------------------------------------------------------------------

struct Context {
    // The three pointers are borrowed: the test owns the objects, and they outlive the call.
    RouteServer* server;
    corvane_test::TempDir* dir;
    // The generator of the call itself, used on the test's thread without a lock. Replies are
    // drawn from another one.
    Rng* rng;
};

// A call returns its result and adds a failure when it succeeded without what it exists for.
struct Call {
    const char* name;
    std::function<ErrorNo(Context&)> run;
};

ErrorNo Login(Context& c) {
    CUserContext& ctx = CUserContext::GetInstance();
    // The context is a singleton. A token left by an earlier seed could satisfy the check below,
    // and a seed replayed alone would start from another state.
    ctx.Clear();
    ctx.setLoginInfo("d", "u", "p", 0);
    std::string message;
    const ErrorNo rc = ctx.Login(c.server->host(), false, message);
    if (rc == Err_None) {
        EXPECT_FALSE(ctx.getToken().empty());
    }
    return rc;
}

ErrorNo Refresh(Context&) {
    CUserContext& ctx = CUserContext::GetInstance();
    // Plants a known session, so that both outcomes can be judged: a success must leave some
    // token, a failure exactly the old one.
    CUserContextTestAccess::SetSession(ctx, "old-token", 0);
    const ErrorNo rc = ctx.RefresToken();
    if (rc == Err_None) {
        EXPECT_FALSE(ctx.getToken().empty());
    } else {
        EXPECT_EQ("old-token", ctx.getToken());
    }
    return rc;
}

ErrorNo ZqDownload(Context& c) {
    // These sizes are also among the body lengths of BrokenReply(), so a reply can fit.
    static const std::uint64_t kSizes[] = {0, 5000, 4194314};
    const std::uint64_t size = kSizes[Pick(*c.rng, 3)];
    const std::string target = c.dir->sub("dl.bin");
    // An earlier file of 3 bytes stands in the way, so the checks can tell a replaced target from
    // an untouched one.
    corvane_test::WriteFile(target, "old");
    ZQFILE_UPDOWN::CZQFileDownload d(kToken, "", 7, 0, size, W(target), W(c.dir->sub("zqcache")));
    d.Encrypt(Pick(*c.rng, 4) == 0);
    const ErrorNo rc = d.perform();
    struct stat st {};
    // Asked after either outcome: the target must exist at all times, so a failed download may not
    // remove it.
    EXPECT_EQ(0, ::stat(target.c_str(), &st));
    if (rc == Err_None) {
        EXPECT_EQ(size, static_cast<std::uint64_t>(st.st_size));
    } else {
        // Still the 3 bytes of the old file: a partial download must not show up under the target
        // name.
        EXPECT_EQ(3, st.st_size);
    }  // the old target stays
    return rc;
}

ErrorNo ZqUpload(Context& c) {
    const std::string local = c.dir->sub("up.bin");
    corvane_test::WriteFile(local, std::string(5000, 'u'));
    ZQFILE_UPDOWN::CZQFileUpload up(kToken, "", 3, W(local), W(c.dir->sub("gen")), L"up.bin");
    up.Encrypt(Pick(*c.rng, 4) == 0);
    const ErrorNo rc = up.perform();
    std::uint64_t xid = 0, version = 0;
    std::string sha1, mtime;
    // Read after a failure as well, which must do no harm, but the id is judged only after a
    // success.
    up.getResult(xid, version, sha1, mtime);
    if (rc == Err_None) {
        EXPECT_NE(0u, xid);
    }
    return rc;
}

ErrorNo LegacyDownload(Context& c) {
    XFileDownloader d;
    d.m_fileId = 7;
    d.m_fileSize = Pick(*c.rng, 2) ? 5000 : 0;
    d.SetToken(kToken);
    d.SetFileName(L"legacy.bin");
    // The path starts with /legacy, which makes BrokenReply() answer with plain bytes most of the
    // time.
    d.SetBlockUrl(c.server->base() + "/legacy/block");
    // Removed before the call, so that the file found afterwards can only come from this download
    // and not from an earlier seed.
    const std::string out = c.dir->sub("legacy.bin");
    ::unlink(out.c_str());
    const ErrorNo rc = d.StartDownload(W(c.dir->path()));
    // Nothing is asked about the file after a failure, unlike in ZqDownload(), where the old
    // target has to survive.
    if (rc == Err_None) {
        struct stat st {};
        EXPECT_EQ(0, ::stat(out.c_str(), &st));
        EXPECT_EQ(d.m_fileSize, static_cast<std::uint64_t>(st.st_size));
    }
    return rc;
}

ErrorNo LegacyUpload(Context& c) {
    const std::string local = c.dir->sub("lup.bin");
    corvane_test::WriteFile(local, std::string(5000, 'l'));
    // Shared with the uploader, so the file id can be read here after Start() has run.
    auto data = std::make_shared<CUploadData>(W(local), W(c.dir->sub("lgen")));
    data->set_token(kToken);
    data->set_fileName(L"lup.bin");
    data->m_parentId = 3;
    const bool fresh = Pick(*c.rng, 2) == 0;
    // Half of the runs begin with a known file id. In the others the id has to come out of the
    // replies, and there the check after Start() tells the most.
    if (!fresh) data->m_fileId = 9;
    XFileUploader uploader(data);
    uploader.SetUploadUrl(c.server->host(), c.server->base() + "/legacy/up");
    const ErrorNo rc = uploader.Start(fresh);
    if (rc == Err_None) {
        EXPECT_NE(0u, data->m_fileId);
    }
    return rc;
}

// The position in this table decides which call a seed picks. Adding, removing or moving an entry
// makes earlier seeds replay a different call.
std::vector<Call> Calls() {
    return {
        {"login", Login},
        {"refresh", Refresh},
        {"user info",
         [](Context&) {
             UserInfo info;
             const ErrorNo rc = UserInfoFetch().GetUserInfo(info, kToken, "");
             if (rc == Err_None) {
                 EXPECT_NE(0u, info.xid);
             }
             return rc;
         }},
        {"space",
         [](Context&) {
             std::uint64_t q = 0, u = 0;
             const ErrorNo rc = CUsrSpcaeInfo(5, kToken).GetSpaceInfo(q, u);
             if (rc == Err_None) {
                 // Replies may hold unsigned values up to UINT64_MAX; a success must not hand on
                 // one that would turn negative as a signed number.
                 EXPECT_TRUE(q <= INT64_MAX && u <= INT64_MAX);
             }
             return rc;
         }},
        {"transfer key",
         [](Context&) {
             // Stores a key first: whatever the reply does, a usable key must remain, so a failed
             // fetch may not blank the earlier one.
             GLobalData::GetInstance().SetEncryptKeyInfo(1, "c", 5, 6, "earlier");
             const ErrorNo rc = TransferKeyFetch(5, 6).FetAndSaveKey(kToken);
             EXPECT_FALSE(GLobalData::GetInstance().GetEncryptKeyInfo().serverKey.empty());
             return rc;
         }},
        {"platform config", [](Context& c) { return PlatformFetch().ExcuteGetInfo(c.server->host()); }},
        {"server info",
         [](Context& c) {
             std::string host = c.server->host();
             // Fetch() reports true or false; turned into an error code so that the tally can
             // count successes.
             return CServerInfoFetch().Fetch(host) ? Err_None : Err_Failded;
         }},
        {"create folder",
         [](Context&) {
             CreateFolderItem f(L"n", 3, kToken);
             const ErrorNo rc = f.Excute(false);
             if (rc == Err_None) {
                 EXPECT_NE(0u, f.GetNewXid());
             }
             return rc;
         }},
        {"create folders",
         [](Context&) {
             BatchCreateFolderItem f({"a", "b"}, 3, kToken);
             const ErrorNo rc = f.Excute(true);
             if (rc == Err_None) {
                 // Success with an empty list would mean that no folder was made, and an item with
                 // id 0 could not be used later.
                 EXPECT_FALSE(f.GetResult().empty());
                 for (const auto& item : f.GetResult()) EXPECT_NE(0u, item.xid);
             }
             return rc;
         }},
        {"delete", [](Context&) { return CDeleteNetDiskItem(4, kToken, 1).Excute(false); }},
        {"delete several", [](Context&) { return CBatchDeleteNetDiskItem(kToken, {4, 5}, {1, 2}).Excute(true); }},
        {"rename", [](Context&) { return CReNameNetDiskItem("n2", 4, kToken).Excute(false); }},
        {"move", [](Context&) { return MoveNetDiskItem(4, 5, kToken).Excute(false); }},
        {"move several", [](Context&) { return BatchMoveNetDiskItem(std::list<std::uint64_t>{4, 6}, 5, kToken).Excute(true); }},
        {"dir list", [](Context&) { return DirListFetch().GetDirList(3, false); }},
        {"file info",
         [](Context&) {
             // The error code comes back through the reference. No member is checked here; the
             // call only has to return in time without a crash.
             ErrorNo rc = Err_None;
             CFileInfoFetch(4, kToken).GetInfo(rc);
             return rc;
         }},
        {"ancestors",
         [](Context&) {
             ErrorNo rc = Err_None;
             CFileAncestorInfoFetch(4, kToken).GetInfo(rc);
             return rc;
         }},
        {"history",
         [](Context&) {
             std::uint64_t xid = 4;
             return CFileHistoryInfoFetch().GetFileHistoryListInfo(kToken, "", xid);
         }},
        {"lock",
         [](Context&) {
             CFileLock lock(4, kToken);
             // The answer is ignored on purpose: with random replies either one is possible, and
             // only surviving the call counts.
             lock.IsFileLocked();
             return lock.ExcuteLock(CFileLock::LOCK_TYPE_LOCK) ? Err_None : Err_Failded;
         }},
        {"find",
         [](Context&) {
             CFindItem::ItemInfo_st out;
             return CFindItem(kToken, 3, "n", 1, false).Excute(out);
         }},
        {"search",
         [](Context&) {
             std::uint64_t xid = 0, version = 0;
             return CSearchFile(kToken, 3, "n").Excute(xid, version);
         }},
        {"share members", [](Context&) { return ShareMemberFetch().GetDirShareRoleListInfo(3, kToken); }},
        {"snapshot page",
         [](Context& c) {
             remote_api::snapshot_page page;
             page.set_token(kToken);
             // host() comes without a scheme, so one is put in front to make a full URL.
             page.set_url("http:" + c.server->host() + server_api::snapshot_page_list);
             page.xid = 3;
             page.pageMax = 10;
             remote_api::snapshot_page_request request(page);
             return request.perform();
         }},
        {"link",
         [](Context&) {
             CPublishFileLink link;
             const ErrorNo rc = link.MakeFileOutLink(kToken, 4, "", 1);
             if (rc == Err_None) {
                 EXPECT_FALSE(link.GetLink().empty());
             }
             return rc;
         }},
        {"download prepare",
         [](Context&) {
             std::uint64_t version = 0;
             std::int64_t blockMax = 0;
             return DownloadAPI().Prepare(kToken, 7, version, blockMax);
         }},
        {"download diff",
         [](Context&) {
             // Asks for blocks 0 and 1. Replies offer indices from -5 to 3, and a success may not
             // contain one that was not asked for.
             Json::Value bids(Json::arrayValue);
             bids.append(0);
             bids.append(1);
             STORAGE::zq_file_block_info list;
             const ErrorNo rc = DownloadAPI().Diff(kToken, 7, 1, bids, list);
             if (rc == Err_None) {
                 EXPECT_EQ(2u, list.blocks.size());
                 for (const auto& b : list.blocks) EXPECT_TRUE(b.bid == 0 || b.bid == 1);
             }
             return rc;
         }},
        {"upload create",
         [](Context&) {
             std::uint64_t xid = 0, version = 0;
             const ErrorNo rc = UploadAPI::Create(kToken, "n", 3, 5000, std::string(40, 'a'), xid, version);
             // This second result also promises a stored file, so it needs an id just as a plain
             // success does.
             if (rc == Err_None || rc == Err_Upload_Finished) {
                 EXPECT_NE(0u, xid);
             }
             return rc;
         }},
        {"upload exists",
         [](Context&) {
             std::uint64_t xid = 0, version = 0;
             const ErrorNo rc = UploadAPI::Exists(kToken, 4, 5000, std::string(40, 'a'), xid, version);
             if (rc == Err_None) {
                 EXPECT_NE(0u, xid);
             }
             return rc;
         }},
        {"block download", ZqDownload},
        {"block upload", ZqUpload},
        {"legacy download", LegacyDownload},
        {"legacy upload", LegacyUpload},
    };
}

// One iteration makes the replay stop after the given seed, and the filter leaves out the other
// tests of the program. Directory and file name are joined as they are.
std::string ReplayCommand(std::uint64_t seed) {
    std::ostringstream s;
    s << "VAULTLINK_FUZZ_SEED=" << seed << " VAULTLINK_FUZZ_ITERATIONS=1 " << platform::ExecutableDir()
      << platform::ExecutableFileName() << " --gtest_filter=ReplyFuzz.*";
    return s.str();
}

TEST(ReplyFuzz, EveryCallSurvivesBrokenReplies) {
    const std::uint64_t first = EnvNumber(
        "VAULTLINK_FUZZ_SEED", static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    // 0 means no fixed number of calls; the time budget then decides.
    const std::uint64_t iterations = EnvNumber("VAULTLINK_FUZZ_ITERATIONS", 0);
    const auto budget = std::chrono::seconds(EnvNumber("VAULTLINK_FUZZ_SECONDS", 40));
    std::printf("first seed %llu\n", static_cast<unsigned long long>(first));

    corvane_test::TempDir dir("fuzz");
    RouteServer server;
    std::mutex rngLock;
    // Kept apart from the generator of the call, so that the number of requests a call makes does
    // not shift the test's own picks.
    Rng replyRng;
    server.SetPrefix("/", [&](const Request& req) {
        // Replies may be asked for on another thread than the one that seeds the generator below,
        // so both sides take this lock.
        std::lock_guard<std::mutex> lock(rngLock);
        return BrokenReply(replyRng, req);
    });
    // Retry pauses pass at once; transfer time-outs stay real.
    platform::ManualClock clock;
    // The budget and the duration of a call are measured with std::chrono::steady_clock, which
    // this clock does not replace.
    platform::ScopedClock scoped(&clock);
    GLobalData& g = GLobalData::GetInstance();
    g.SetDefaultTimeOut(30, 30, 30);

    const std::vector<Call> calls = Calls();
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t done = 0;
    std::map<std::string, std::pair<int, int>> tally;  // calls and successes by name
    std::chrono::steady_clock::duration slowest{0};
    // The seed goes up by one per call: with a first seed of 100 the fifth call uses 104 and can
    // be replayed without the four before it.
    for (std::uint64_t seed = first;; ++seed) {
        // With a number of iterations given, the time budget is not looked at. The check comes
        // before the call, so the last call may run past the budget.
        if (iterations ? done >= iterations : std::chrono::steady_clock::now() - start >= budget) break;
        ++done;
        Rng rng(seed);
        {
            std::lock_guard<std::mutex> lock(rngLock);
            // Changes the seed so that replies do not follow the same sequence of draws as the
            // call: seed 1 gives 24300 here.
            replyRng.seed(seed ^ 0x5eedULL);
        }
        // Repeated for each seed, because some of the calls, such as platform config and server
        // info, write addresses into the global settings.
        server.UseForLibrary();
        g.SetCacheDir(W(dir.sub("cache") + "/"));
        // The first draw of a seed; the choice of the call is the second. Swapping them would
        // change what known seeds replay.
        g.SetCrytoType(static_cast<int>(Pick(rng, 2)));
        const Call& call = calls[Pick(rng, calls.size())];
        // Puts the name of the call and its replay command into every failure message raised
        // below, also into those from inside the call.
        SCOPED_TRACE(std::string(call.name) + "; replay: " + ReplayCommand(seed));
        Context context{&server, &dir, &rng};
        const auto began = std::chrono::steady_clock::now();
        const ErrorNo rc = call.run(context);
        ++tally[call.name].first;
        // Err_None alone counts, so an upload that ends as already finished is not among the
        // successes.
        if (rc == Err_None) ++tally[call.name].second;
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, kCallLimit);
        slowest = std::max(slowest, took);
        // Also true after a failed EXPECT. The flag stays set for the rest of the test, so going
        // on would blame every later seed.
        if (::testing::Test::HasFailure()) {
            std::printf("failing seed %llu (%s)\nreplay: %s\n", static_cast<unsigned long long>(seed), call.name,
                        ReplayCommand(seed).c_str());
            break;
        }
    }
    std::printf("%llu calls, slowest %lld ms\n", static_cast<unsigned long long>(done),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    // A call with no successes deserves a look: its checks after Err_None never ran in this run.
    for (const auto& t : tally) std::printf("  %-16s %5d calls, %4d successes\n", t.first.c_str(), t.second.first, t.second.second);
    // Both objects are shared by the whole program; the tests that follow must not find a session
    // or addresses left from here.
    CUserContext::GetInstance().Clear();
    g.Reset();
}

}  // namespace
