// File and page transfers: downloads to files, uploads from files and forms, GET pages, pacing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "common/StrHelper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/http_test_server.h"
#include "tests/support/stand_in_hosts.h"
#include "tests/support/wide_text.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/UploadForm.h"
#include "vaultlink/UserContext.h"

namespace {

using corvane_test::ReadFile;
using corvane_test::TempDir;
using corvane_test::WriteFile;
using http_test::Http;
using http_test::Reply;
using http_test::Request;
using http_test::Server;

using corvane_test::W;

// Uses the steady clock, so a change of the system time during a test doesn't distort the
// measurement.
long long ElapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(HttpTransfer, PostDownloadWritesTheReplyToAFile) {
    TempDir dir("dl");
    Server server([](const Request&) { return Http(200, "BLOCK-BYTES-\x01\x02", "application/octet-stream"); });
    // The text given to the constructor becomes the body of the POST, as the check on the received
    // request shows.
    CHttpDownload download("{\"bid\":3}");
    download.setURL((server.base() + "/xfile/file/block/download").c_str());
    download.setTimeout(5000);
    int reports = 0;
    // Starts with a kind this transfer must not report, so the later check can pass only if the
    // delegate was called.
    ProgressType kind = Progress_Hash;
    download.setProgressDelegate([&](ProgressType k, double, double, double) {
        ++reports;
        kind = k;
        // False lets the transfer go on; for downloads, true stops it.
        return false;
    });
    download.setCancelDelegate([] { return false; });
    ASSERT_EQ(download.Download(W(dir.sub("out.bin"))), 0);
    EXPECT_EQ(ReadFile(dir.sub("out.bin")), "BLOCK-BYTES-\x01\x02");
    EXPECT_GT(reports, 0);
    EXPECT_EQ(kind, Progress_Download);
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "{\"bid\":3}");

    CHttpDownload nowhere("x");
    nowhere.setURL((server.base() + "/again").c_str());
    // The folder doesn't exist, so the call fails on the local file before it connects. The
    // request count below stays at 1 to prove it.
    EXPECT_EQ(nowhere.Download(W(dir.sub("no/such/folder/out.bin"))), Err_Local_FileSystem);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpTransfer, GetRequestAndWriteFile) {
    TempDir dir("get");
    // The handler reads this variable by reference, so assigning to it later changes the answer
    // for the next request.
    Reply reply = Http(200, "{\"data\":{\"api_server\":\"//h\"}}");
    Server server([&reply](const Request& r) {
        if (r.target == "/moved") return Http(302, "", "text/plain", "Location: /platform/config\r\n");
        return reply;
    });
    CHttpGetRequest empty;
    // An empty or null address is refused as a bad parameter without any network traffic.
    EXPECT_EQ(empty.requestURL("", 100), Err_BadParam);
    EXPECT_EQ(empty.requestURL(nullptr, 100), Err_BadParam);
    EXPECT_TRUE(server.requests().empty());

    CHttpGetRequest get;
    // The redirect is followed to its relative target, and the received data holds only the final
    // page.
    ASSERT_EQ(get.requestURL((server.base() + "/moved").c_str(), 10), 0);
    EXPECT_EQ(get.getRecvData(), "{\"data\":{\"api_server\":\"//h\"}}");
    ASSERT_TRUE(get.write_file(W(dir.sub("config.json"))));
    EXPECT_EQ(ReadFile(dir.sub("config.json")), get.getRecvData());
    auto requests = server.requests();
    // One request for the redirect and one for the page it points to.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/platform/config");
    // A missing parent folder makes write_file return false; it doesn't create the folder.
    EXPECT_FALSE(get.write_file(W(dir.sub("missing/x.json"))));

    reply = Http(200, "");
    CHttpGetRequest none;
    ASSERT_EQ(none.requestURL((server.base() + "/empty").c_str(), 10), 0);
    // An empty reply is a successful transfer but leaves nothing to write, so write_file returns
    // false and creates no file.
    EXPECT_FALSE(none.write_file(W(dir.sub("empty.json"))));
    EXPECT_FALSE(std::ifstream(dir.sub("empty.json")).good());
}

// The limit on protocols must hold for redirect targets as well as for the first address.
// Otherwise a server could point the client at a local file.
TEST(HttpTransfer, RedirectsStayOnWebProtocols) {
    Server server([](const Request& r) {
        if (r.target == "/to-file") return Http(302, "", "text/plain", "Location: file:///etc/hostname\r\n");
        return Http(302, "", "text/plain", "Location: ftp://127.0.0.1/x\r\n");
    });
    for (const char* target : {"/to-file", "/to-ftp"}) {
        CHttpGetRequest get;
        EXPECT_EQ(get.requestURL((server.base() + target).c_str(), 5), Err_Transfer) << target;
        EXPECT_TRUE(get.getRecvData().empty()) << target;
    }
}

