#pragma once
// Push operators turn one push message into the sync roots it touches, asking the service for
// the ancestor list of each changed item; the queue merges the roots of all operators that
// arrived within one period into one root set and hands it on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <json/value.h>

#include "vaultlink/ErrorNo.h"

// The sender of a push message.
struct PushMsgInfo {
    std::uint64_t user_xid = 0;
    std::string device_id;
};

// Reads "user_xid", "device_id" and "ptype" of a push message (a missing key reads as 0 or the
// empty text); false when the text is not a JSON object or a present key is not of its kind.
bool ParsePushMessage(const std::string& message, PushMsgInfo& sender, int& ptype);
// True when the push is the echo of this client's own change: the signed-in user's xid and
// this client's push device id.
bool IsSelfPushMsg(const PushMsgInfo& sender);

class CPushSyncOperator {
public:
    // Reply text of the ancestor list of one item; err 0 on success.
    typedef std::function<std::string(std::uint64_t xid, ErrorNo& err)> AncestorFetch;

    CPushSyncOperator();
    virtual ~CPushSyncOperator() = default;

    // The service's ancestor lists, asked with the session's token.
    static AncestorFetch ServiceAncestors();

    virtual void parse_msg(const std::string& message);
    // Empties both sets, then adds the root of each changed item (0 never); an item that is
    // its own root also goes into rootsThemselves. fetch: where ancestor lists come from.
    virtual void get_roots(const AncestorFetch& fetch, std::set<std::uint64_t>& roots,
                           std::set<std::uint64_t>& rootsThemselves);
    // The sync root above node from its ancestor list; 0 when unknown.
    std::uint64_t get_root_xid(std::uint64_t node, const AncestorFetch& fetch);

    int category() const { return m_category; }
    std::uint64_t node_xid() const { return m_nodeXid; }
    // Category of a ptype; -1 for an unknown one.
    int CategoryOf(int ptype) const;

protected:
    // Parses the message and sets the category; false when it is not JSON.
    bool parse_common(const std::string& message, Json::Value& root);
    void add_root(const AncestorFetch& fetch, std::uint64_t item, std::set<std::uint64_t>& roots,
                  std::set<std::uint64_t>& rootsThemselves);

    int m_category = -1;
    std::uint64_t m_nodeXid = 0;
    std::map<int, int> m_ptypeMap;
};

class CPushOpRename : public CPushSyncOperator {};

class CPushOpMove : public CPushSyncOperator {
public:
    void parse_msg(const std::string& message) override;
    void get_roots(const AncestorFetch& fetch, std::set<std::uint64_t>& roots,
                   std::set<std::uint64_t>& rootsThemselves) override;
    std::uint64_t moved_xid() const { return m_movedXid; }
    std::uint64_t new_parent_xid() const { return m_newParentXid; }

private:
    std::uint64_t m_movedXid = 0;
    std::uint64_t m_newParentXid = 0;
};

class CPushOpDel : public CPushSyncOperator {
public:
    void parse_msg(const std::string& message) override;
    void get_roots(const AncestorFetch& fetch, std::set<std::uint64_t>& roots,
                   std::set<std::uint64_t>& rootsThemselves) override;
    const std::set<std::uint64_t>& nodes() const { return m_nodes; }

private:
    std::set<std::uint64_t> m_nodes;
};

// The operator class of a ptype, with the message parsed; never empty.
std::shared_ptr<CPushSyncOperator> CreatePushSyncOperator(int ptype, const std::string& message);

class CPushSyncOperatorQueue {
public:
    // Root xid -> true when the changed item is that root itself.
    typedef std::map<std::uint64_t, bool> RootMap;
    // Takes one root set; false when it cannot take it now (the set is kept, merged with later
    // ones and offered again a period later).
    typedef std::function<bool(const RootMap& roots)> RootsHandler;

    // fetch: where the operators' ancestor lists come from.
    explicit CPushSyncOperatorQueue(std::chrono::milliseconds period = std::chrono::milliseconds(100),
                                    CPushSyncOperator::AncestorFetch fetch = CPushSyncOperator::ServiceAncestors());
    // Stops the worker and waits for it.
    ~CPushSyncOperatorQueue();
    CPushSyncOperatorQueue(const CPushSyncOperatorQueue&) = delete;
    CPushSyncOperatorQueue& operator=(const CPushSyncOperatorQueue&) = delete;

    void SetRootsHandler(RootsHandler handler);
    void Push(std::shared_ptr<CPushSyncOperator> op);
    // Starts the worker (a previous one is waited for first).
    void Start();
    // Asks the worker to end after its current pass; does not wait.
    void Stop();

    // The root set of operators in their order.
    static RootMap MergeRoots(const std::deque<std::shared_ptr<CPushSyncOperator>>& ops,
                              const CPushSyncOperator::AncestorFetch& fetch);

private:
    void _woker();

    std::deque<std::shared_ptr<CPushSyncOperator>> m_pending;
    std::mutex m_mutex;
    bool m_stop = true;
    std::condition_variable m_cond;
    RootsHandler m_handler;
    std::chrono::milliseconds m_period;
    const CPushSyncOperator::AncestorFetch m_fetch;
    std::thread m_thread;
};
