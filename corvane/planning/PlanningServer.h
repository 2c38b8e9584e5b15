#pragma once
// What task planning asks outside its lists: lock states and snapshots of server items, the
// paths of server items, and the state of local files. The pipeline context holds one; tests
// give their own.
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/scan/directory_tree.h"
#include "vaultlink/ErrorNo.h"

class CPlanningServer {
public:
    enum LockState {
        LOCK_FREE = 0,         // not locked, or locked by the signed-in user
        LOCK_OTHER_USER = 1,   // locked by another user
        LOCK_UNKNOWN = 2,      // the lock state could not be read
    };

    virtual ~CPlanningServer() = default;

    virtual LockState QueryLock(std::uint64_t xid);
    // Items below folder xid that changed after opver (status 0), with the contents of every
    // folder in the answer; false when a request failed or a reply could not be read.
    virtual bool QuerySnapshot(std::uint64_t xid, std::uint64_t opver,
                               std::vector<tessary::filesystem::xfile_ptr>& answer);
    // Sets path and space type of every record from its ancestors (personal-space records get
    // role 5); 0, or the first failing code. A record without an ancestor reply fails the step.
    virtual int FetchServerPaths(std::vector<tessary::filesystem::xfile_ptr>& records);
    // Reply text of the ancestor list of one item; err 0 on success.
    virtual std::string FetchAncestorReply(std::uint64_t xid, ErrorNo& err);

    // Size and modification time (seconds) of a local file; false when it cannot be read.
    virtual bool LocalFileStat(const std::wstring& path, std::uint64_t& size, std::uint64_t& mtime);
    // SHA-1 of a local file (40 lower-case hex digits); false when it cannot be read.
    virtual bool LocalFileSha1(const std::wstring& path, std::string& sha1);
    // true when an entry with exactly this name exists (links not followed).
    virtual bool LocalEntryExists(const std::wstring& path);
    virtual void Pause(int milliseconds);
};
