/*
 * Runs a UPnP device and a UPnP control point on libgupnp, with the kit confined to one GLib main
 * loop on a thread of its own. Engine owns that thread, its main context and the GUPnPContext;
 * other threads enter through Post, which queues a job, or Run, which also waits for it.
 * DeviceHost publishes one service and handles its actions on separate threads, while ControlPoint
 * reports found devices as RemoteDevice objects that cache evented values. Start the Engine first
 * and stop it last, because the start and teardown of both roles run on its loop.
 */
#include "platform/upnp/upnp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

namespace platform {
namespace upnp {

namespace {

// Passes &error to GLib calls and frees what they leave there at scope exit. GLib wants the
// pointer null on entry, so a holder used twice must be cleared in between.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
};

// A string GValue for the kit's calls.
struct StringValue {
    // g_value_init needs zeroed storage, which G_VALUE_INIT supplies.
    GValue value = G_VALUE_INIT;
    explicit StringValue(const char* text = nullptr) {
        g_value_init(&value, G_TYPE_STRING);
        // Without text the value has the string type but holds null, which lets OnActionInvoked
        // tell an argument that was not filled in from an empty one.
        if (text) g_value_set_string(&value, text);
    }
    ~StringValue() { g_value_unset(&value); }
    // A copy would share the string pointer, and both destructors would release it.
    StringValue(const StringValue&) = delete;
    StringValue& operator=(const StringValue&) = delete;
};

// Works on one input character at a time, so the ampersands it adds are not escaped again. Bytes
// of multi-byte UTF-8 characters pass unchanged, and so does the single quote: the result suits
// element text and double-quoted attributes.
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The one check at the end covers all steps: a file that did not open sets the stream's fail
// state, the write then does nothing, and the flushed stream still converts to false.
bool WriteWholeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// A temporary folder that goes with its object.
class TempFolder {
public:
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // buffer. When it fails, path_ stays empty, which DeviceHost::Start tests and the destructor
    // takes as nothing to remove.
    TempFolder() {
        std::string pattern = std::string(g_get_tmp_dir()) + "/upnp-desc-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempFolder() {
        if (path_.empty()) return;
        // rmdir removes only an empty folder, so this list must name each file that
        // DeviceHost::Start writes there.
        for (const char* name : {"description.xml", "scpd.xml"}) unlink((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Looks at direct children only and takes the first match, with the text of its descendants
// included. A missing child and an empty one both give an empty string. Unlike Child, it needs a
// node that is not null.
std::string ChildText(xmlNode* node, const char* name) {
    for (xmlNode* c = node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0) {
            xmlChar* t = xmlNodeGetContent(c);
            std::string text = t ? reinterpret_cast<const char*>(t) : "";
            xmlFree(t);
            return text;
        }
    }
    return std::string();
}

// Accepts a null node, so a missing root or list simply yields null and lookups can be chained.
xmlNode* Child(xmlNode* node, const char* name) {
    for (xmlNode* c = node ? node->children : nullptr; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0) return c;
    }
    return nullptr;
}

// Argument names of one action, in the order the description declares them.
struct ActionArgs {
    std::vector<std::string> in, out;
};

// Action arguments and state variables declared by a service description, and which of the
// variables are evented.
bool ReadScpd(const std::string& xml, std::map<std::string, ActionArgs>& actions, std::set<std::string>& variables,
              std::set<std::string>& evented) {
    // The parser may not fetch anything over the network and prints no messages. If the text does
    // not parse, the three output containers stay as they were.
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "scpd.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlNode* root = xmlDocGetRootElement(doc);
    if (xmlNode* list = Child(root, "actionList")) {
        for (xmlNode* a = list->children; a; a = a->next) {
            if (a->type != XML_ELEMENT_NODE) continue;
            // Indexing creates the entry even for an action without arguments, so
            // DeviceHost::Start still connects a handler for it.
            ActionArgs& args = actions[ChildText(a, "name")];
            if (xmlNode* al = Child(a, "argumentList")) {
                // An argument counts as output only if its direction is exactly "out"; another
                // word or a missing direction puts it among the inputs.
                for (xmlNode* g = al->children; g; g = g->next) {
                    if (g->type != XML_ELEMENT_NODE) continue;
                    (ChildText(g, "direction") == "out" ? args.out : args.in).push_back(ChildText(g, "name"));
                }
            }
        }
    }
    if (xmlNode* table = Child(root, "serviceStateTable")) {
        for (xmlNode* v = table->children; v; v = v->next) {
            if (v->type != XML_ELEMENT_NODE) continue;
            const std::string name = ChildText(v, "name");
            variables.insert(name);
            xmlChar* events = xmlGetProp(v, reinterpret_cast<const xmlChar*>("sendEvents"));
            // UPnP takes a missing sendEvents attribute as "yes", so only an explicit "no" keeps a
            // variable out of the evented set.
            if (!events || xmlStrcmp(events, reinterpret_cast<const xmlChar*>("no")) != 0) evented.insert(name);
            xmlFree(events);
        }
    }
    xmlFreeDoc(doc);
    return true;
}

// The IPv4 address (and name) of the interface, or of the first non-loopback interface that is
// up when none is named.
bool InterfaceIPv4(std::string& iface, std::string& address) {
    // iface is both input and output: empty asks for a choice, and on success it holds the name of
    // the interface taken. On failure both strings keep their values.
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (struct ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        // Loopback is skipped only when no name was given; a caller that names the loopback
        // interface gets it.
        if (iface.empty() ? (i->ifa_flags & IFF_LOOPBACK) != 0 : iface != i->ifa_name) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        iface = i->ifa_name;
        address = text;
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// Runs a job queued by Engine::Post. It does not delete the job, because GLib calls FreeJob for
// that afterwards.
gboolean RunJob(gpointer data) {
    auto* job = static_cast<std::function<void()>*>(data);
    (*job)();
    return G_SOURCE_REMOVE;
}

// GLib also calls this when a source is dropped without having run, so what the job captured is
// released either way.
void FreeJob(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// The texts are string literals, so the caller must not free them. Codes without a case give
// "UNKNOWN".
const char* ResultText(Result result) {
    switch (result) {
        case kSuccess: return "SUCCESS";
        case kFailure: return "FAILURE";
        case kErrorOutOfMemory: return "NPT_ERROR_OUT_OF_MEMORY";
        case kErrorInternal: return "NPT_ERROR_INTERNAL";
        case kErrorInvalidParameters: return "NPT_ERROR_INVALID_PARAMETERS";
        case kErrorInvalidState: return "NPT_ERROR_INVALID_STATE";
        case kErrorNoSuchItem: return "NPT_ERROR_NO_SUCH_ITEM";
        case kErrorTimeout: return "NPT_ERROR_TIMEOUT";
        case kErrorConnectionRefused: return "NPT_ERROR_CONNECTION_REFUSED";
        case kErrorHttp: return "NPT_ERROR_HTTP_INVALID_RESPONSE_LINE";
        case kErrorBind: return "NPT_ERROR_BIND_FAILED";
        default: return "UNKNOWN";
    }
}

// ---- ActionCall

Result ActionCall::GetArgument(const std::string& name, std::string& value) const {
    // A missing argument leaves value untouched, so a caller can put a default there beforehand.
    auto it = in_.find(name);
    if (it == in_.end()) return kErrorNoSuchItem;
    value = it->second;
    return kSuccess;
}

// Accepts only names listed in declared_out_, which OnActionInvoked fills through DeclareOut from
// the service description. Setting a name twice keeps the later value.
Result ActionCall::SetArgument(const std::string& name, const std::string& value) {
    bool declared = false;
    for (const auto& n : declared_out_) declared = declared || n == name;
    if (!declared) return kErrorInvalidParameters;
    out_[name] = value;
    return kSuccess;
}

// ---- Engine

Engine::Engine() = default;

// A std::thread that is still joinable when destroyed ends the program, so the loop is stopped and
// joined here.
Engine::~Engine() { Stop(); }

// Starts the loop thread and blocks until Loop has either built the network context or given up.
// Loop must set the promise on each of its paths, or this call would wait forever.
Result Engine::Start(const EngineOptions& options) {
    if (running_) return kErrorInvalidState;
    // Context and loop are made before the thread starts, because Loop reads both members at once.
    main_context_ = g_main_context_new();
    loop_ = g_main_loop_new(static_cast<GMainContext*>(main_context_), FALSE);
    std::promise<Result> started;
    std::future<Result> result = started.get_future();
    thread_ = std::thread(&Engine::Loop, this, options, &started);
    const Result r = result.get();
    if (r != kSuccess) {
        // Loop has reported but may still be returning, so the thread is joined before the objects
        // it used are released.
        thread_.join();
        g_main_loop_unref(static_cast<GMainLoop*>(loop_));
        g_main_context_unref(static_cast<GMainContext*>(main_context_));
        loop_ = main_context_ = nullptr;
        return r;
    }
    // Set only after success; until then Post and Run refuse work.
    running_ = true;
    return kSuccess;
}

void Engine::Loop(EngineOptions options, std::promise<Result>* started) {
    auto* mc = static_cast<GMainContext*>(main_context_);
    // With this as the thread's default context, asynchronous work started on this thread reports
    // to this loop and not to the global one. The push also makes the thread the context's owner,
    // which OnLoopThread relies on. Both ways out of this method must pop it.
    g_main_context_push_thread_default(mc);
    GErrorHolder err;
    std::string iface = options.iface, address;
    GUPnPContext* ctx = nullptr;
    if (InterfaceIPv4(iface, address)) {
        GInetAddress* addr = g_inet_address_new_from_string(address.c_str());
        // A port of the kit's own choice can be taken meanwhile: a few tries.
        for (int attempt = 0; attempt < 5 && !ctx; ++attempt) {
            // GLib requires a null error pointer on entry, so the error of the failed try is
            // cleared before the next. That of the last try stays for the message below.
            if (err.error) g_clear_error(&err.error);
            ctx = gupnp_context_new_full(iface.c_str(), addr, options.port, GSSDP_UDA_VERSION_1_0, &err.error);
            // Only port 0 lets the kit choose anew, up to five tries; a fixed port gets a single
            // one.
            if (options.port != 0) break;
        }
        g_object_unref(addr);
    }
    if (!ctx) {
        std::fprintf(stderr, "upnp: no context on \"%s\": %s\n", options.iface.c_str(),
                     err.error ? err.error->message : "");
        g_main_context_pop_thread_default(mc);
        started->set_value(kErrorBind);
        return;
    }
    // Applies to the HTTP session that the control point's calls and probes use.
    soup_session_set_timeout(gupnp_context_get_session(ctx), options.io_timeout_s);
    context_ = ctx;
    port_ = gupnp_context_get_port(ctx);
    host_ = gssdp_client_get_host_ip(GSSDP_CLIENT(ctx)) ? gssdp_client_get_host_ip(GSSDP_CLIENT(ctx)) : "";
    // Start's caller may read the context, port and host as soon as this is set, so they are
    // filled in before it.
    started->set_value(kSuccess);
    g_main_loop_run(static_cast<GMainLoop*>(loop_));
    context_ = nullptr;
    g_object_unref(ctx);
    // Dispatches what is still ready, without blocking, so that jobs queued just before the quit
    // and operations ended by releasing the context get their callbacks. It must come before the
    // pop, while this thread still owns the context.
    while (g_main_context_iteration(mc, FALSE)) {
    }
    g_main_context_pop_thread_default(mc);
}

// Ends the loop and joins its thread. It must be called from another thread, as a thread cannot
// join itself. A second call returns at once.
void Engine::Stop() {
    if (!running_) return;
    // Cleared first, so that Post and Run turn away new work while the loop winds down.
    running_ = false;
    g_main_loop_quit(static_cast<GMainLoop*>(loop_));
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(static_cast<GMainLoop*>(loop_));
    g_main_context_unref(static_cast<GMainContext*>(main_context_));
    loop_ = main_context_ = nullptr;
}

// Loop's thread owns the context from its push to its pop, so this holds inside kit callbacks and
// posted jobs.
bool Engine::OnLoopThread() const {
    return main_context_ && g_main_context_is_owner(static_cast<GMainContext*>(main_context_));
}

// True means the job was accepted, not that it has finished. Jobs must not assume that the state
// they were posted under still holds when they run.
bool Engine::Post(std::function<void()> fn) {
    if (!running_) return false;
    // GLib calls the job directly if the calling thread already owns the context; otherwise it is
    // queued on the loop. The heap copy keeps fn alive until FreeJob.
    g_main_context_invoke_full(static_cast<GMainContext*>(main_context_), G_PRIORITY_DEFAULT, RunJob,
                               new std::function<void()>(std::move(fn)), FreeJob);
    return true;
}

// Returns after fn has ended, so fn may refer to the caller's locals. The caller must hold no lock
// that work on the loop thread needs, or the two would wait for each other.
bool Engine::Run(const std::function<void()>& fn) {
    if (!running_) return false;
    // Waiting here would block the very thread that has to run the job, so fn is called directly.
    if (OnLoopThread()) {
        fn();
        return true;
    }
    // std::function needs a copyable callable and a promise cannot be copied, hence the shared
    // pointer.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    if (!Post([fn, done] {
            fn();
            done->set_value();
        }))
        return false;
    finished.wait();
    return true;
}

// ---- DeviceHost

struct DeviceHost::Impl {
    // State of the host. The loop thread, the action threads and the callers' threads all reach
    // it, so each field has its own rule of access.
    DeviceHost* owner = nullptr;
    // Set by Start and kept after Stop, so a non-null pointer does not mean the host is running;
    // root tells that.
    Engine* engine = nullptr;
    std::unique_ptr<TempFolder> folder;
    GUPnPRootDevice* root = nullptr;
    GUPnPService* service = nullptr;
    // This map and the two sets below are filled by the DeviceHost constructor and not changed
    // afterwards, so they are read without the lock.
    std::map<std::string, ActionArgs> actions;
    std::set<std::string> variables;
    std::set<std::string> evented;
    std::string service_prefix;  // "/<service name>/"
    // Lives from Start to Stop; callbacks that may come later hold it weakly (loop thread only).
    std::shared_ptr<int> alive;

    std::mutex lock;  // values, inflight
    // Signalled when inflight falls to zero; Stop waits on it.
    std::condition_variable idle;
    // The last value set for each variable. One that was never set has no entry, and readers turn
    // that into an empty string.
    std::map<std::string, std::string> values;
    // Actions taken on whose answers have not yet been handed to the kit.
    int inflight = 0;

    static void OnActionInvoked(GUPnPService*, GUPnPServiceAction* action, gpointer data);
    static void OnQueryVariable(GUPnPService*, char* variable, GValue* value, gpointer data);
    static void OnHttp(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data);
    void SendEventedValues();
    // The host may be gone when a subscription request finishes, so alive has to be checked before
    // impl is touched.
    struct SubscribeWatch {
        Impl* impl;
        std::weak_ptr<int> alive;
    };
    static void OnSubscribeRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data);
    static void OnSubscribed(SoupServerMessage* msg, gpointer data);
    static void FreeWatch(gpointer data) { delete static_cast<SubscribeWatch*>(data); }
    // The same release as FreeWatch, with the extra parameter that a signal closure's destroy
    // callback takes.
    static void FreeSubscribeWatch(gpointer data, GClosure*) { delete static_cast<SubscribeWatch*>(data); }
};

namespace {

// Presents one libsoup request to DeviceHost::OnHttpGet. The message and the query table are
// borrowed, so the object is of use only during OnHttp's call.
class SoupHttpGet : public HttpGet {
public:
    SoupHttpGet(SoupServerMessage* msg, GHashTable* query) : msg_(msg), query_(query) {}
    std::string Url() const override {
        char* text = g_uri_to_string(soup_server_message_get_uri(msg_));
        std::string url = text ? text : "";
        g_free(text);
        return url;
    }
    std::string QueryField(const std::string& name) const override {
        // The table is null when the request has no query.
        if (!query_) return std::string();
        const char* v = static_cast<const char*>(g_hash_table_lookup(query_, name.c_str()));
        // An absent field and an empty one look the same to the caller.
        return v ? v : "";
    }
    // Answers with the whole file as a binary body. Each failure returns before the response is
    // touched, so OnHttp can still write its error page.
    Result ServeFile(const std::string& path) override {
        if (path.empty()) return kErrorNoSuchItem;
        // O_NOFOLLOW refuses a path whose last component is a symbolic link. The type and size are
        // then read from the open descriptor, so they describe the same file that gets mapped.
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return kErrorNoSuchItem;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return kErrorNoSuchItem;
        }
        GErrorHolder err;
        // A mapping cannot have length zero, so an empty file skips this and is answered with an
        // empty body.
        GMappedFile* mapped = st.st_size > 0 ? g_mapped_file_new_from_fd(fd, FALSE, &err.error) : nullptr;
        // The mapping stays valid without the descriptor.
        close(fd);
        if (st.st_size > 0 && !mapped) return kErrorNoSuchItem;
        GBytes* bytes = mapped ? g_mapped_file_get_bytes(mapped) : g_bytes_new(nullptr, 0);
        // The bytes object holds its own reference to the mapping, which therefore lasts until the
        // response body lets go of it.
        if (mapped) g_mapped_file_unref(mapped);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg_);
        soup_message_headers_set_content_type(headers, "application/octet-stream", nullptr);
        soup_message_body_append_bytes(soup_server_message_get_response_body(msg_), bytes);
        g_bytes_unref(bytes);
        soup_server_message_set_status(msg_, SOUP_STATUS_OK, nullptr);
        return kSuccess;
    }
    // Only stored here; OnHttp takes it out after OnHttpGet returns, so it has to be set during
    // that call.
    void SetCompletion(std::function<void(int)> done) override { done_ = std::move(done); }
    std::function<void(int)>& Completion() { return done_; }

private:
    SoupServerMessage* msg_;
    GHashTable* query_;
    std::function<void(int)> done_;
};

// Follows one response to its end. It is shared by the two signal handlers and deleted by
// OnFinished.
struct Completion {
    std::function<void(int)> done;
    bool wrote = false;
};

void OnWroteBody(SoupServerMessage*, gpointer data) { static_cast<Completion*>(data)->wrote = true; }

// The message finishes whether or not the client got the response, so the flag from OnWroteBody
// decides: 0 when the body was written, kFailure when the exchange ended earlier.
void OnFinished(SoupServerMessage* msg, gpointer data) {
    auto* c = static_cast<Completion*>(data);
    // Both handlers hold the pointer deleted below, so they are disconnected first.
    g_signal_handlers_disconnect_by_data(msg, data);
    c->done(c->wrote ? 0 : kFailure);
    delete c;
}

}  // namespace

// Sends the current value of each evented variable; one without a value goes out as an empty
// string. Runs on the loop thread.
void DeviceHost::Impl::SendEventedValues() {
    if (!service || evented.empty()) return;
    std::map<std::string, std::string> now;
    {
        // The values are copied under the lock and sent after it is released, so setters do not
        // wait for the kit.
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& name : evented) {
            auto it = values.find(name);
            now[name] = it == values.end() ? std::string() : it->second;
        }
    }
    // One event with every value.
    gupnp_service_freeze_notify(service);
    for (const auto& kv : now) {
        StringValue v(kv.second.c_str());
        gupnp_service_notify_value(service, kv.first.c_str(), &v.value);
    }
    gupnp_service_thaw_notify(service);
}

