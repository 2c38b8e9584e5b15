/*
 * Carries a JSON call over the HTTP transport and boils transport result and reply down to one
 * ErrorNo. perform() writes the body, runs the transfer, which can call back into parseReplyBody,
 * and then takes the code from the reply reader if one is set, else from the strictly parsed
 * envelope. m_bodyParse and m_parsed hand the parse from the callback to perform(), so the text is
 * not parsed strictly twice. The JsonHlp functions below do the writing, the strict parsing and
 * the typed member reads without throwing on bad replies.
 */
#include "vaultlink/JsonRequest.h"

#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "common/LogTools.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/UserContext.h"

namespace JsonHlp {

namespace {

// Writer and readers are made once per thread: their set-up costs more than a small body.
Json::StreamWriter& CompactWriter() {
    thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    return *writer;
}

Json::CharReader& StrictReader() {
    thread_local std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = false;
        builder["strictRoot"] = true;
        // Text after the value makes the whole reply something other than JSON.
        builder["failIfExtra"] = true;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
}

}  // namespace

std::string WriteCompact(const Json::Value& value) {
    thread_local std::ostringstream out;
    // str() replaces the text but keeps the stream's error flags; clear() resets those, so one
    // failed write does not silence the later ones on this thread.
    out.str(std::string());
    out.clear();
    CompactWriter().write(value, &out);
    std::string text = out.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Parses into a local value and swaps it in only when accepted, so out is unchanged on false. The
// catch is needed because jsoncpp throws, rather than returning false, when the nesting exceeds
// its stack limit.
bool ParseStrict(const std::string& text, Json::Value& out) {
    try {
        std::string errors;
        Json::Value value;
        if (!StrictReader().parse(text.data(), text.data() + text.size(), &value, &errors)) return false;
        if (!value.isObject() && !value.isArray()) return false;
        out.swap(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// Looks a member up without inserting it, as operator[] on a non-const value would. The isObject
// test comes first because find() throws on a value such as an array or a number.
const Json::Value* Member(const Json::Value& object, const char* key) {
    if (!object.isObject() || !key) return nullptr;
    return object.find(key, key + std::strlen(key));
}

}  // namespace

bool GetInt(const Json::Value& object, const char* key, int& out) {
    const Json::Value* v = Member(object, key);
    // isIntegral lets a real without a fraction through, so 3.0 reads as 3, while 3.5, true and
    // "3" are refused. isInt adds the range: 3000000000 is integral but does not fit, and out
    // keeps its value.
    if (!v || !v->isIntegral() || !v->isInt()) return false;
    out = v->asInt();
    return true;
}

bool GetInt64(const Json::Value& object, const char* key, long long& out) {
    const Json::Value* v = Member(object, key);
    if (!v || !v->isIntegral() || !v->isInt64()) return false;
    out = v->asInt64();
    return true;
}

bool GetUInt64(const Json::Value& object, const char* key, unsigned long long& out) {
    const Json::Value* v = Member(object, key);
    if (!v || !v->isIntegral() || !v->isUInt64()) return false;
    out = v->asUInt64();
    return true;
}

bool GetString(const Json::Value& object, const char* key, std::string& out) {
    const Json::Value* v = Member(object, key);
    if (!v || !v->isString()) return false;
    out = v->asString();
    return true;
}

}  // namespace JsonHlp

CJsonRequest::CJsonRequest(const std::string& url, const HttpHlp::KeyValueParams& headers, const Json::Value& body)
    : m_headerText(headers.text()), m_body(body) {
    setURL(url.c_str());
}

// A numeric "code" wins over the transfer's result: {"code":5} gives 5 even after a failed
// transfer. {} and {"code":null} give the transfer's result, {"code":"5"} gives Err_DataInvalid.
ErrorNo CJsonRequest::EnvelopeCode(const Json::Value& reply, ErrorNo transfer) {
    if (!reply.isObject()) return Err_DataInvalid;
    const Json::Value* value = reply.find("code", "code" + 4);
    if (!value || value->isNull()) return transfer;  // a JSON reply without "code" after a failed transfer is no success
    if (value->isIntegral() && value->isInt()) return static_cast<ErrorNo>(value->asInt());
    return Err_DataInvalid;
}

const Json::Value* CJsonRequest::parseReplyBody(Json::Value& scratch) {
    if (JsonHlp::ParseStrict(m_recvData, m_parsed)) {
        m_bodyParse = BodyParse::Strict;
        return &m_parsed;
    }
    // Recorded before the base class looks, so a body that only its laxer parse accepts still ends
    // as Err_JsonInvalid in perform().
    m_bodyParse = BodyParse::Invalid;
    // Not strict JSON: the transfer's own, laxer look still decides what it logs.
    return CHttpBase::parseReplyBody(scratch);
}

ErrorNo CJsonRequest::perform() {
    m_postData = m_body.isNull() ? std::string() : JsonHlp::WriteCompact(m_body);
    setSendHeader(m_headerText.c_str());
    const bool security = IsSecurityCallInterface();
    const bool debug = GLobalData::GetInstance().EnableDebugLog();

    // Clears what an earlier perform() on the same object left, so an old parse is not taken for
    // the new reply.
    m_bodyParse = BodyParse::NotTried;
    m_parsed = Json::Value();
    ErrorNo transfer = CHttpBase::perform();
    m_resultText = m_recvData;

    // Calls to a security interface are logged only for a real transfer error, and then without
    // the posted body.
    if ((debug && !security) || (transfer != Err_None && !IsNotRealErrorCallInterface(transfer))) {
        std::string postData = security ? std::string() : HttpLog::BodyForLog(m_postData);
        LogTools::WriteLogA("CJsonRequest::perform调用接口【url=%s】输入参数【PostData=%s\nHeader=%s】,返回值=%d,返回数据=%s\n%s",
                            m_url.c_str(), postData.c_str(), HttpLog::HeadersForLog(m_headerText).c_str(),
                            static_cast<int>(transfer), HttpLog::BodyForLog(m_resultText).c_str(),
                            std::string(43, '-').c_str());
    }

    // A failed transfer that did bring text goes on, since the service may explain the failure in
    // an envelope whose code says more than the transport's.
    if (transfer != Err_None && m_resultText.empty()) return transfer;
    // What came before a cancel is no answer of the service, whatever it says.
    if (transfer == Err_UserCancel) {
        m_resultText.clear();
        return transfer;
    }

    ErrorNo code = Err_None;
    if (m_replyReader) {
        code = m_replyReader(m_resultText, transfer);
        // The transfer skipped its own look at the body, which reports a bad body or a failing "code".
        if (code == Err_JsonInvalid) {
            LogTools::WriteLogA("接口【%s】返回数据错误 :%s", m_url.c_str(), HttpLog::BodyForLog(m_resultText).c_str());
        } else if (transfer == Err_None && code != Err_None && code != Err_DataInvalid &&
            (debug || !IsNotRealErrorCallInterface(code))) {
            std::string line = m_url + "  接口返回数据错误  " + HttpLog::BodyForLog(m_resultText);
            if (!security) line += ",post data=" + HttpLog::BodyForLog(m_postData);
            line += "\n------------------!!!--------------------";
            LOG_ERROR_REPORT_A(line);
        }
    } else {
        // NotTried means the transfer did not call parseReplyBody, so the text is parsed here;
        // otherwise its verdict is reused.
        if (m_bodyParse == BodyParse::NotTried)
            m_bodyParse = JsonHlp::ParseStrict(m_resultText, m_parsed) ? BodyParse::Strict : BodyParse::Invalid;
        if (m_bodyParse != BodyParse::Strict) return Err_JsonInvalid;
        // Swapping avoids copying the tree. The previous result lands in m_parsed, which the next
        // perform() resets.
        m_result.swap(m_parsed);
        code = EnvelopeCode(m_result, transfer);
    }

    // Stands after both branches, so an expired session is announced whether the code came from
    // the reader or from the envelope.
    if (code == LOGIN_REQUIRED) {
        LogTools::WriteLogA("CJsonRequest::perform返回LOGIN_REQUIRED,通知token过期");
        CUserContext::GetInstance().PostNeedRelogin();
    }
    return code;
}
