#pragma once
// The result the engine's layers hand each other: a code and the lower layer's detail. Codes are
// ErrorNo values (the library's and the service's) or the program's own; TessaryError (the scan,
// the database) converts at the edge. Every test of a code is one of the questions below.
#include <cstdint>

#include "common/TessaryError.h"
#include "vaultlink/ErrorNo.h"

// The program's own code beyond ErrorNo: a runner's action was done but its row could not be
// written, so that the next round records it.
constexpr int RUNNER_NOT_RECORDED = 9113;

namespace sync_result {

inline bool NoRight(int code) { return code == Err_No_Right; }
inline bool Locked(int code) { return code == Err_File_Locked; }
inline bool Network(int code) { return code == Err_Connect || code == Err_ResolveHost || code == Err_TimeOut; }
// The user's space on the server, or the local disk, is full.
inline bool DiskFull(int code) { return code == Err_Space_Insufficient || code == Err_DiskSpace; }
inline bool Conflict(int code) { return code == Err_File_Conflict; }
inline bool Cancelled(int code) { return code == Err_UserCancel || code == Err_Task_UserCancel; }
// The node is no longer on the server.
inline bool NodeMissing(int code) { return code == Err_Item_Not_Matched; }
// A delete on the server took effect: done now, or the node was gone already.
inline bool Archived(int code) { return code == Err_None || NodeMissing(code); }
// The server refused the name (invalid, or an item of that name exists).
inline bool NameRefused(int code) { return code == Err_Invalid_FileName || code == TELMOR_TARGET_EXISTS; }

}  // namespace sync_result

struct SyncResult {
    int code = Err_None;  // an ErrorNo or one of the program's own codes
    int detail = 0;       // the lower layer's code behind it, when there is one

    SyncResult() = default;
    SyncResult(int c, int d = 0) : code(c), detail(d) {}
    static SyncResult From(ErrorNo e) { return SyncResult(static_cast<int>(e)); }
    static SyncResult From(const TessaryError& e) { return SyncResult(e.code, e.detail); }
    ErrorNo error_no() const { return static_cast<ErrorNo>(code); }

    bool ok() const { return code == Err_None; }
    bool no_right() const { return sync_result::NoRight(code) || sync_result::NoRight(detail); }
    bool network() const { return code == kTessaryNetwork || sync_result::Network(code) || sync_result::Network(detail); }
    bool disk_full() const { return sync_result::DiskFull(code); }
    bool conflict() const { return sync_result::Conflict(code); }
    bool cancelled() const { return code == kTessaryUserQuit || sync_result::Cancelled(code); }
};