// The kit's first event to a subscriber lists only the variables it has read from its own service
// description, which it fetches a while after the start: a subscriber that comes before then
// would wait for the next change of each value. Every new subscription is followed by the values.
void DeviceHost::Impl::OnSubscribeRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                                          gpointer data) {
    auto* watch = static_cast<SubscribeWatch*>(data);
    const char* method = soup_server_message_get_method(msg);
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    // A new subscription carries a Callback header and no SID, while a renewal carries the SID.
    // Renewals are left alone, since those subscribers have the values already.
    if (!method || std::strcmp(method, "SUBSCRIBE") != 0 || !soup_message_headers_get_one(headers, "Callback") ||
        soup_message_headers_get_one(headers, "SID"))
        return;
    // Waits for the end of the request, when the status is known and the subscriber has its
    // answer. The closure owns this copy of the watch and frees it through FreeSubscribeWatch.
    g_signal_connect_data(msg, "finished", G_CALLBACK(OnSubscribed), new SubscribeWatch(*watch), FreeSubscribeWatch,
                          GConnectFlags(0));
}

void DeviceHost::Impl::OnSubscribed(SoupServerMessage* msg, gpointer data) {
    auto* watch = static_cast<SubscribeWatch*>(data);
    // A refused subscription gets no values.
    if (soup_server_message_get_status(msg) != SOUP_STATUS_OK) return;
    if (watch->alive.expired()) return;
    watch->impl->SendEventedValues();
}

