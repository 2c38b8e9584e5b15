/*
 * Uploads one local file as a form: headers built from the session's token and user agent go with
 * the caller's delegates to CHttpUpload, whose result is returned unchanged.
 */
#include "vaultlink/UploadForm.h"

#include "vaultlink/GLobalData.h"
#include "vaultlink/HttpTransfer.h"
#include "vaultlink/UserContext.h"

void make_upload_headers(const std::string& token, HttpHlp::KeyValueParams& headers, const std::string& version) {
    headers.add("Connection", "Keep-Alive");
    headers.add("X-Auth-Token", token);
    headers.add("User-Agent", GLobalData::GetInstance().GetUserAgent());
}

ErrorNo NetCore::UploadForm(const char* url, const std::wstring& path, unsigned lowSpeedTime, CancelDelegate cancel,
                            ProgressDelegate progress) {
    HttpHlp::KeyValueParams headers;
    // getToken returns a copy, so a renewal during the upload leaves these headers as they are.
    make_upload_headers(CUserContext::GetInstance().getToken(), headers, "2");
    CHttpUpload upload;
    upload.SetUploadSendHeader(headers.text());
    upload.setCancelDelegate(cancel);
    upload.setProgressDelegate(progress);
    return upload.uploadForm(url, path, lowSpeedTime);
}
