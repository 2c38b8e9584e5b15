/*
 * Builds file and folder records from a local path or a server item, writes them out as JSON, and
 * orders them by path. Both sources fill the same xfile struct, but not the same fields: a local
 * record has no sha1, ids or versions, and a server record gets no path here. sha1_text stores the
 * digest compactly, and its set function picks the storage form that copying, comparing and
 * reading back all rely on. The role helpers turn the server's bit mask into a small level and a
 * display name.
 */
#include "common/xfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include <boost/filesystem.hpp>
#include <json/writer.h>

#include "common/PathHelper.h"
#include "common/StrHelper.h"

namespace tessary {
namespace filesystem {

namespace {

// Prefix for a path that does not exist or is neither a folder nor a regular file; the path itself
// is appended.
const char kBadPathText[] = "路径过长或文件系统错误,无法处理:";

// Numbers of a server item. Integers, booleans, finite doubles and decimal texts are read;
// anything else gives 0.
std::uint64_t ReadU64(const Json::Value& v) {
    if (v.isUInt64()) return v.asUInt64();
    // Negative numbers wrap around: -1 becomes 2^64 - 1, and a caller that casts back to a signed
    // type, as for version, gets -1 again.
    if (v.isInt64()) return static_cast<std::uint64_t>(v.asInt64());
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (v.isDouble()) {
        const double d = v.asDouble();
        // The range checks keep the casts defined, since converting a double outside the target's
        // range is undefined behaviour. Fractions are cut off, so 2.9 gives 2.
        if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
        if (std::isfinite(d) && d < 0 && d >= -9223372036854775808.0)
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
        return 0;
    }
    if (v.isString()) {
        const std::string s = v.asString();
        if (s.empty()) return 0;
        char* end = nullptr;
        // strtoll and strtoull report overflow only through errno, so it must be cleared first.
        // The end test rejects trailing characters: "12" gives 12, while "12a" and "1.5" give 0.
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
    // The shift lifts this range above the highest code point, 0x10FFFF: U+FF01 gets key 0x20FF01
    // and sorts after U+1F600, whose key stays 0x1F600.
    if (cp >= 0xE000 && cp <= 0xFFFF) return cp + 0x200000;
    return cp;
}

wchar_t FoldAscii(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

}  // namespace

// Takes type, size and time from a single lstat call, so they describe the same moment. A symbolic
// link is seen as itself, neither folder nor regular file, and is refused. sha1 stays empty even
// for a file, so for local records type, not sha1, tells files from folders.
std::shared_ptr<xfile> xfile::from_local_path(const std::wstring& full_path, std::string& error_text) {
    try {
        auto record = std::make_shared<xfile>();
        const std::wstring generic = GetGenericPath(full_path);
        const std::string native = ToUtf8(generic);
        struct stat st;
        if (::lstat(native.c_str(), &st) != 0) {
            // Saved at once, because later calls may overwrite errno.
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
        // mtime is unsigned, so a time before 1970 is stored as 0 instead of wrapping to a huge
        // value.
        record->mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
        return record;
    } catch (const std::exception& e) {
        error_text = e.what();
        return nullptr;
    }
}

// ---------------------------------------------------------------- sha1_text

namespace {

// 0..15 for a digit of the case asked for (digits count as both), -1 otherwise.
int hex_value(char c, bool upper) {
    if (c >= '0' && c <= '9') return c - '0';
    const char a = upper ? 'A' : 'a';
    if (c >= a && c <= a + 5) return c - a + 10;
    return -1;
}

// Packs 40 digits into 20 bytes, first digit in the high half: "a3" becomes 0xA3. The caller must
// have checked the length. On failure out may be partly written.
bool pack_hex(const char* text, bool upper, unsigned char* out) {
    for (int i = 0; i < 20; ++i) {
        const int high = hex_value(text[2 * i], upper);
        const int low = hex_value(text[2 * i + 1], upper);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

}  // namespace

sha1_text::sha1_text(const char* text) {
    set(text ? text : "", text ? std::strlen(text) : 0);
}

// kind_ needs a valid value before the assignment, which releases the old content and would
// otherwise delete through a garbage pointer.
sha1_text::sha1_text(const sha1_text& other) : kind_(kEmpty) {
    *this = other;
}

sha1_text::sha1_text(sha1_text&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    kind_ = other.kind_;
    // The byte copy also carries a heap pointer across, so the source must give up ownership or
    // the string would be deleted twice.
    other.kind_ = kEmpty;
}

sha1_text& sha1_text::operator=(const sha1_text& other) {
    if (this == &other) return *this;
    // Heap text has to be cloned through set; copying the raw bytes would leave two owners of one
    // string.
    if (other.kind_ == kOther) {
        const std::string* text = other.other();
        set(text->data(), text->size());
        return *this;
    }
    release();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    kind_ = other.kind_;
    return *this;
}

sha1_text& sha1_text::operator=(sha1_text&& other) noexcept {
    if (this == &other) return *this;
    release();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    kind_ = other.kind_;
    other.kind_ = kEmpty;
    return *this;
}

sha1_text& sha1_text::operator=(const std::string& text) {
    set(text.data(), text.size());
    return *this;
}

sha1_text& sha1_text::operator=(const char* text) {
    set(text ? text : "", text ? std::strlen(text) : 0);
    return *this;
}

// Chooses the one storage form for a text. Lower case is tried first, so 40 plain digits are
// always kLower and never kUpper; 40 digits of mixed case fail both attempts and go to the heap
// with their spelling intact. Because equal texts therefore get equal kinds, operator== may
// compare kinds first.
void sha1_text::set(const char* text, std::size_t size) {
    unsigned char packed[20];
    unsigned char kind = kEmpty;
    if (size == 40 && pack_hex(text, false, packed))
        kind = kLower;
    else if (size == 40 && pack_hex(text, true, packed))
        kind = kUpper;
    else if (size != 0)
        kind = kOther;
    // Allocated before the old content is released: text may point into the string held now, and
    // if the allocation throws, the object is unchanged.
    std::string* held = kind == kOther ? new std::string(text, size) : nullptr;
    release();
    if (held)
        std::memcpy(bytes_, &held, sizeof held);
    else
        std::memcpy(bytes_, packed, sizeof packed);
    kind_ = kind;
}

void sha1_text::release() noexcept {
    if (kind_ == kOther) delete other();
    kind_ = kEmpty;
}

// Valid only while kind_ is kOther; for other kinds the bytes are not a pointer. memcpy is used
// because bytes_ has no alignment fit for a pointer.
const std::string* sha1_text::other() const {
    std::string* held = nullptr;
    std::memcpy(&held, bytes_, sizeof held);
    return held;
}

std::string sha1_text::str() const {
    if (kind_ == kEmpty) return std::string();
    if (kind_ == kOther) return *other();
    std::string out = BytesToHexStringA(bytes_, sizeof bytes_);
    if (kind_ == kUpper)
        for (char& c : out)
            if (c >= 'a') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::size_t sha1_text::size() const {
    return kind_ == kEmpty ? 0 : kind_ == kOther ? other()->size() : 40;
}

bool sha1_text::same_folded(const sha1_text& other) const {
    const bool packed = kind_ == kLower || kind_ == kUpper;
    const bool other_packed = other.kind_ == kLower || other.kind_ == kUpper;
    // Both cases pack to the same bytes, so "AB..." and "ab..." match without being expanded.
    if (packed && other_packed) return std::memcmp(bytes_, other.bytes_, sizeof bytes_) == 0;
    if (kind_ == kEmpty || other.kind_ == kEmpty) return kind_ == other.kind_;
    // At least one side is heap text here, perhaps 40 digits of mixed case that still match a
    // packed value. The leading :: selects the global function; the overloads of this namespace
    // are themselves built on same_folded.
    return ::SameSha1Hex(str(), other.str());
}

bool operator==(const sha1_text& a, const sha1_text& b) {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == sha1_text::kEmpty) return true;
    if (a.kind_ == sha1_text::kOther) return *a.other() == *b.other();
    return std::memcmp(a.bytes_, b.bytes_, sizeof a.bytes_) == 0;
}

std::ostream& operator<<(std::ostream& out, const sha1_text& text) {
    return out << text.str();
}

bool SameSha1Hex(const sha1_text& a, const sha1_text& b) {
    return a.same_folded(b);
}

bool SameSha1Hex(const sha1_text& a, const std::string& b) {
    return a.same_folded(sha1_text(b));
}

bool SameSha1Hex(const std::string& a, const sha1_text& b) {
    return sha1_text(a).same_folded(b);
}

// Leaves path, and a space_type set beforehand, as they are. Each key goes through get, which
// answers with a shared null value when the key is missing or item is not an object, so the
// readers fall back to 0 or empty.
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
    // Narrowing through 32 unsigned bits keeps a negative status: -1 is read as 2^64 - 1, cut to
    // 0xFFFFFFFF and stored as -1.
    record.status = static_cast<std::int32_t>(static_cast<std::uint32_t>(ReadU64(get("status"))));
    record.locked = item.isObject() && item.isMember("locked")
                        ? static_cast<std::int32_t>(ReadU64(get("locked")))
                        : 0;
    // In a personal space the role is fixed at the top level and the item's mask is not read. For
    // a space_type other than 0 or 1 the role keeps its earlier value.
    if (record.space_type == 0)
        record.role = 5;
    else if (record.space_type == 1)
        record.role = role_level(ReadU64(get("role")));
    // The digest alone decides the type: an item without sha1 becomes a folder, and its "xsize" is
    // ignored.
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
    // The casts name the exact 64-bit types that Json::Value has constructors for; std::uint64_t
    // may be a different built-in type of the same width, which would make the call ambiguous.
    v["size"] = Json::Value(static_cast<Json::UInt64>(size));
    v["mtime"] = Json::Value(static_cast<Json::UInt64>(mtime));
    v["version"] = Json::Value(static_cast<Json::Int64>(version));
    v["opver"] = Json::Value(static_cast<Json::UInt64>(opver));
    v["xid"] = Json::Value(static_cast<Json::UInt64>(xid));
    v["pxid"] = Json::Value(static_cast<Json::UInt64>(pxid));
    v["type"] = type;
    v["sha1"] = sha1.str();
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

// Paths that differ only in ASCII case are equivalent: neither is less, so a container ordered by
// this keeps them as one key. A path sorts before its extensions, so a folder precedes its
// contents, though not always directly: "/a", "/a-b", "/a/c" is the order, because '-' is below
// '/'.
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

// Both pointers must be non-null.
bool xfile_path_less(const std::shared_ptr<xfile>& a, const std::shared_ptr<xfile>& b) {
    return xfile_path_less(*a, *b);
}

// Only exact masks count, so a partial combination such as 0x101 gives -1 and not the nearest
// level.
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

// Level 0 has its own name, meaning not visible, and is distinct from the unknown role shown for
// -1.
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