// Sees requests before the normal handlers do. Returning without a status leaves the request to
// the kit; setting one answers it here.
void DeviceHost::Impl::OnHttp(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* method = soup_server_message_get_method(msg);
    // Description documents, control and eventing stay the kit's.
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) return;
    const std::string p = path ? path : "";
    // The prefix ends in a slash: with a service named "Abc", "/Abc/control.xml" stays with the
    // kit but "/Abcd" goes to OnHttpGet.
    if (p == "/description.xml" || p == "/scpd.xml" || p.compare(0, impl->service_prefix.size(), impl->service_prefix) == 0)
        return;
    SoupHttpGet request(msg, query);
    const Result r = impl->owner->OnHttpGet(request);
    if (r != kSuccess) {
        // kErrorNoSuchItem becomes a 404 page; other failures become a 500 page.
        const bool missing = r == kErrorNoSuchItem;
        const char* page = missing ? "<html><body><h1>404 Not Found</h1></body></html>"
                                    : "<html><body><h1>500 Internal Error</h1></body></html>";
        soup_server_message_set_status(msg, missing ? SOUP_STATUS_NOT_FOUND : SOUP_STATUS_INTERNAL_SERVER_ERROR,
                                       missing ? "Not Found" : "Internal Error");
        // The pages are literals, so libsoup may use them without a copy.
        soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, page, std::strlen(page));
    }
    // Also done for error pages, so a completion that was set is called even if OnHttpGet failed.
    if (request.Completion()) {
        auto* c = new Completion{std::move(request.Completion())};
        g_signal_connect(msg, "wrote-body", G_CALLBACK(OnWroteBody), c);
        g_signal_connect(msg, "finished", G_CALLBACK(OnFinished), c);
    }
}

