#include "common/xfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <boost/filesystem.hpp>
#include <json/writer.h>

#include "common/PathHelper.h"
#include "common/StrHelper.h"

namespace tessary {
namespace filesystem {

namespace {

const char kBadPathText[] = "路径过长或文件系统错误,无法处理:";

// Numbers of a server item. Integers, booleans, finite doubles and decimal texts are read;
// anything else gives 0.
std::uint64_t ReadU64(const Json::Value& v) {
    if (v.isUInt64()) return v.asUInt64();
    if (v.isInt64()) return static_cast<std::uint64_t>(v.asInt64());
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (v.isDouble()) {
        const double d = v.asDouble();
        if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
        if (std::isfinite(d) && d < 0 && d >= -9223372036854775808.0)
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
        return 0;
    }
    if (v.isString()) {
        const std::string s = v.asString();
        if (s.empty()) return 0;
        char* end = nullptr;
        errno = 0;
        if (s[0] == '-') {
            const long long n = std::strtoll(s.c_str(), &end, 10);
            return (errno == 0 && end && *end == '\0') ? static_cast<std::uint64_t>(n) : 0;
        }
        const unsigned long long n = std::strtoull(s.c_str(), &end, 10);
        return (errno == 0 && end && *end == '\0') ? static_cast<std::uint64_t>(n) : 0;
    }
    return 0;
}

std::string ReadString(const Json::Value& v) {
    return v.isString() ? v.asString() : std::string();
}

// Sort key of a code point that orders like UTF-16 code units: supplementary characters
// (surrogate pairs, 0xD800..) come before U+E000..U+FFFF.
std::uint32_t Utf16OrderKey(wchar_t c) {
    const std::uint32_t cp = static_cast<std::uint32_t>(c);
    if (cp >= 0xE000 && cp <= 0xFFFF) return cp + 0x200000;
    return cp;
}

wchar_t FoldAscii(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

}  // namespace

std::shared_ptr<xfile> xfile::from_local_path(const std::wstring& full_path, std::string& error_text) {
    try {
        auto record = std::make_shared<xfile>();
        const std::wstring generic = GetGenericPath(full_path);
        const std::string native = ToUtf8(generic);
        struct stat st;
        if (::lstat(native.c_str(), &st) != 0) {
            const int err = errno;
            if (err != ENOENT && err != ENOTDIR) {
                error_text = boost::filesystem::filesystem_error(
                                 "boost::filesystem::symlink_status", boost::filesystem::path(native),
                                 boost::system::error_code(err, boost::system::system_category()))
                                 .what();
                return nullptr;
            }
            error_text = std::string(kBadPathText) + UnicodeToAnsi(full_path);
            return nullptr;
        }
        if (S_ISDIR(st.st_mode)) {
            record->type = 0;
            record->size = 0;
        } else if (S_ISREG(st.st_mode)) {
            record->type = 1;
            record->size = static_cast<std::uint64_t>(st.st_size);
        } else {
            error_text = std::string(kBadPathText) + UnicodeToAnsi(full_path);
            return nullptr;
        }
        record->path = generic;
        record->name = GetGenericFileName(full_path);
        record->mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
        return record;
    } catch (const std::exception& e) {
        error_text = e.what();
        return nullptr;
    }
}

void xfile::from_server_json(xfile& record, const Json::Value& item) {
    static const Json::Value kNull;
    auto get = [&item](const char* key) -> const Json::Value& {
        if (!item.isObject()) return kNull;
        const Json::Value* v = item.find(key, key + std::char_traits<char>::length(key));
        return v ? *v : kNull;
    };
    record.name = FromUtf8(ReadString(get("name")));
    record.mtime = ReadU64(get("mtime"));
    record.version = static_cast<std::int64_t>(ReadU64(get("file_version")));
    record.opver = ReadU64(get("op_version"));
    record.xid = ReadU64(get("xid"));
    record.pxid = ReadU64(get("parent_xid"));
    record.sha1 = ReadString(get("sha1"));
    record.status = static_cast<std::int32_t>(static_cast<std::uint32_t>(ReadU64(get("status"))));
    record.locked = item.isObject() && item.isMember("locked")
                        ? static_cast<std::int32_t>(ReadU64(get("locked")))
                        : 0;
    if (record.space_type == 0)
        record.role = 5;
    else if (record.space_type == 1)
        record.role = role_level(ReadU64(get("role")));
    if (!record.sha1.empty()) {
        record.type = 1;
        record.size = ReadU64(get("xsize"));
    } else {
        record.type = 0;
        record.size = 0;
    }
}

Json::Value xfile::to_json() const {
    Json::Value v(Json::objectValue);
    v["name"] = ToUtf8(name);
    v["path"] = ToUtf8(path);
    v["size"] = Json::Value(static_cast<Json::UInt64>(size));
    v["mtime"] = Json::Value(static_cast<Json::UInt64>(mtime));
    v["version"] = Json::Value(static_cast<Json::Int64>(version));
    v["opver"] = Json::Value(static_cast<Json::UInt64>(opver));
    v["xid"] = Json::Value(static_cast<Json::UInt64>(xid));
    v["pxid"] = Json::Value(static_cast<Json::UInt64>(pxid));
    v["type"] = type;
    v["sha1"] = sha1;
    v["role"] = role;
    v["space_type"] = space_type;
    v["status"] = status;
    v["locked"] = locked;
    return v;
}

std::string xfile::to_json_string() const {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, to_json()) + "\n";
}

std::string xfile::utf8_name() const {
    return ToUtf8(name);
}

std::string xfile::utf8_path() const {
    return ToUtf8(path);
}

std::wstring xfile::describe() const {
    return L"path:" + path + L", name:" + name + L", xid:" + std::to_wstring(xid) + L" pxid:" +
           std::to_wstring(pxid);
}

bool xfile_path_less(const xfile& a, const xfile& b) {
    const std::wstring& pa = a.path;
    const std::wstring& pb = b.path;
    const std::size_t n = pa.size() < pb.size() ? pa.size() : pb.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (pa[i] == pb[i]) continue;  // most of two paths is a shared prefix
        const std::uint32_t ka = Utf16OrderKey(FoldAscii(pa[i]));
        const std::uint32_t kb = Utf16OrderKey(FoldAscii(pb[i]));
        if (ka != kb) return ka < kb;
    }
    return pa.size() < pb.size();
}

bool xfile_path_less(const std::shared_ptr<xfile>& a, const std::shared_ptr<xfile>& b) {
    return xfile_path_less(*a, *b);
}

std::int32_t role_level(std::uint64_t mask) {
    switch (mask) {
        case 0x0ULL: return 0;
        case 0x11ULL: return 1;
        case 0x111ULL: return 2;
        case 0x1111ULL: return 3;
        case 0x11111ULL: return 4;
        case 0x11111111ULL: return 5;
        default: return -1;
    }
}

std::wstring role_level_name(std::int32_t level) {
    switch (level) {
        case 0: return L"不可见";
        case 1: return L"查看者";
        case 2: return L"编辑者";
        case 3: return L"操作者";
        case 4: return L"管理者";
        case 5: return L"所有者";
        default: return L"未知角色";
    }
}

std::shared_ptr<xfile> make_local_xfile(const std::wstring& full_path, std::string& error_text) {
    return xfile::from_local_path(full_path, error_text);
}

}  // namespace filesystem
}  // namespace tessary