TEST(HttpTransfer, GetDownloadHeadersAndCancelThroughProgressOnly) {
    TempDir dir("gd");
    Reply reply = Http(200, std::string(3000, 'k'), "application/octet-stream");
    Server server([&reply](const Request&) { return reply; });

    // Set in the order zeta, alpha, mid, but sent in name order, because a JSON object keeps its
    // members sorted. The number 5 goes out as the text "5".
    Json::Value headers;
    headers["zeta"] = "z";
    headers["alpha"] = 5;
    headers["mid"] = "m";
    CHttpGetDownload get;
    get.setZqSendHeader(&headers);
    get.setTimeout(5000);
    ASSERT_EQ(get.downloadFile((server.base() + "/blk").c_str(), W(dir.sub("b")), 300), 0);
    EXPECT_EQ(ReadFile(dir.sub("b")), std::string(3000, 'k'));
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("alpha"), "5");
    EXPECT_EQ(r.header("mid"), "m");
    EXPECT_EQ(r.header("zeta"), "z");
    // Compares positions in the raw request head, since looking headers up by name says nothing
    // about their order.
    EXPECT_LT(r.head.find("alpha:"), r.head.find("mid:"));
    EXPECT_LT(r.head.find("mid:"), r.head.find("zeta:"));

    // The cancel function is never asked; the progress answer decides.
    reply.stall_ms = 3000;
    std::atomic<int> cancelAsked{0};
    CHttpGetDownload stop;
    stop.setTimeout(5000);
    stop.setCancelDelegate([&] {
        ++cancelAsked;
        return true;
    });
    auto start = std::chrono::steady_clock::now();
    // Answers false for the first 200 ms and true after that, so the transfer is stopped while the
    // server is still stalling.
    stop.setProgressDelegate([&](ProgressType, double, double, double) { return ElapsedMs(start) > 200; });
    EXPECT_EQ(stop.downloadFile((server.base() + "/blk").c_str(), W(dir.sub("c")), 300), Err_UserCancel);
    EXPECT_EQ(cancelAsked.load(), 0);
    // Below the 3000 ms stall, so it was the cancel that ended the transfer and not the reply.
    EXPECT_LT(ElapsedMs(start), 2500);

    CHttpGetDownload bad;
    EXPECT_EQ(bad.downloadFile((server.base() + "/blk").c_str(), W(dir.sub("x/y/z")), 300), Err_Local_FileSystem);
}

// At 200 bytes every 500 ms the rate is about 400 bytes a second, and the whole body would take
// some 250 seconds.
TEST(HttpTransfer, GetDownloadGivesUpBelowTheLowSpeedLimit) {
    TempDir dir("slow");
    Reply reply = Http(200, std::string(100000, 's'), "application/octet-stream");
    reply.pace_chunk = 200;  // 200 bytes every 500 ms: far below 512 bytes/s
    reply.pace_ms = 500;
    Server server([&reply](const Request&) { return reply; });
    CHttpGetDownload get;
    get.setTimeout(20000);
    auto start = std::chrono::steady_clock::now();
    // The last argument sets how long the slow rate is tolerated, here 1.
    EXPECT_EQ(get.downloadFile((server.base() + "/slow").c_str(), W(dir.sub("s")), 1), Err_TimeOut);
    // Well below the 20000 ms time-out, which tells the low-speed rule apart from the overall
    // limit that ends in a time-out too.
    EXPECT_LT(ElapsedMs(start), 5000);
}

TEST(HttpTransfer, DownloadSpeedLimitPacesTheTransfer) {
    TempDir dir("pace");
    // curl paces by its average speed and lets early reads through, so a limited transfer ends
    // well before size / limit; the file is large enough to stay clear of the bound below.
    const size_t size = 192 * 1024;
    // The server sends 8 KiB every 20 ms (about 400 KB/s).
    Server server([&](const Request&) {
        // 192 KiB in pieces of 8 KiB makes 24 pieces, so without a limit the download takes
        // roughly half a second.
        Reply r = Http(200, std::string(size, 'p'), "application/octet-stream");
        r.pace_chunk = 8192;
        r.pace_ms = 20;
        return r;
    });

    // The unlimited run is measured first as the baseline for the limited one.
    CHttpGetDownload fast;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(fast.downloadFile((server.base() + "/f").c_str(), W(dir.sub("f")), 300), 0);
    long long fastMs = ElapsedMs(start);

    CHttpGetDownload limited;
    // At this rate 192 KiB would nominally take 6 seconds.
    limited.setDownLoadBandWidth(32);  // KB/s
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(limited.downloadFile((server.base() + "/f").c_str(), W(dir.sub("l")), 300), 0);
    long long limitedMs = ElapsedMs(start);
    EXPECT_EQ(ReadFile(dir.sub("l")).size(), size);
    // Loosely bounded for busy machines.
    EXPECT_GE(limitedMs, 1000) << "unlimited: " << fastMs << " ms";
    // Comparing with the baseline shows that the limit caused the delay and not a slow machine,
    // which would slow both runs.
    EXPECT_GT(limitedMs, fastMs + 500) << "unlimited: " << fastMs << " ms";
    // Leaves room above the nominal 6 seconds while still catching a limit that is far too strict.
    EXPECT_LT(limitedMs, 8000);
}