void DeviceHost::Impl::OnQueryVariable(GUPnPService*, char* variable, GValue* value, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Setters on other threads may be changing the map.
    std::lock_guard<std::mutex> guard(impl->lock);
    auto it = impl->values.find(variable);
    g_value_init(value, G_TYPE_STRING);
    g_value_set_string(value, it == impl->values.end() ? "" : it->second.c_str());
}

// Reads the arguments on the loop thread, runs OnAction on a thread of its own so that a slow
// handler does not hold up the network, then posts the answer back because the kit is used on its
// loop. The kit keeps the action valid until it is returned.
void DeviceHost::Impl::OnActionInvoked(GUPnPService*, GUPnPServiceAction* action, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string name = gupnp_service_action_get_name(action) ? gupnp_service_action_get_name(action) : "";
    std::map<std::string, std::string> in;
    std::vector<std::string> outs;
    auto decl = impl->actions.find(name);
    if (decl != impl->actions.end()) {
        for (const auto& arg : decl->second.in) {
            StringValue v;
            gupnp_service_action_get_value(action, arg.c_str(), &v.value);
            // An argument without a value is left out of the map, so GetArgument reports it as
            // kErrorNoSuchItem.
            if (const char* s = g_value_get_string(&v.value)) in[arg] = s;
        }
        outs = decl->second.out;
    }
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        // Counted before the thread starts; otherwise Stop could see zero while this action was
        // about to use impl.
        ++impl->inflight;
    }
    std::thread([impl, action, name, in, outs] {
        auto call = std::make_shared<ActionCall>(name, in);
        for (const auto& o : outs) call->DeclareOut(o);
        impl->owner->OnAction(*call);
        impl->engine->Post([impl, action, call] {
            for (const auto& kv : call->Out()) {
                StringValue v(kv.second.c_str());
                gupnp_service_action_set_value(action, kv.first.c_str(), &v.value);
            }
            gupnp_service_action_return_success(action);
            std::lock_guard<std::mutex> guard(impl->lock);
            // The last use of impl by this action, after its answer has gone out. Notifying under
            // the lock keeps Stop from going on until the call has finished.
            if (--impl->inflight == 0) impl->idle.notify_all();
        });
    }).detach();
}

// The description is read here, not in Start, so the variable names are known and values can be
// stored before the host runs.
DeviceHost::DeviceHost(DeviceDescription description)
    : description_(std::move(description)), impl_(new Impl) {
    impl_->owner = this;
    ReadScpd(description_.scpd_xml, impl_->actions, impl_->variables, impl_->evented);
}

DeviceHost::~DeviceHost() { Stop(); }

// Writes the two description documents, then creates and announces the device on the loop thread.
// It returns kErrorInvalidState if the host is already started or the engine is not running.
Result DeviceHost::Start(Engine& engine) {
    if (impl_->root) return kErrorInvalidState;
    if (!engine.Running()) return kErrorInvalidState;
    impl_->engine = &engine;
    // Called before any file or device exists, so a failure here leaves nothing to undo.
    Result setup = SetupServices();
    if (setup != kSuccess) return setup;
    impl_->folder.reset(new TempFolder);
    const std::string& dir = impl_->folder->Path();
    const std::string& n = description_.service_name;
    // The control and event addresses start with the service name, the same prefix by which OnHttp
    // recognises the kit's own requests. The name "Abc" gives "/Abc/control.xml" and
    // "/Abc/event.xml".
    const std::string desc =
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>" + XmlEscape(description_.device_type) + "</deviceType>"
        "<friendlyName>" + XmlEscape(description_.friendly_name) + "</friendlyName>"
        "<manufacturer>Brellis</manufacturer><modelName>" + XmlEscape(n) + "</modelName>"
        "<UDN>uuid:" + XmlEscape(description_.uuid) + "</UDN><serviceList><service>"
        "<serviceType>" + XmlEscape(description_.service_type) + "</serviceType>"
        "<serviceId>" + XmlEscape(description_.service_id) + "</serviceId>"
        "<SCPDURL>/scpd.xml</SCPDURL>"
        "<controlURL>/" + XmlEscape(n) + "/control.xml</controlURL>"
        "<eventSubURL>/" + XmlEscape(n) + "/event.xml</eventSubURL>"
        "</service></serviceList></device></root>\n";
    if (dir.empty() || !WriteWholeFile(dir + "/description.xml", desc) ||
        !WriteWholeFile(dir + "/scpd.xml", description_.scpd_xml)) {
        impl_->folder.reset();
        return kErrorInternal;
    }
    Result result = kSuccess;
    Impl* impl = impl_.get();
    const std::string service_type = description_.service_type;
    // Capturing locals by reference is possible because Run waits for the job.
    engine.Run([&, n] {
        GErrorHolder err;
        auto* ctx = static_cast<GUPnPContext*>(engine.Context());
        impl->root = gupnp_root_device_new(ctx, "description.xml", dir.c_str(), &err.error);
        if (!impl->root) {
            std::fprintf(stderr, "upnp: device not created: %s\n", err.error ? err.error->message : "");
            result = kErrorInternal;
            return;
        }
        // Returns a new reference, which Stop releases.
        GUPnPServiceInfo* info = gupnp_device_info_get_service(GUPNP_DEVICE_INFO(impl->root), service_type.c_str());
        if (!info) {
            g_object_unref(impl->root);
            impl->root = nullptr;
            result = kErrorNoSuchItem;
            return;
        }
        impl->service = GUPNP_SERVICE(info);
        // One detailed signal for each declared action: an action called "Get" connects to
        // "action-invoked::Get".
        for (const auto& a : impl->actions) {
            const std::string signal = "action-invoked::" + a.first;
            g_signal_connect(impl->service, signal.c_str(), G_CALLBACK(Impl::OnActionInvoked), impl);
        }
        g_signal_connect(impl->service, "query-variable", G_CALLBACK(Impl::OnQueryVariable), impl);
        impl->service_prefix = "/" + n + "/";
        impl->alive = std::make_shared<int>(0);
        // The path "/" covers the whole server, so OnHttp has to sort out which requests are the
        // kit's.
        soup_server_add_early_handler(gupnp_context_get_server(ctx), "/", Impl::OnHttp, impl, nullptr);
        // Beside the kit's own handler of the event path (removed with the service).
        soup_server_add_early_handler(gupnp_context_get_server(ctx), (impl->service_prefix + "event.xml").c_str(),
                                      Impl::OnSubscribeRequest, new Impl::SubscribeWatch{impl, impl->alive}, Impl::FreeWatch);
        // Comes last because it announces the device, and a control point may call or subscribe as
        // soon as it hears of it.
        gupnp_root_device_set_available(impl->root, TRUE);
    });
    // On success the folder stays until Stop, since the kit serves the documents from it.
    if (result != kSuccess) impl_->folder.reset();
    return result;
}

