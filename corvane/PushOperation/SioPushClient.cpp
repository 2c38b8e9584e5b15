/*
 * Subscribes to two push channels over a CSioClient and passes the text of incoming messages to a
 * callback. The constructor binds the listeners; Connect starts the client and waits a limited
 * time for the first open. Each time the namespace connects, OnOpen sends the subscriptions and
 * registers OnMessage, so a reconnection subscribes again. The listeners run on the client's
 * network thread, and m_mutex, held while the callbacks run, keeps those callbacks apart from
 * Connect and the setters.
 */
#include "corvane/PushOperation/SioPushClient.h"

#include <fstream>
#include <utility>

#include <json/writer.h>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "vaultlink/GLobalData.h"

namespace SioPush {

const char* const kShareSpaceEvent = "subscribeCorvoShareSpace";
const char* const kCageSpaceEvent = "subscribeCorvoCageSpace";
const char* const kMessageEvent = "message";

namespace {

void PushLog(const char* text) { LogTools::WriteTypeLogA(LOG_TYPE_PUSH_STATUS, "%s", text); }

CSioClient::Options LibraryOptions() {
    GLobalData& global = GLobalData::GetInstance();
    CSioClient::Options options;
    options.ca = global.GetCertFile();
    options.tls_by_default = global.IsUseHttps();
    return options;
}

}  // namespace

CSioPushClient::CSioPushClient(std::uint64_t domainId, std::uint64_t userXid, const std::string& token)
    : CSioPushClient(domainId, userXid, token, LibraryOptions()) {}

CSioPushClient::CSioPushClient(std::uint64_t domainId, std::uint64_t userXid, const std::string& token,
                               CSioClient::Options options, std::chrono::milliseconds connectWait)
    : m_client(new CSioClient(std::move(options))),
      m_token(token),
      m_userXid(userXid),
      m_domainId(domainId),
      m_connectWait(connectWait) {
    BindListeners();
}

CSioPushClient::~CSioPushClient() {
    // Joins the network thread: nothing of this object runs afterwards.
    m_client->Close();
    m_client->ClearListeners();
    m_connected = false;
}

void CSioPushClient::SetMessageCallback(MessageCallback callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_msgCallback = std::move(callback);
}

void CSioPushClient::SetSubscribedCallback(SubscribedCallback callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscribedCallback = std::move(callback);
}

void CSioPushClient::SetTransportLogFile(const std::wstring& path) {
    auto file = std::make_shared<std::ofstream>(ToUtf8(path), std::ios::out | std::ios::app);
    // A file that cannot be opened leaves the current transport log in place.
    if (!file->is_open()) return;
    m_client->SetTransportLog(file);
}

void CSioPushClient::Connect(const std::string& url) {
    if (m_connected || url.empty()) return;
    // Held until the wait releases it, so OnOpen cannot notify before this thread is waiting.
    // OnOpen keeps the mutex to its end, so a successful wait returns after the subscriptions were
    // tried.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_client->Connect(url)) return;
    // A failed attempt does not notify, so the wait then goes on; after a timeout the client keeps
    // retrying in the background.
    m_connectedCond.wait_for(lock, m_connectWait, [this] { return m_connected.load(); });
}

// The low 32 bits of id go into the name: 4294967301 (2^32 + 5) with sharedSpace true gives
// CORVO:GLOBAL:SYNC:5.
std::string CSioPushClient::ChannelName(bool sharedSpace, std::uint64_t id) {
    return (sharedSpace ? "CORVO:GLOBAL:SYNC:" : "CORVO:LOCAL:SYNC:") +
           std::to_string(static_cast<std::uint32_t>(id));
}

// The body travels as a JSON string inside the event, so its values are quoted here and the whole
// is escaped again when Emit writes the frame.
std::string CSioPushClient::SubscriptionBody(const std::string& channel, const std::string& token,
                                             const std::string& userAgent) {
    return "{\"channel_name\":" + Json::valueToQuotedString(channel.c_str()) +
           ",\"token\":" + Json::valueToQuotedString(token.c_str()) +
           ",\"user_agent\":" + Json::valueToQuotedString(userAgent.c_str()) + "}\n";
}

void CSioPushClient::BindListeners() {
    m_connected = false;
    m_client->SetOpenListener([this] { OnOpen(); });
    m_client->SetCloseListener([this](CSioClient::CloseReason reason) { OnClose(reason); });
    m_client->SetFailListener([this] { OnFail(); });
    m_client->SetSocketCloseListener([this](const std::string& nsp) { OnSocketClose(nsp); });
}

void CSioPushClient::OnOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connected = true;
    m_connectedCond.notify_all();
    PushLog("PushClient connected!");
    // The second subscription is sent only if the first one went out. Message handling starts
    // either way, but the subscribed callback needs both.
    const bool subscribed = Subscribe(true) && Subscribe(false);
    if (StartAcceptEvent() && subscribed && m_subscribedCallback) m_subscribedCallback();
}

void CSioPushClient::OnClose(CSioClient::CloseReason) {
    m_connected = false;
    PushLog("PushClient closed!");
}

void CSioPushClient::OnFail() {
    m_connected = false;
    PushLog("PushClient Failed!");
}

void CSioPushClient::OnSocketClose(const std::string&) {
    m_connected = false;
    PushLog("PushClient Socket is closed!");
}

// True means that the event was handed to the connection; no answer from the server is awaited.
bool CSioPushClient::Subscribe(bool sharedSpace) {
    if (!m_connected || m_token.empty()) return false;
    const std::string channel = ChannelName(sharedSpace, sharedSpace ? m_domainId : m_userXid);
    Json::Value args(Json::arrayValue);
    args.append(SubscriptionBody(channel, m_token, GLobalData::GetInstance().GetUserAgent()));
    if (!m_client->SocketOpen() ||
        !m_client->Emit(sharedSpace ? kShareSpaceEvent : kCageSpaceEvent, args)) {
        PushLog("PushClient subscribe message failed!");
        return false;
    }
    PushLog("PushClient subscribe message successfully!");
    return true;
}

bool CSioPushClient::StartAcceptEvent() {
    if (!m_connected) return false;
    if (!m_client->SocketOpen()) {
        PushLog("PushClient start accept event failed!");
        return false;
    }
    // Registering after subscribing loses no message: this runs on the network thread, which
    // handles the next frame only after OnOpen returns.
    m_client->On(kMessageEvent, [this](const std::string& name, const Json::Value& args) { OnMessage(name, args); });
    PushLog("PushClient start accept event successfully!");
    return true;
}

void CSioPushClient::OnMessage(const std::string&, const Json::Value& args) {
    // Held while the callback runs, so the callback must not call a setter of this object: the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    // An event whose first argument is missing or not a string still reaches the callback, as an
    // empty text.
    const Json::Value& first = args.isArray() && !args.empty() ? args[0] : Json::Value::nullSingleton();
    const std::string text = first.isString() ? first.asString() : std::string();
    if (m_msgCallback) m_msgCallback(text);
}

}  // namespace SioPush
