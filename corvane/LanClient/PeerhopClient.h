#pragma once
// Corvane's side of the LAN acceleration: starting and ending its Peerhop, answering Peerhop's
// questions about this client's files ("/sync/local_file_query" on "_rpcfrm_pipname_veRavi"),
// asking Peerhop for a peer's copy ("/sync/search_file") and publishing the sync roots.
#include <atomic>
#include <string>

#include "common/LanRecords.h"
#include "common/RpcFrm/RpcParamStream.h"
#include "common/TessaryError.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"

class peerhop_server {
public:
    // The query server on "_rpcfrm_pipname_veRavi"; the first failing step's result.
    static HRESULT start_rpc_server();
    // Starts "Peerhop" beside this program with the command-line word; sets started.
    static bool start_server(TessaryError& error, const std::string& command_line, std::atomic<bool>& started);
    // Ends the query server and tells Peerhop to end.
    static bool stop_server(TessaryError& error);
    static HRESULT on_local_file_query(RpcParamStream& stream, void* context);
    // The answer for a peer's question: code 0 with data.path, or 3 "file not found in db".
    // False when the question cannot be looked up (not a known root).
    static bool query_local_file(const lan_file& file, lan_reply& reply);
};

class peerhop_mgr {
public:
    static bool search_file(lan_file& file, TessaryError& error, bool started);
};

bool peerhop_call_with_data(const std::string& request, const std::wstring& method, std::string& reply,
                            TessaryError& error);
bool peerhop_call(const std::wstring& method, TessaryError& error);

// {"<root xid>":<opver>,...} of every sync root.
std::string SyncRootsText();
// Sends the sync roots to Peerhop ("/sync/update_roots").
bool PublishSyncRoots(TessaryError& error);

// This client's parts of the sync engine: the download runners' LAN search and the publishing
// of the sync roots after each round (SyncEngineParts). They work from Link (the query server
// runs) to Unlink (Peerhop ends); unlinked, the search answers that the service is not started
// and nothing is published.
class CPeerhopEngineLink {
public:
    // started: Peerhop runs.
    explicit CPeerhopEngineLink(std::atomic<bool>* started) : m_started(started) {}
    CPeerhopEngineLink(const CPeerhopEngineLink&) = delete;
    CPeerhopEngineLink& operator=(const CPeerhopEngineLink&) = delete;

    void Link() { m_linked = true; }
    void Unlink() { m_linked = false; }
    bool Search(lan_file& file, lan_error& error);
    void OnRoundCompleted();

private:
    std::atomic<bool>* m_started;
    std::atomic<bool> m_linked{false};
};