// Takes the device off the network and releases it. The engine must still be running, as both the
// pending answers and the teardown go through its loop. A stopped host can be started again.
void DeviceHost::Stop() {
    if (!impl_->root || !impl_->engine) return;
    {
        std::unique_lock<std::mutex> guard(impl_->lock);
        // The answers are posted to the loop, so waiting on the loop thread while an action is
        // open would block the work that ends the wait.
        impl_->idle.wait(guard, [&] { return impl_->inflight == 0; });
    }
    Impl* impl = impl_.get();
    impl->engine->Run([impl] {
        auto* ctx = static_cast<GUPnPContext*>(impl->engine->Context());
        soup_server_remove_handler(gupnp_context_get_server(ctx), "/");
        g_signal_handlers_disconnect_by_data(impl->service, impl);
        // From here on, a subscription request that finishes late sees an expired pointer and
        // leaves impl alone.
        impl->alive.reset();
        // The announcements still queued and the goodbyes go out now, and no answer to a search
        // after them: the kit would drop its queue, goodbyes included, when the device goes soon
        // after its start, and would answer searches that came just before the goodbyes after them.
        g_object_run_dispose(G_OBJECT(gupnp_root_device_get_ssdp_resource_group(impl->root)));
        // The service and the root device are separate references, taken in Start, and each needs
        // its own release.
        g_object_unref(impl->service);
        g_object_unref(impl->root);
        impl->service = nullptr;
        impl->root = nullptr;
    });
    // Run does nothing once the engine has stopped, so the pointers are cleared here too.
    impl_->service = nullptr;
    impl_->root = nullptr;
    impl_->folder.reset();
}

// Stores the value first and then tells subscribers, so a query that follows the event finds the
// new value.
Result DeviceHost::SetStateVariable(const std::string& name, const std::string& value) {
    if (!impl_->variables.count(name)) return kErrorNoSuchItem;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->values[name] = value;
    }
    // The value has been stored even when this is returned, so one set before Start is what later
    // queries and new subscribers get.
    if (!impl_->root || !impl_->engine) return kErrorInvalidState;
    Impl* impl = impl_.get();
    auto notify = [impl, name, value] {
        // Stop may have run between the queueing and this call, in which case service is null.
        if (impl->service) gupnp_service_notify(impl->service, name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    };
    // Queued, not waited for: callers may hold a lock that the loop thread also takes.
    const bool queued = impl->engine->OnLoopThread() ? (notify(), true) : impl->engine->Post(notify);
    return queued ? kSuccess : kErrorInvalidState;
}

// A declared variable that was never set gives kSuccess and an empty string; only an undeclared
// name is an error.
Result DeviceHost::GetStateVariable(const std::string& name, std::string& value) {
    if (!impl_->variables.count(name)) return kErrorNoSuchItem;
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto it = impl_->values.find(name);
    value = it == impl_->values.end() ? std::string() : it->second;
    return kSuccess;
}

// ---- RemoteDevice

RemoteDevice::RemoteDevice(Engine* engine, void* proxy, std::string udn, std::string device_type,
                           std::string friendly_name, std::string location)
    : engine_(engine), proxy_(proxy), uuid_(std::move(udn)), device_type_(std::move(device_type)),
      friendly_name_(std::move(friendly_name)), location_(std::move(location)) {}

// proxy_ is borrowed. Its reference is in ControlPoint::Impl::refs and ends with
// ControlPoint::Stop, so a RemoteDevice kept longer must not have its proxy used.
RemoteDevice::~RemoteDevice() = default;

bool RemoteDevice::HasService(const std::string& service_type) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& t : service_types_) {
        if (t == service_type) return true;
    }
    return false;
}

// May be called again for the same service: OnAvailable adds it without variables and Subscribe
// adds the names later. emplace leaves values already received as they are.
void RemoteDevice::AddService(const std::string& service_type, const std::vector<std::string>& variables) {
    std::lock_guard<std::mutex> guard(lock_);
    service_types_.push_back(service_type);
    auto& vars = services_[service_type];
    for (const auto& v : variables) vars.emplace(v, std::string());
}

// A variable known from Subscribe but not yet evented gives kSuccess and an empty string. An
// unknown service or name gives kErrorNoSuchItem and leaves value untouched.
Result RemoteDevice::GetStateVariable(const std::string& service_type, const std::string& name,
                                      std::string& value) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto s = services_.find(service_type);
    if (s == services_.end()) return kErrorNoSuchItem;
    auto v = s->second.find(name);
    if (v == s->second.end()) return kErrorNoSuchItem;
    value = v->second;
    return kSuccess;
}

// Takes over cached values from an earlier object for the same device. service_types_ is not
// changed, so HasService still reflects only what was added through AddService.
void RemoteDevice::CopyStateFrom(const RemoteDevice& other) {
    std::map<std::string, std::map<std::string, std::string>> copy;
    {
        // The other device's lock is released before this one's is taken, so two objects copying
        // from each other cannot deadlock.
        std::lock_guard<std::mutex> guard(other.lock_);
        copy = other.services_;
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& s : copy) {
        // emplace keeps a value this device already has, so an older copy cannot replace a newer
        // event.
        for (const auto& v : s.second) services_[s.first].emplace(v.first, v.second);
    }
}

void RemoteDevice::SetStateVariable(const std::string& service_type, const std::string& name,
                                    const std::string& value) {
    std::lock_guard<std::mutex> guard(lock_);
    // Creates the service or variable entry if there is none.
    services_[service_type][name] = value;
}

// ---- ControlPoint

struct ControlPoint::Impl {
    // State of the control point. Between Start and Stop the device, timer and probe containers
    // are used on the loop thread, which is why they have no lock.
    ControlPoint* owner = nullptr;
    Engine* engine = nullptr;
    GUPnPControlPoint* cp = nullptr;
    // Device identifiers in the form Udn returns, without the "uuid:" prefix. They are kept across
    // Stop and a new Start.
    std::set<std::string> ignored;
    // Every device reported, kept (with its GObject references) until Stop.
    std::map<std::string, std::shared_ptr<RemoteDevice>> devices;
    // Objects replaced after a move or removed after a departure. OnAvailable searches them for
    // old values when a device comes back.
    std::vector<std::shared_ptr<RemoteDevice>> retired;
    // References owned here: the device proxies from OnAvailable and the services from Subscribe.
    std::vector<GObject*> refs;
    // Devices that said goodbye, reported gone when they are not back within the grace time.
    std::map<std::string, GSource*> leaving;
    // The repeated searches go out through a browser of their own: the kit's browser would, after
    // each search, forget every device whose answer was late.
    GSSDPResourceBrowser* searcher = nullptr;
    GSource* search_timer = nullptr;
    static gboolean OnSearchTime(gpointer data);
    // A device reported again after its goodbye may be an answer to a search sent before it
    // left: it is back when it answers at its place. Probes in flight, by UDN.
    std::map<std::string, GCancellable*> probes;
    std::shared_ptr<int> alive;  // Start to Stop; probes' answers hold it weakly
    // Data of one request on its way. It owns msg, and OnProbed frees it whatever the outcome.
    struct Probe {
        Impl* impl;
        std::weak_ptr<int> alive;
        std::string udn;
        SoupMessage* msg;
    };
    void StartProbe(const std::string& udn, const std::string& location);
    void CancelProbe(const std::string& udn);
    static void OnProbed(GObject* session, GAsyncResult* result, gpointer data);

    static void OnAvailable(GUPnPControlPoint*, GUPnPDeviceProxy* proxy, gpointer data);
    static void OnUnavailable(GUPnPControlPoint*, GUPnPDeviceProxy* proxy, gpointer data);
    // Belongs to the timer, which frees it through FreeLeave when it is destroyed.
    struct Leave {
        Impl* impl;
        std::string udn;
    };
    static gboolean OnLeft(gpointer data);
    static void FreeLeave(gpointer data) { delete static_cast<Leave*>(data); }
    void CancelLeave(const std::string& udn);
};