TEST(HttpTransfer, UploadSpeedLimitPacesTheTransfer) {
    TempDir dir("upace");
    WriteFile(dir.sub("u"), std::string(64 * 1024, 'u'));
    Server server([](const Request&) { return Http(200, "{\"code\":0}"); });
    CHttpUpload upload;
    upload.setUploadBandWidth(32);  // about 2 s for 64 KiB
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(upload.uploadFile((server.base() + "/up").c_str(), W(dir.sub("u")), 300), 0);
    // Half the nominal time, since curl's pacing isn't exact at the start and end of a transfer.
    EXPECT_GE(ElapsedMs(start), 1000);
    EXPECT_EQ(server.requests().at(0).body.size(), 64u * 1024);
}

TEST(HttpTransfer, UploadFileSendsTheFileBytes) {
    TempDir dir("up");
    // The explicit length keeps the zero byte in the data. If the upload treated the file as a C
    // string, only "ab" would arrive and Content-Length would be 2, not 5.
    WriteFile(dir.sub("block"), std::string("ab\0cd", 5));
    Server server([](const Request&) { return Http(200, "{\"code\":0}"); });
    HttpHlp::KeyValueParams headers;
    make_upload_headers(http_test::kTestToken, headers, "2");
    CHttpUpload upload;
    upload.SetUploadSendHeader(headers.text());
    // The block details don't become part of the body: the server still receives just the file's
    // five bytes.
    upload.set_block_info(7, 1, "md5", "sha1", "/stub", 3);
    ASSERT_EQ(upload.uploadFile((server.base() + "/xfile/file/block/upload").c_str(), W(dir.sub("block")), 300), 0);
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, std::string("ab\0cd", 5));
    EXPECT_EQ(r.header("content-length"), "5");
    EXPECT_EQ(r.header("x-auth-token"), http_test::kTestToken);
    EXPECT_EQ(r.header("connection"), "Keep-Alive");
    // Curl normally adds a form content type and an Accept header to a POST, and may add Expect;
    // an upload must carry none of them.
    EXPECT_FALSE(r.has_header("content-type"));
    EXPECT_FALSE(r.has_header("accept"));
    EXPECT_FALSE(r.has_header("expect"));

    CHttpUpload missing;
    // A file that can't be opened is a local error, and no request is made.
    EXPECT_EQ(missing.uploadFile((server.base() + "/x").c_str(), W(dir.sub("nothing")), 300), Err_Local_FileSystem);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpTransfer, FormUploadWithoutSession) {
    TempDir dir("form");
    // The name is not ASCII, so the upload also depends on the wide path being converted correctly
    // when the file is opened.
    WriteFile(dir.sub("报告.zip"), "ZIPDATA");
    Server server([](const Request&) { return Http(200, "{\"code\":0}"); });
    GLobalData::GetInstance().SetUserAgent("Corvane/1.2");
    // Without this, a token left by an earlier test could put X-Auth-Token on the request.
    CUserContext::GetInstance().Clear();
    int reports = 0;
    ErrorNo result = NetCore::UploadForm((server.base() + "/crash/upload").c_str(), W(dir.sub("报告.zip")), 30,
                                         [] { return false; },
                                         [&](ProgressType k, double, double, double) {
                                             EXPECT_EQ(k, Progress_Upload);
                                             ++reports;
                                             // Unlike in the downloads, true doesn't stop this
                                             // transfer: the upload must still end with 0.
                                             // Stopping it is left to the cancel function.
                                             return true;
                                         });
    ASSERT_EQ(result, 0);
    EXPECT_GT(reports, 0);
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_FALSE(r.has_header("x-auth-token"));
    EXPECT_EQ(r.header("connection"), "Keep-Alive");
    EXPECT_EQ(r.header("user-agent"), "Corvane/1.2");
    // Searching backwards from position 0 tests for a prefix. The boundary after it is generated,
    // so it isn't compared.
    EXPECT_EQ(r.header("content-type").rfind("multipart/form-data; boundary=", 0), 0u) << r.header("content-type");
    EXPECT_FALSE(r.has_header("accept"));
    EXPECT_FALSE(r.has_header("expect"));
    EXPECT_NE(r.body.find("name=\"FileCont\""), std::string::npos);
    EXPECT_NE(r.body.find("ZIPDATA"), std::string::npos);
}

