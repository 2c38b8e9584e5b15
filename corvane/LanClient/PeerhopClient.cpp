/*
 * Links this client with Peerhop over two RPC endpoints: one served here for questions about local
 * files, one called for searches, root lists and the exit notice. Outgoing calls funnel through
 * peerhop_call_with_data, which turns a transport failure into an error, while its callers judge
 * the reply text. Incoming questions pass through on_local_file_query to a snapshot lookup and a
 * path check before a path is given out. A lock guards the single query server while it is started
 * or stopped.
 */
#include "corvane/LanClient/PeerhopClient.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/any.hpp>
#include <json/reader.h>

#include "common/LogTools.h"
#include "common/RpcFrm/RPCFramework.h"
#include "common/RpcFrm/RpcClient.h"
#include "common/StrHelper.h"
#include "platform/module.h"
#include "platform/names.h"
#include "platform/process.h"
#include "src/user_db/db_functions.h"
#include "vaultlink/ClientContext.h"

namespace {

const wchar_t kQueryPipe[] = L"_rpcfrm_pipname_veRavi";
const wchar_t kPeerhopPipe[] = L"_rpcfrm_pipname_peerHop";

// Guards g_queryServer, which is set only once every start step has succeeded.
std::mutex g_serverLock;
IRPCFrm* g_queryServer = nullptr;

// Empty text fails. Length is not limited, so passing does not mean the number fits an integer
// type.
bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Ignores case, so "AB12" equals "ab12". Two empty strings do not match: a row without a hash
// cannot answer a question without one.
bool SameHex(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// The canonical form of path when it is a regular file (no symbolic link at its end) inside
// the canonical base folder; empty otherwise.
std::string CheckedPath(const std::string& base, const std::string& path) {
    // With a null buffer realpath allocates the result, hence the free deleter; it returns null
    // when the path does not exist.
    std::unique_ptr<char, void (*)(void*)> real_base(realpath(base.c_str(), nullptr), std::free);
    std::unique_ptr<char, void (*)(void*)> real_path(realpath(path.c_str(), nullptr), std::free);
    if (!real_base || !real_path) return std::string();
    // The added slash keeps siblings out: with base /a/sync, the file /a/sync2/f does not start
    // with /a/sync/.
    const std::string b = std::string(real_base.get()) + "/";
    const std::string p = real_path.get();
    // Comparing with the given path refuses one that was not canonical already, such as one with
    // "..", a doubled slash or a link in any component.
    if (p.compare(0, b.size(), b) != 0 || p != path) return std::string();
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
    return p;
}

std::string StreamText(const RpcParamStream& stream) {
    const std::uint8_t* data = nullptr;
    const std::size_t n = stream.Contiguous(&data);
    return n ? std::string(reinterpret_cast<const char*>(data), n) : std::string();
}

}  // namespace

// A second call while the server runs returns S_OK and changes nothing. After a failure the
// half-built server is released, so a later call can start over.
HRESULT peerhop_server::start_rpc_server() {
    std::lock_guard<std::mutex> lock(g_serverLock);
    if (g_queryServer) return S_OK;
    IRPCFrm* server = nullptr;
    HRESULT hr = CRPCFramework::CreateInstance(&server);
    if (hr != S_OK) return hr;
    hr = server->Init();
    // The handler is registered before Start, so it is in place when the first question can
    // arrive.
    if (hr == S_OK) hr = server->Register(1, L"/sync/local_file_query", on_local_file_query, nullptr);
    if (hr == S_OK) hr = server->Start(kQueryPipe);
    if (hr != S_OK) {
        server->Release();
        return hr;
    }
    g_queryServer = server;
    return S_OK;
}

// On failure started keeps its value; it turns true only once the process was launched.
bool peerhop_server::start_server(TessaryError& error, const std::string& command_line, std::atomic<bool>& started) {
    const std::string path = platform::ExecutableDir() + "/" + PEERHOP_EXE_NAME;
    LogTools::WriteLogA("Peerhop full path = %s", path.c_str());
    if (!platform::SpawnDetached({path, command_line})) {
        error.code = 5;
        error.message = LogTools::GetLastErrorText();
        return false;
    }
    started = true;
    return true;
}

bool peerhop_server::stop_server(TessaryError& error) {
    LogTools::WriteLogA("peerhop_server::stop_server开始调用");
    {
        // The lock ends with this block, before the exit call below, so that a slow Peerhop does
        // not hold up start_rpc_server.
        std::lock_guard<std::mutex> lock(g_serverLock);
        if (g_queryServer) {
            g_queryServer->Stop();
            g_queryServer->Release();
            g_queryServer = nullptr;
        }
    }
    const bool ok = peerhop_call(L"/sync/notify_exit", error);
    LogTools::WriteLogA("peerhop_server::stop_server调用结束");
    return ok;
}

bool peerhop_server::query_local_file(const lan_file& file, lan_reply& reply) {
    // The root must be one of this client's: its id is a table name.
    if (!AllDigits(file.root_xid)) return false;
    TessaryError err;
    std::vector<sync_path> roots;
    if (!load_sync_paths(err, roots)) return false;
    bool known = false;
    for (const auto& r : roots) known = known || r.xid == file.root_xid;
    if (!known) return false;
    std::vector<boost::any> rows;
    if (!select_snapshot_by_xid(file.root_xid, err, file.xid, rows)) return false;
    // This answer stands unless a row below passes every check; the first one that does ends the
    // search.
    reply = lan_reply(3, "file not found in db");
    for (const auto& any : rows) {
        // The pointer form of any_cast gives null for another type instead of throwing, so such a
        // row is skipped.
        const snapshot_row_ptr* row = boost::any_cast<snapshot_row_ptr>(&any);
        if (!row || !*row || !SameHex((*row)->sha1, file.sha1)) continue;
        const ClientContext& ctx = ClientContext::GetInstance();
        const std::wstring& base = (*row)->space_type == 1 ? ctx.sync_dir_public() : ctx.sync_dir_root();
        if (base.empty()) continue;
        // Drops the folder's closing separator because the row's path brings its own: "/a/" and
        // "/b.txt" give "/a/b.txt". A doubled slash would make CheckedPath refuse the file.
        const std::string base8 = UnicodeToUtf8(base.substr(0, base.size() - 1));
        const std::string path = CheckedPath(base8, base8 + UnicodeToUtf8((*row)->path));
        if (path.empty()) continue;
        Json::Value data(Json::objectValue);
        data["path"] = path;
        reply = lan_reply(data);
        break;
    }
    return true;
}

// The stream carries the question in and the answer out, so it is cleared only after the reply
// text is built. On -1 it still holds the question.
HRESULT peerhop_server::on_local_file_query(RpcParamStream& stream, void*) {
    lan_file file;
    if (!file.from_json(StreamText(stream))) return -1;
    lan_reply reply;
    if (!query_local_file(file, reply)) return -1;
    const std::string text = reply.to_json();
    stream.Clear();
    stream.Append(text.data(), text.size());
    return 0;
}

// The answer is appended to reply, so callers pass an empty string. On failure reply is left as it
// was.
bool peerhop_call_with_data(const std::string& request, const std::wstring& method, std::string& reply,
                            TessaryError& error) {
    RpcParamStream stream;
    if (!request.empty()) stream.Append(request.data(), request.size());
    const HRESULT hr = ClientCall(kPeerhopPipe, method, stream);
    if (hr < 0) {
        error.code = 62000;
        error.message = L"Remote call error!";
        return false;
    }
    reply += StreamText(stream);
    return true;
}

bool peerhop_call(const std::wstring& method, TessaryError& error) {
    std::string ignored;
    return peerhop_call_with_data(std::string(), method, ignored, error);
}

// On success file.url is replaced; on failure it keeps its value and error tells whether the
// service was off, the call failed, the reply was unreadable or Peerhop refused.
bool peerhop_mgr::search_file(lan_file& file, TessaryError& error, bool started) {
    if (!started) {
        error.code = 81000;
        error.message = L"las not started";
        return false;
    }
    std::string reply_text;
    if (!peerhop_call_with_data(file.to_json(), L"/sync/search_file", reply_text, error)) return false;
    lan_reply reply;
    if (!reply.from_json(reply_text)) {
        error.code = 4;
        error.message = L"LAN_RE_PARSE_ERROR : " + AnsiToUnicode(reply_text);
        return false;
    }
    if (reply.code != 0) {
        error.code = reply.code;
        error.message = AnsiToUnicode(reply.msg);
        return false;
    }
    // A reply with code 0 but no url string still counts as success and leaves the url empty.
    file.url = reply.data.isObject() && reply.data["url"].isString() ? reply.data["url"].asString() : std::string();
    return true;
}

// When the roots cannot be loaded the result is an empty object, the same as for a client without
// roots.
std::string SyncRootsText() {
    TessaryError err;
    std::vector<sync_path> roots;
    Json::Value v(Json::objectValue);
    if (load_sync_paths(err, roots)) {
        for (const auto& r : roots) {
            if (AllDigits(r.xid)) v[r.xid] = Json::UInt64(r.opver);
        }
    }
    return LanJsonText(v);
}

bool PublishSyncRoots(TessaryError& error) {
    std::string reply_text;
    if (!peerhop_call_with_data(SyncRootsText(), L"/sync/update_roots", reply_text, error)) return false;
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // The order matters: "code" is looked up only once the value is known to be an object. A
    // nonzero code is reported as 4 too, with the reply text in the message.
    if (!reader->parse(reply_text.data(), reply_text.data() + reply_text.size(), &parsed, &errors) ||
        !parsed.isObject() || !parsed["code"].isInt() || parsed["code"].asInt() != 0) {
        error.code = 4;
        error.message = L"LAN_RE_PARSE_ERROR : " + AnsiToUnicode(reply_text);
        return false;
    }
    return true;
}

// Converts the wide error text to UTF-8 for the runners; on success error is not touched.
bool CPeerhopEngineLink::Search(lan_file& file, lan_error& error) {
    if (!m_linked) return NoPeerhopSearch(file, error);
    TessaryError e;
    const bool ok = peerhop_mgr::search_file(file, e, m_started->load());
    if (!ok) {
        error.code = e.code;
        error.message = UnicodeToUtf8(e.message);
    }
    return ok;
}

// A failed publication is only logged; the next completed round sends the full list again.
void CPeerhopEngineLink::OnRoundCompleted() {
    if (!m_linked || !m_started->load()) return;
    TessaryError e;
    if (!PublishSyncRoots(e)) LogTools::WriteLogW(L"publishing sync roots to Peerhop failed: %ls", e.message.c_str());
}