// A device that comes up sends goodbyes before its first announcements; an answer to a search
// can reach us before them. A goodbye followed by the device's return within this time is no
// departure.
constexpr unsigned kLeaveGraceMs = 5000;

namespace {

// Strips the prefix, so "uuid:1234" gives "1234"; an identifier without it is returned whole, and
// null gives an empty string.
std::string Udn(GUPnPDeviceInfo* info) {
    const char* udn = gupnp_device_info_get_udn(info);
    std::string text = udn ? udn : "";
    if (text.compare(0, 5, "uuid:") == 0) text.erase(0, 5);
    return text;
}

// Takes ownership of a GLib string and frees it after copying; null gives an empty string.
std::string TakeString(char* s) {
    std::string text = s ? s : "";
    g_free(s);
    return text;
}

// Held by a service proxy's notify callback. The weak pointer keeps a subscription from prolonging
// the device's life.
struct NotifyTarget {
    std::weak_ptr<RemoteDevice> device;
    std::string service_type;
};

void OnNotify(GUPnPServiceProxy*, const char* variable, GValue* value, gpointer data) {
    auto* target = static_cast<NotifyTarget*>(data);
    auto device = target->device.lock();
    if (!device) return;
    std::string text;
    // A value that is not a string, or is null, is stored as an empty string.
    if (G_VALUE_HOLDS_STRING(value) && g_value_get_string(value)) text = g_value_get_string(value);
    device->SetStateVariable(target->service_type, variable, text);
}

void FreeNotifyTarget(gpointer data) { delete static_cast<NotifyTarget*>(data); }

gboolean Resubscribe(gpointer data) {
    gupnp_service_proxy_set_subscribed(GUPNP_SERVICE_PROXY(data), TRUE);
    return G_SOURCE_REMOVE;
}

// A subscription that failed or lapsed is asked for again a second later.
void OnSubscriptionLost(GUPnPServiceProxy* proxy, GError*, gpointer) {
    GSource* timer = g_timeout_source_new(1000);
    // The timer holds a reference to the proxy, so the proxy still exists when Resubscribe runs;
    // GLib drops that reference together with the timer.
    g_source_set_callback(timer, Resubscribe, g_object_ref(proxy), g_object_unref);
    g_source_attach(timer, g_main_context_get_thread_default());
    // Attaching gave the context its own reference, so the local one can go.
    g_source_unref(timer);
}

}  // namespace

// Sorts a report into four cases. An ignored device is dropped, one at its known place with a
// departure pending is probed, and one at its known place otherwise needs nothing. A new or moved
// device gets a new RemoteDevice and is reported to the listener.
void ControlPoint::Impl::OnAvailable(GUPnPControlPoint*, GUPnPDeviceProxy* proxy, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GUPnPDeviceInfo* info = GUPNP_DEVICE_INFO(proxy);
    const std::string udn = Udn(info);
    if (impl->ignored.count(udn)) return;
    const char* location = gupnp_device_info_get_location(info);
    auto known = impl->devices.find(udn);
    const bool same_place = known != impl->devices.end() && known->second->Location() == (location ? location : "");
    if (same_place && impl->leaving.count(udn)) {
        impl->StartProbe(udn, location ? location : "");
        return;
    }
    // At this point a pending departure can only belong to a device that moved; without this its
    // timer would later remove the new entry.
    impl->CancelLeave(udn);
    // The same device reported again at the same place: the first report stands.
    if (same_place) return;
    const char* type = gupnp_device_info_get_device_type(info);
    // The signal only lends the proxy, so a reference is taken for RemoteDevice's use and released
    // in Stop.
    g_object_ref(proxy);
    impl->refs.push_back(G_OBJECT(proxy));
    auto device = std::make_shared<RemoteDevice>(impl->engine, proxy, udn, type ? type : "",
                                                 TakeString(gupnp_device_info_get_friendly_name(info)),
                                                 gupnp_device_info_get_location(info)
                                                     ? gupnp_device_info_get_location(info) : "");
    GList* services = gupnp_device_info_list_services(info);
    for (GList* l = services; l; l = l->next) {
        const char* st = gupnp_service_info_get_service_type(GUPNP_SERVICE_INFO(l->data));
        if (st) device->AddService(st, {});
        // Each element of the list carries a reference of its own, besides the list itself.
        g_object_unref(l->data);
    }
    g_list_free(services);
    // A device found again keeps the state-variable copies it had until its events refresh them.
    std::shared_ptr<RemoteDevice> before;
    auto old = impl->devices.find(udn);
    if (old != impl->devices.end()) {
        before = old->second;
        impl->retired.push_back(before);
    }
    // Without a current entry the newest retired object with this identifier is used, hence the
    // search from the back.
    for (auto r = impl->retired.rbegin(); !before && r != impl->retired.rend(); ++r) {
        if ((*r)->Uuid() == udn) before = *r;
    }
    if (before) device->CopyStateFrom(*before);
    impl->devices[udn] = device;
    // Called on the loop thread: the listener may call Subscribe here, but InvokeAction refuses
    // this thread. A device that moved gives another OnDeviceAdded without an OnDeviceRemoved for
    // its former object.
    if (impl->owner->listener_) impl->owner->listener_->OnDeviceAdded(device);
}

void ControlPoint::Impl::OnUnavailable(GUPnPControlPoint*, GUPnPDeviceProxy* proxy, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string udn = Udn(GUPNP_DEVICE_INFO(proxy));
    auto it = impl->devices.find(udn);
    // A device that came back at its place keeps its first proxy; one that moved, the new one's.
    const char* location = gupnp_device_info_get_location(GUPNP_DEVICE_INFO(proxy));
    // The location test ignores a goodbye from the old address of a device that has moved. A
    // second goodbye does not restart the timer.
    if (it == impl->devices.end() || it->second->Location() != (location ? location : "") || impl->leaving.count(udn))
        return;
    GSource* timer = g_timeout_source_new(kLeaveGraceMs);
    g_source_set_callback(timer, OnLeft, new Leave{impl, udn}, FreeLeave);
    g_source_attach(timer, g_main_context_get_thread_default());
    // Keeps the reference from creating the timer; CancelLeave gives it back.
    impl->leaving[udn] = timer;
}

// Asks the device for its description to learn whether it is really there. The departure timer
// keeps running meanwhile, so a probe that gets no answer in time changes nothing.
void ControlPoint::Impl::StartProbe(const std::string& udn, const std::string& location) {
    if (probes.count(udn)) return;
    SoupMessage* msg = soup_message_new(SOUP_METHOD_GET, location.c_str());
    // libsoup returns null for an address it cannot parse; the departure then takes its course.
    if (!msg) return;
    GCancellable* cancel = g_cancellable_new();
    probes[udn] = cancel;
    soup_session_send_and_read_async(gupnp_context_get_session(static_cast<GUPnPContext*>(engine->Context())), msg,
                                     G_PRIORITY_DEFAULT, cancel, OnProbed, new Probe{this, alive, udn, msg});
}

// Ends a probe, whether answered, failed or cancelled. The unique pointer frees the probe data on
// each way out.
void ControlPoint::Impl::OnProbed(GObject* session, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
    GErrorHolder err;
    GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(session), result, &err.error);
    if (body) g_bytes_unref(body);
    // Only status 200 counts as being back. body has been released by now and is merely tested for
    // null.
    const bool answered = body && soup_message_get_status(probe->msg) == SOUP_STATUS_OK;
    g_object_unref(probe->msg);
    // After Stop impl may no longer exist, so nothing beyond this point may run. The message is
    // released before, as that is due in either case.
    if (probe->alive.expired()) return;
    Impl* impl = probe->impl;
    impl->CancelProbe(probe->udn);
    // The device answered, so its departure is called off and the listener hears nothing of it.
    if (answered) impl->CancelLeave(probe->udn);
}

