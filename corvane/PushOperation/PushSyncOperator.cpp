/*
 * Turns push messages into the set of sync roots they touch and hands that set to a handler.
 * CreatePushSyncOperator picks an operator class by message type and parses the text; the operator
 * later asks for ancestor lists to find the roots of its items. The queue collects operators under
 * m_mutex, and its worker takes them in batches, merges their roots and offers the result to the
 * handler. The worker does nothing until Start is called, and fetching happens on its thread, not
 * in Push.
 */
#include "corvane/PushOperation/PushSyncOperator.h"

#include <utility>

#include "common/LogTools.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/Info/FileInfoFetch.h"
#include "vaultlink/JsonRequest.h"
#include "vaultlink/UserContext.h"

namespace {

// A member read as unsigned 64-bit; 0 when absent or not such a number.
std::uint64_t ReadXid(const Json::Value& v) { return v.isUInt64() ? v.asUInt64() : 0; }

}  // namespace

bool ParsePushMessage(const std::string& message, PushMsgInfo& sender, int& ptype) {
    sender = PushMsgInfo();
    ptype = 0;
    Json::Value root;
    // JSON that is valid but not an object, such as a list, is refused here, before any member is
    // read.
    if (!JsonHlp::ParseStrict(message, root) || !root.isObject()) return false;
    const Json::Value& user = root["user_xid"];
    const Json::Value& device = root["device_id"];
    const Json::Value& type = root["ptype"];
    // A missing key and an explicit null both read as null and are allowed. All three kinds are
    // checked before anything is assigned, so on failure the outputs keep their reset values.
    if ((!user.isNull() && !user.isUInt64()) || (!device.isNull() && !device.isString()) ||
        (!type.isNull() && !type.isInt())) {
        return false;
    }
    sender.user_xid = user.isNull() ? 0 : user.asUInt64();
    sender.device_id = device.isNull() ? std::string() : device.asString();
    ptype = type.isNull() ? 0 : type.asInt();
    return true;
}

// Both parts must match: a change by the same user on another device is not an echo and still has
// to be handled.
bool IsSelfPushMsg(const PushMsgInfo& sender) {
    return sender.user_xid == CUserContext::GetInstance().getUserInfo().xid &&
           sender.device_id == GLobalData::GetInstance().GetPushDeviceId();
}

// Types 1001 to 1005 become categories 0 to 4, and 2001 to 2007 become 6 to 12. Number 5 stays
// unused, and get_root_xid relies on this gap to tell the two groups apart.
CPushSyncOperator::CPushSyncOperator()
    : m_ptypeMap{{1001, 0}, {1002, 1}, {1003, 2}, {1004, 3}, {1005, 4}, {2001, 6},  {2002, 7},
                 {2003, 8}, {2004, 9}, {2005, 10}, {2006, 11}, {2007, 12}} {}

CPushSyncOperator::AncestorFetch CPushSyncOperator::ServiceAncestors() {
    return [](std::uint64_t xid, ErrorNo& err) {
        // The token is read at each call, not when the function object is made, so a long-lived
        // queue uses the token current at that moment.
        CFileAncestorInfoFetch request(xid, CUserContext::GetInstance().getToken());
        return request.GetInfo(err);
    };
}

int CPushSyncOperator::CategoryOf(int ptype) const {
    auto it = m_ptypeMap.find(ptype);
    return it == m_ptypeMap.end() ? -1 : it->second;
}

bool CPushSyncOperator::parse_common(const std::string& message, Json::Value& root) {
    if (!JsonHlp::ParseStrict(message, root) || !root.isObject()) return false;
    const Json::Value& ptype = root["ptype"];
    // An unknown or missing type is no parse failure: the category becomes -1 and the caller still
    // reads the items.
    m_category = ptype.isInt() ? CategoryOf(ptype.asInt()) : -1;
    return true;
}

void CPushSyncOperator::parse_msg(const std::string& message) {
    Json::Value root;
    // If parsing fails or "xid" is not a number, the node stays or becomes 0, for which
    // get_root_xid returns 0 without a request.
    if (parse_common(message, root)) m_nodeXid = ReadXid(root["xid"]);
}

