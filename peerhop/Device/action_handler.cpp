/*
 * Answers a peer's request for a file by passing its question to the local service and trading the
 * returned path for a download token. The constructor fills a table from action name to handler,
 * and do_handle_action looks the name up there. A handler reports failure by returning false,
 * which is logged and goes no further.
 */
#include "peerhop/Device/action_handler.h"

#include <iostream>

#include "common/LanRecords.h"
#include "common/StrHelper.h"
#include "peerhop/Device/file_transfer_device.h"
#include "peerhop/service_process.h"
#include "peerhop/service_rpc.h"

action_handler::action_handler(file_transfer_device* device) : device_(device) {
    handlers_.emplace("DiscoveryFile", [this](platform::upnp::ActionCall& a, TessaryError& e) {
        return _discovery_handler(a, e);
    });
}

bool action_handler::do_handle_action(platform::upnp::ActionCall& action, TessaryError& error) {
    auto it = handlers_.find(action.Name());
    // An action without a handler is accepted silently and leaves the error untouched.
    if (it == handlers_.end()) return true;
    if (it->second(action, error)) return true;
    PEERHOP_ERROR(action.Name() << " : code = " << error.code << " msg: " << UnicodeToUtf8(error.message));
    return true;
}

bool action_handler::_discovery_handler(platform::upnp::ActionCall& action, TessaryError& error) {
    std::cout << "action call _discovery_handler" << std::endl;
    std::string params;
    if (action.GetArgument("params", params) != platform::upnp::kSuccess) return false;
    std::string reply_text;
    if (!local_service::rpc_call(error, params, reply_text)) return false;
    lan_reply reply;
    if (!reply.from_json(reply_text)) {
        error.code = 4;
        error.message = L"LAN_RE_PARSE_ERROR : " + AnsiToUnicode(reply_text);
        return false;
    }
    // The call itself worked, but the service refused; its own code and text are carried over into
    // the error.
    if (reply.code != 0) {
        error.code = reply.code;
        error.message = L"local_service::find_file error : " + AnsiToUnicode(reply.msg);
        return false;
    }
    const std::string path =
        reply.data.isObject() && reply.data["path"].isString() ? reply.data["path"].asString() : std::string();
    // The peer gets only the token, not the local path. A reply without a text "path" still gets a
    // token, one that stands for an empty path.
    const std::string token = device_->make_token(path);
    const int ret = action.SetArgument("result", token);
    if (ret != platform::upnp::kSuccess) {
        error.code = ret;
        error.message = L"ret = action->SetArgumentValue(A_R_DATA, token.c_str()) error";
        return false;
    }
    return true;
}