// The cancel function works without a progress function, which is null here.
TEST(HttpTransfer, FormUploadCancelledAtTheFirstReport) {
    TempDir dir("formc");
    WriteFile(dir.sub("f.zip"), std::string(1000, 'z'));
    Reply reply = Http(200, "{\"code\":0}");
    // Gives the cancel time to act before a reply arrives. The 2500 ms bound below would fail if
    // the call waited for the reply.
    reply.stall_ms = 3000;
    Server server([&reply](const Request&) { return reply; });
    auto start = std::chrono::steady_clock::now();
    ErrorNo result = NetCore::UploadForm((server.base() + "/crash/upload").c_str(), W(dir.sub("f.zip")), 30,
                                         [] { return true; }, nullptr);
    EXPECT_EQ(result, Err_UserCancel);
    EXPECT_LT(ElapsedMs(start), 2500);
}

// Header values are written by JSON type: text as it is, integers in decimal and reals with six
// decimals, so 1.5 becomes "1.500000". Null and boolean members send no header at all.
TEST(HttpTransfer, PutUploadHeadersByType) {
    TempDir dir("put");
    WriteFile(dir.sub("blk"), "PUTBYTES");
    Server server([](const Request&) { return Http(200, "{\"code\":0}"); });
    Json::Value headers;
    headers["s"] = "text";
    headers["i"] = -5;
    // The largest unsigned 64-bit value; formatted as a signed number it would arrive as "-1".
    headers["u"] = Json::Value(static_cast<Json::UInt64>(18446744073709551615ull));
    headers["r"] = 1.5;
    headers["n"] = Json::Value();
    headers["b"] = true;
    CHttpPutUpload put;
    put.setZqSendHeader(headers);
    put.setTimeout(5000);
    ASSERT_EQ(put.uploadFile((server.base() + "/blk/put").c_str(), W(dir.sub("blk"))), 0);
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, "PUTBYTES");
    EXPECT_EQ(r.header("s"), "text");
    EXPECT_EQ(r.header("i"), "-5");
    EXPECT_EQ(r.header("u"), "18446744073709551615");
    EXPECT_EQ(r.header("r"), "1.500000");
    EXPECT_FALSE(r.has_header("n"));
    EXPECT_FALSE(r.has_header("b"));

    CHttpPutUpload missing;
    EXPECT_EQ(missing.uploadFile((server.base() + "/blk/put").c_str(), W(dir.sub("none"))), Err_Local_FileSystem);
}

TEST(HttpTransfer, PutUploadTraceKeepsTheTicketOut) {
    TempDir dir("put-trace");
    WriteFile(dir.sub("blk"), "TRACED-BLOCK");
    Server server([](const Request&) { return Http(200, "{\"code\":0}"); });
    // The port makes the ticket differ from those of other servers, which helps tell it from text
    // already in the logs.
    const std::string ticket = "ticket-" + std::to_string(server.port()) + "-f3a9c1";
    // Trace lines about a connection name the port after a colon. The ticket has a hyphen before
    // the port, so it can't match this text by accident.
    const std::string connected = ":" + std::to_string(server.port());
    Json::Value headers;
    headers["X-Block-Ticket"] = ticket;
    // Debugging has to be off in the first pass. The logs keep growing, so trace lines written by
    // a debug pass would still be found by a later pass that expects none.
    for (bool debug : {false, true}) {
        GLobalData::GetInstance().SetEnableDebugLog(debug);
        CHttpPutUpload put;
        put.setZqSendHeader(headers);
        put.setTimeout(5000);
        ASSERT_EQ(put.uploadFile((server.base() + "/blk/put").c_str(), W(dir.sub("blk"))), 0);
        GLobalData::GetInstance().SetEnableDebugLog(false);
        const std::string logs = corvane_test::AllLogs();
        bool traced = false;  // a trace line about this server's connection
        // Visits each trace line and cuts it at its line break before looking for the port, so a
        // match on a neighbouring line doesn't count. For a last line without a break, substr
        // stops at the end of the text.
        for (std::size_t at = 0; (at = logs.find("CHttpPutUpload trace: ", at)) != std::string::npos; ++at)
            traced = traced || logs.substr(at, logs.find('\n', at) - at).find(connected) != std::string::npos;
        // Checks both directions: no trace while debugging is off, and at least one line about
        // this connection while it is on.
        EXPECT_EQ(debug, traced);
        EXPECT_EQ(logs.find(ticket), std::string::npos);
        EXPECT_EQ(logs.find("TRACED-BLOCK"), std::string::npos);
    }
    // The second request did carry the ticket, so its absence from the logs isn't due to the
    // header never being sent.
    EXPECT_EQ(server.requests().at(1).header("x-block-ticket"), ticket);
}

}  // namespace