// Depends on m_category, so the message must be parsed first. Each failure, from a bad reply to an
// empty list, gives 0, which add_root leaves out.
std::uint64_t CPushSyncOperator::get_root_xid(std::uint64_t node, const AncestorFetch& fetch) {
    if (node == 0) {
        LOG_ERROR_REPORT_A("node xid = 0, invalid changed node info.");
        return 0;
    }
    ErrorNo err = Err_None;
    if (!fetch) return 0;
    const std::string reply = fetch(node, err);
    if (err != Err_None || reply.empty()) return 0;
    Json::Value root;
    if (!JsonHlp::ParseStrict(reply, root) || !root.isObject()) return 0;
    const Json::Value& list = root["data"];
    if (!list.isArray() || list.empty()) return 0;
    const long long n = static_cast<long long>(list.size());
    // In a list of 4 entries, category 7 takes index 2 and category 1 takes index 3. A list of one
    // entry gives -1 for category 7, which is raised to 0.
    long long index = m_category > 5 ? n - 2 : n - 1;
    if (index < 0) index = 0;
    const Json::Value& entry = list[static_cast<Json::ArrayIndex>(index)];
    return entry.isObject() ? ReadXid(entry["xid"]) : 0;
}

void CPushSyncOperator::add_root(const AncestorFetch& fetch, std::uint64_t item, std::set<std::uint64_t>& roots,
                                 std::set<std::uint64_t>& rootsThemselves) {
    const std::uint64_t root = get_root_xid(item, fetch);
    if (root == 0) return;
    roots.insert(root);
    // The item is its own root when the look-up returns the xid that was asked for.
    if (root == item) rootsThemselves.insert(item);
}

void CPushSyncOperator::get_roots(const AncestorFetch& fetch, std::set<std::uint64_t>& roots,
                        std::set<std::uint64_t>& rootsThemselves) {
    roots.clear();
    rootsThemselves.clear();
    add_root(fetch, m_nodeXid, roots, rootsThemselves);
}

void CPushOpMove::parse_msg(const std::string& message) {
    Json::Value root;
    if (!parse_common(message, root)) return;
    const Json::Value& xids = root["xid"];
    if (!xids.isArray()) return;
    // Entry 0 is the moved item and entry 1 its new parent. An index past the end of this const
    // list reads as null, so a list of just [7] gives 7 and 0.
    m_movedXid = ReadXid(xids[0]);
    m_newParentXid = ReadXid(xids[1]);
}

void CPushOpMove::get_roots(const AncestorFetch& fetch, std::set<std::uint64_t>& roots,
                        std::set<std::uint64_t>& rootsThemselves) {
    roots.clear();
    rootsThemselves.clear();
    add_root(fetch, m_movedXid, roots, rootsThemselves);
    // A move can touch two roots. When both look-ups give the same one, the set keeps it once.
    add_root(fetch, m_newParentXid, roots, rootsThemselves);
}

void CPushOpDel::parse_msg(const std::string& message) {
    Json::Value root;
    if (!parse_common(message, root)) return;
    const Json::Value& xids = root["xid"];
    // Accepts a list or a single number. Entries of another kind are skipped, and a repeated xid
    // is kept once, which saves a second ancestor request.
    if (xids.isArray()) {
        for (const Json::Value& x : xids) {
            if (x.isUInt64()) m_nodes.insert(x.asUInt64());
        }
    } else if (xids.isUInt64()) {
        m_nodes.insert(xids.asUInt64());
    }
}

void CPushOpDel::get_roots(const AncestorFetch& fetch, std::set<std::uint64_t>& roots,
                        std::set<std::uint64_t>& rootsThemselves) {
    roots.clear();
    rootsThemselves.clear();
    for (std::uint64_t node : m_nodes) add_root(fetch, node, roots, rootsThemselves);
}