void ControlPoint::Impl::CancelProbe(const std::string& udn) {
    auto it = probes.find(udn);
    if (it == probes.end()) return;
    // A request still under way then ends with an error and comes to OnProbed, which frees its
    // data. For a finished one this has no effect.
    g_cancellable_cancel(it->second);
    g_object_unref(it->second);
    probes.erase(it);
}

// Drops both the probe and the departure timer of a device, and does nothing if there are none.
// udn may refer to the key of the entry itself, as in Stop, so it must not be read after the
// erase.
void ControlPoint::Impl::CancelLeave(const std::string& udn) {
    CancelProbe(udn);
    auto it = leaving.find(udn);
    if (it == leaving.end()) return;
    g_source_destroy(it->second);
    g_source_unref(it->second);
    leaving.erase(it);
}

// The grace time has passed without the device coming back, so it is removed and reported gone.
gboolean ControlPoint::Impl::OnLeft(gpointer data) {
    auto* leave = static_cast<Leave*>(data);
    Impl* impl = leave->impl;
    // Copied because the entry and the timer that owns leave are dropped by the next call.
    const std::string udn = leave->udn;
    impl->CancelLeave(udn);  // the loop lets go of leave after this call
    auto it = impl->devices.find(udn);
    if (it == impl->devices.end()) return G_SOURCE_REMOVE;
    auto device = it->second;
    impl->devices.erase(it);
    // Kept so that a later return can take over its values, and because clients may still hold it.
    impl->retired.push_back(device);
    if (impl->owner->listener_) impl->owner->listener_->OnDeviceRemoved(device);
    return G_SOURCE_REMOVE;
}

// The first run activates the searcher, which sends a search by itself; later runs ask for a
// rescan. Returning G_SOURCE_CONTINUE keeps the timer repeating.
gboolean ControlPoint::Impl::OnSearchTime(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!gssdp_resource_browser_get_active(impl->searcher)) {
        gssdp_resource_browser_set_active(impl->searcher, TRUE);  // searches at once
    } else {
        gssdp_resource_browser_rescan(impl->searcher);
    }
    return G_SOURCE_CONTINUE;
}

ControlPoint::ControlPoint(std::string search_target, unsigned search_interval_s)
    : target_(std::move(search_target)), search_interval_s_(search_interval_s), impl_(new Impl) {
    impl_->owner = this;
}

ControlPoint::~ControlPoint() { Stop(); }

// While the engine runs, the set is changed on the loop thread, where OnAvailable reads it without
// a lock. Only later reports are affected: a device already in the list stays.
void ControlPoint::IgnoreUuid(const std::string& uuid) {
    if (impl_->engine && impl_->engine->Running()) {
        Impl* impl = impl_.get();
        impl->engine->Run([impl, uuid] { impl->ignored.insert(uuid); });
    } else {
        impl_->ignored.insert(uuid);
    }
}

// Creates the control point, its searching browser and the timer on the loop thread. The listener
// may be called from that thread before this returns.
Result ControlPoint::Start(Engine& engine) {
    if (impl_->cp) return kErrorInvalidState;
    if (!engine.Running()) return kErrorInvalidState;
    impl_->engine = &engine;
    Impl* impl = impl_.get();
    const std::string target = target_;
    const unsigned interval = search_interval_s_;
    engine.Run([impl, target, interval, &engine] {
        auto* context = static_cast<GUPnPContext*>(engine.Context());
        impl->alive = std::make_shared<int>(0);
        impl->cp = gupnp_control_point_new(context, target.c_str());
        // The handlers are connected before the browser is activated below, so the first answers
        // find them.
        g_signal_connect(impl->cp, "device-proxy-available", G_CALLBACK(Impl::OnAvailable), impl);
        g_signal_connect(impl->cp, "device-proxy-unavailable", G_CALLBACK(Impl::OnUnavailable), impl);
        gssdp_resource_browser_set_mx(GSSDP_RESOURCE_BROWSER(impl->cp), kSearchMx);
        gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(impl->cp), TRUE);
        // The answers reach every browser of the context, the control point's too.
        impl->searcher = gssdp_resource_browser_new(GSSDP_CLIENT(context), target.c_str());
        gssdp_resource_browser_set_mx(impl->searcher, kSearchMx);
        // The activation above already searches, so the timer's first search comes one interval
        // later.
        impl->search_timer = g_timeout_source_new_seconds(interval);
        g_source_set_callback(impl->search_timer, Impl::OnSearchTime, impl, nullptr);
        g_source_attach(impl->search_timer, g_main_context_get_thread_default());
    });
    return impl_->cp ? kSuccess : kErrorInternal;
}

// Ends searching, drops timers, probes and references, and forgets the devices without calling
// OnDeviceRemoved. The engine must still be running.
void ControlPoint::Stop() {
    if (!impl_->cp || !impl_->engine) return;
    Impl* impl = impl_.get();
    impl->engine->Run([impl] {
        // The timer goes before the searcher that its callback uses.
        g_source_destroy(impl->search_timer);
        g_source_unref(impl->search_timer);
        impl->search_timer = nullptr;
        gssdp_resource_browser_set_active(impl->searcher, FALSE);
        g_object_unref(impl->searcher);
        impl->searcher = nullptr;
        // Disconnected before the browser is deactivated, so devices dropped by that cannot start
        // new departure timers.
        g_signal_handlers_disconnect_by_data(impl->cp, impl);
        gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(impl->cp), FALSE);
        while (!impl->leaving.empty()) impl->CancelLeave(impl->leaving.begin()->first);
        while (!impl->probes.empty()) impl->CancelProbe(impl->probes.begin()->first);
        // Cancelled probes still report back later; the expired pointer tells OnProbed to leave
        // impl alone.
        impl->alive.reset();
        for (GObject* o : impl->refs) {
            // Subscribe connected this handler with null data, so it is matched by function and
            // the same null. Without it, a lost subscription could start another timer.
            g_signal_handlers_disconnect_by_func(o, reinterpret_cast<gpointer>(OnSubscriptionLost), nullptr);
            g_object_unref(o);
        }
        impl->refs.clear();
        g_object_unref(impl->cp);
    });
    // Cleared on the calling thread, once Run has returned.
    impl_->cp = nullptr;
    impl_->devices.clear();
    impl_->retired.clear();
}

// Works only on the loop thread, which in practice means from the listener's callbacks; elsewhere
// it returns kErrorInvalidState.
Result ControlPoint::Subscribe(const std::shared_ptr<RemoteDevice>& device, const std::string& service_type,
                               const std::vector<std::string>& variables) {
    if (!impl_->cp || !impl_->engine || !impl_->engine->OnLoopThread()) return kErrorInvalidState;
    GUPnPServiceInfo* info =
        gupnp_device_info_get_service(GUPNP_DEVICE_INFO(device->Proxy()), service_type.c_str());
    if (!info) return kErrorNoSuchItem;
    // The lookup returned a new reference. Keeping it here lets the subscription last until Stop.
    impl_->refs.push_back(G_OBJECT(info));
    GUPnPServiceProxy* proxy = GUPNP_SERVICE_PROXY(info);
    // Done before subscribing, so the variables can already be read, as empty strings, before the
    // first event.
    device->AddService(service_type, variables);
    for (const auto& v : variables) {
        // The callbacks are registered before the subscription is switched on, so the initial
        // event is not missed. Each variable gets its own target, which the kit frees through
        // FreeNotifyTarget.
        gupnp_service_proxy_add_notify_full(proxy, v.c_str(), G_TYPE_STRING, OnNotify,
                                            new NotifyTarget{device, service_type}, FreeNotifyTarget);
    }
    g_signal_connect(proxy, "subscription-lost", G_CALLBACK(OnSubscriptionLost), nullptr);
    gupnp_service_proxy_set_subscribed(proxy, TRUE);
    return kSuccess;
}

