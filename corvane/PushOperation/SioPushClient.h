#pragma once
// The connection to the service's push server: subscribes the signed-in user to the shared-space
// and personal-space channels every time the connection opens and hands the text of every
// "message" event to one callback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "corvane/PushOperation/SioClient.h"

namespace SioPush {

extern const char* const kShareSpaceEvent;  // "subscribeCorvoShareSpace"
extern const char* const kCageSpaceEvent;   // "subscribeCorvoCageSpace"
extern const char* const kMessageEvent;     // "message"

class CSioPushClient {
public:
    typedef std::function<void(const std::string& message)> MessageCallback;
    typedef std::function<void()> SubscribedCallback;

    // Transport settings from the library: its CA and whether addresses without a scheme use TLS.
    CSioPushClient(std::uint64_t domainId, std::uint64_t userXid, const std::string& token);
    // Explicit transport settings and wait of Connect.
    CSioPushClient(std::uint64_t domainId, std::uint64_t userXid, const std::string& token,
                   CSioClient::Options options,
                   std::chrono::milliseconds connectWait = std::chrono::milliseconds(5000));
    // Closes the connection; no listener or callback runs after it returns.
    virtual ~CSioPushClient();
    CSioPushClient(const CSioPushClient&) = delete;
    CSioPushClient& operator=(const CSioPushClient&) = delete;

    void SetMessageCallback(MessageCallback callback);
    // Called on the network thread, with the client's mutex held, each time an opening has
    // subscribed both channels: pushes of the time before it were never sent to this client.
    void SetSubscribedCallback(SubscribedCallback callback);
    // Appends the WebSocket layer's access and error logs to this file; nothing changes when it
    // cannot be opened.
    void SetTransportLogFile(const std::wstring& path);
    // Starts connecting and waits until the connection opened, at most the connect wait
    // (5 s). An empty address does nothing.
    void Connect(const std::string& url);
    bool IsConnected() const { return m_connected.load(); }

    // "CORVO:GLOBAL:SYNC:<domain id>" or "CORVO:LOCAL:SYNC:<user xid>": the service names its
    // channels by the low 32 bits of the number, in unsigned decimal.
    static std::string ChannelName(bool sharedSpace, std::uint64_t id);
    // {"channel_name":...,"token":...,"user_agent":...} followed by "\n".
    static std::string SubscriptionBody(const std::string& channel, const std::string& token,
                                        const std::string& userAgent);

private:
    void BindListeners();
    void OnOpen();
    void OnClose(CSioClient::CloseReason reason);
    void OnFail();
    void OnSocketClose(const std::string& nsp);
    bool Subscribe(bool sharedSpace);
    bool StartAcceptEvent();
    void OnMessage(const std::string& name, const Json::Value& args);

    std::unique_ptr<CSioClient> m_client;
    std::mutex m_mutex;
    std::condition_variable m_connectedCond;
    std::atomic<bool> m_connected{false};
    std::string m_token;
    std::uint64_t m_userXid;
    std::uint64_t m_domainId;
    MessageCallback m_msgCallback;
    SubscribedCallback m_subscribedCallback;
    std::chrono::milliseconds m_connectWait;
};

}  // namespace SioPush