std::shared_ptr<CPushSyncOperator> CreatePushSyncOperator(int ptype, const std::string& message) {
    std::shared_ptr<CPushSyncOperator> op;
    // A temporary operator serves only to look up the category. For example, 2003 maps to 8 and
    // gives a CPushOpDel.
    switch (CPushSyncOperator().CategoryOf(ptype)) {
        case 1:
        case 7: op = std::make_shared<CPushOpRename>(); break;
        case 2:
        case 8: op = std::make_shared<CPushOpDel>(); break;
        case 4:
        case 10: op = std::make_shared<CPushOpMove>(); break;
        default: op = std::make_shared<CPushSyncOperator>(); break;
    }
    // The class follows the ptype argument, but the operator's own category comes from the message
    // text, so both should carry the same type.
    op->parse_msg(message);
    return op;
}

CPushSyncOperatorQueue::CPushSyncOperatorQueue(std::chrono::milliseconds period, CPushSyncOperator::AncestorFetch fetch)
    : m_period(period), m_fetch(std::move(fetch)) {}

CPushSyncOperatorQueue::~CPushSyncOperatorQueue() {
    Stop();
    // Destroying a std::thread that is still joinable would end the process.
    if (m_thread.joinable()) m_thread.join();
}

void CPushSyncOperatorQueue::SetRootsHandler(RootsHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

void CPushSyncOperatorQueue::Push(std::shared_ptr<CPushSyncOperator> op) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Operators pushed while no worker runs stay here until the next Start.
        m_pending.push_back(std::move(op));
    }
    m_cond.notify_all();
}

void CPushSyncOperatorQueue::Start() {
    // Call Stop before starting again, because a worker that was not told to end would be waited
    // for without limit. The join comes before m_stop is cleared; otherwise the old worker could
    // miss the stop request and go on. It also happens outside the mutex, which the old worker
    // needs to finish.
    if (m_thread.joinable()) m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = false;
    }
    m_thread = std::thread(&CPushSyncOperatorQueue::_woker, this);
}

void CPushSyncOperatorQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cond.notify_all();
}

CPushSyncOperatorQueue::RootMap CPushSyncOperatorQueue::MergeRoots(
    const std::deque<std::shared_ptr<CPushSyncOperator>>& ops, const CPushSyncOperator::AncestorFetch& fetch) {
    RootMap rootMap;
    std::set<std::uint64_t> roots, themselves;
    for (const auto& op : ops) {
        if (!op) continue;
        // get_roots empties both sets first, so they can be reused from one operator to the next.
        op->get_roots(fetch, roots, themselves);
        for (std::uint64_t r : roots) {
            rootMap[r] = false;
            if (themselves.count(r)) {
                rootMap[r] = true;
                break;
            }
        }
    }
    return rootMap;
}

void CPushSyncOperatorQueue::_woker() {
    LogTools::WriteLogA("CPushSyncOperatorQueue::_woker进入");
    // Local to this run of the worker: roots still waiting here when it stops are dropped.
    RootMap kept;  // a set the handler could not take yet
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // Idle until something arrives; then gather what comes within one period.
        m_cond.wait(lock, [&] { return m_stop || !m_pending.empty() || !kept.empty(); });
        // Returns true only on a stop, so further pushes do not cut the period short. With the
        // default of 100 ms, operators arriving at 0, 40 and 90 ms share one batch.
        if (m_stop || m_cond.wait_for(lock, m_period, [&] { return m_stop; })) break;
        std::deque<std::shared_ptr<CPushSyncOperator>> batch;
        batch.swap(m_pending);
        RootsHandler handler = m_handler;
        // Ancestor requests and the handler can take long, and Push must not wait for them. The
        // handler was copied under the lock because SetRootsHandler may replace it meanwhile.
        lock.unlock();
        for (const auto& entry : MergeRoots(batch, m_fetch)) kept[entry.first] = entry.second;
        batch.clear();
        // Without a handler, or when it returns false, the set stays, and the non-empty test in
        // the wait above brings it back a period later.
        if (!kept.empty() && handler && handler(kept)) kept.clear();
        lock.lock();
    }
    lock.unlock();
    LogTools::WriteLogA("CPushSyncOperatorQueue::_woker函数退出");
}