namespace {

// Shared by the thread waiting in InvokeAction and the callback on the loop thread. Either may
// finish first, for example after a timeout, and the last holder frees it. The lock covers done,
// result and out.
struct PendingCall {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    Result result = kFailure;
    std::map<std::string, std::string> out;
    std::vector<std::string> out_names;
    GCancellable* cancellable = nullptr;
    GUPnPServiceProxyAction* action = nullptr;  // released on the loop thread when done
    ~PendingCall() {
        if (cancellable) g_object_unref(cancellable);
    }
    // Result and flag change together under the lock, so a waiter that sees done also sees the
    // final result.
    void Finish(Result r) {
        std::lock_guard<std::mutex> guard(lock);
        result = r;
        done = true;
        cv.notify_all();
    }
};

// Codes are unique only within a domain, so the domain is tested first.
Result ErrorResult(const GError* e) {
    if (!e) return kFailure;
    if (e->domain == G_IO_ERROR) {
        // InvokeAction cancels a call only after its wait has run out, so a cancelled call counts
        // as a timeout.
        if (e->code == G_IO_ERROR_CANCELLED || e->code == G_IO_ERROR_TIMED_OUT) return kErrorTimeout;
        if (e->code == G_IO_ERROR_CONNECTION_REFUSED) return kErrorConnectionRefused;
    }
    if (e->domain == GUPNP_CONTROL_ERROR) return kFailure;
    if (e->domain == GUPNP_SERVER_ERROR) return kErrorHttp;
    return kFailure;
}

// Runs on the loop thread when a call ends. It releases the action on both ways out and wakes the
// caller through Finish.
void OnActionDone(GObject* source, GAsyncResult* res, gpointer data) {
    auto* holder = static_cast<std::shared_ptr<PendingCall>*>(data);
    // The shared pointer is copied before its heap holder is deleted, which keeps the call alive
    // to the end of this function.
    std::shared_ptr<PendingCall> call = *holder;
    delete holder;
    GErrorHolder err;
    GUPnPServiceProxyAction* action =
        gupnp_service_proxy_call_action_finish(GUPNP_SERVICE_PROXY(source), res, &err.error);
    if (!action) {
        gupnp_service_proxy_action_unref(call->action);
        call->action = nullptr;
        call->Finish(ErrorResult(err.error));
        return;
    }
    GHashTable* hash = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, nullptr);
    // The table below stores addresses of these elements and of the strings in out_names, so
    // neither vector may change size while it is in use. The table owns neither, hence its null
    // free functions.
    std::vector<GValue> values(call->out_names.size());
    for (std::size_t i = 0; i < call->out_names.size(); ++i) {
        values[i] = G_VALUE_INIT;
        g_value_init(&values[i], G_TYPE_STRING);
        g_hash_table_insert(hash, const_cast<char*>(call->out_names[i].c_str()), &values[i]);
    }
    GErrorHolder rerr;
    Result result = kSuccess;
    std::map<std::string, std::string> out;
    if (!gupnp_service_proxy_action_get_result_hash(action, hash, &rerr.error)) {
        result = ErrorResult(rerr.error);
    } else {
        for (std::size_t i = 0; i < call->out_names.size(); ++i) {
            const char* s = g_value_get_string(&values[i]);
            if (!s) {
                // Names read before the gap stay in out, but InvokeAction copies the map only on
                // success.
                result = kFailure;  // a declared out-argument missing from the answer
                break;
            }
            out[call->out_names[i]] = s;
        }
    }
    for (auto& v : values) g_value_unset(&v);
    g_hash_table_unref(hash);
    gupnp_service_proxy_action_unref(call->action);
    call->action = nullptr;
    {
        // The results must be in place before Finish sets done, because the waiter reads them
        // right after that.
        std::lock_guard<std::mutex> guard(call->lock);
        call->out = std::move(out);
    }
    call->Finish(result);
}

}  // namespace

// Makes an asynchronous call on the loop thread and blocks the caller until it ends or the time is
// up. The loop thread itself is refused, since it would wait for its own work. out is changed only
// when the result is kSuccess.
Result ControlPoint::InvokeAction(const std::shared_ptr<RemoteDevice>& device, const std::string& service_type,
                                  const std::string& action, const std::vector<std::pair<std::string, std::string>>& in,
                                  const std::vector<std::string>& out_names, std::map<std::string, std::string>& out,
                                  unsigned timeout_s) {
    Engine* engine = impl_->engine;
    if (!impl_->cp || !engine || !engine->Running() || engine->OnLoopThread() || !device || !device->Proxy())
        return kErrorInvalidState;
    auto call = std::make_shared<PendingCall>();
    call->out_names = out_names;
    call->cancellable = g_cancellable_new();
    if (!engine->Post([call, device, service_type, action, in] {
            GUPnPServiceInfo* info =
                gupnp_device_info_get_service(GUPNP_DEVICE_INFO(device->Proxy()), service_type.c_str());
            if (!info) {
                call->Finish(kErrorNoSuchItem);
                return;
            }
            GList* names = nullptr;
            GList* values = nullptr;
            // Sized up front, because the value list keeps pointers to the elements.
            std::vector<GValue> gvalues(in.size());
            for (std::size_t i = 0; i < in.size(); ++i) {
                gvalues[i] = G_VALUE_INIT;
                g_value_init(&gvalues[i], G_TYPE_STRING);
                g_value_set_string(&gvalues[i], in[i].second.c_str());
                // The lists only borrow names and values, so freeing them below frees the nodes
                // alone; the names belong to the job's copy of in.
                names = g_list_append(names, const_cast<char*>(in[i].first.c_str()));
                values = g_list_append(values, &gvalues[i]);
            }
            GUPnPServiceProxyAction* a = gupnp_service_proxy_action_new_from_list(action.c_str(), names, values);
            g_list_free(names);
            g_list_free(values);
            for (auto& v : gvalues) g_value_unset(&v);
            call->action = a;
            // The heap copy of the shared pointer keeps the call alive while the request is open,
            // even if the caller has given up; OnActionDone deletes it.
            gupnp_service_proxy_call_action_async(GUPNP_SERVICE_PROXY(info), a, call->cancellable, OnActionDone,
                                                  new std::shared_ptr<PendingCall>(call));
            // The asynchronous operation holds its own reference to the proxy until it finishes.
            g_object_unref(info);
        }))
        return kErrorInvalidState;
    std::unique_lock<std::mutex> guard(call->lock);
    // Connecting and each transfer have their own limit in the HTTP client; this bounds the whole.
    if (!call->cv.wait_for(guard, std::chrono::seconds(2 * timeout_s + 1), [&] { return call->done; })) {
        guard.unlock();
        GCancellable* c = call->cancellable;
        // Cancelled on the loop thread, with call captured so that the cancellable still exists
        // then. OnActionDone runs afterwards and releases the action, but its result reaches no
        // one.
        engine->Post([c, call] { g_cancellable_cancel(c); });
        return kErrorTimeout;
    }
    if (call->result == kSuccess) out = call->out;
    return call->result;
}

}  // namespace upnp
}  // namespace platform
