/*
 * Turns a page reply into records while the text streams past, without building a document first.
 * read clears what the last call left and lets the parser drive page_handler, which fills a row of
 * scalars per item and hands it to make_record; then it maps the envelope's code. When that parse
 * is refused, the partial records are dropped and the text goes through the general reader.
 * Records stay in items_ until take_items, so they must be taken before the next read.
 */
#include "corvane/scan/snapshot_page_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <rapidjson/reader.h>
#include <rapidjson/memorystream.h>

#include "common/StrHelper.h"
#include "vaultlink/JsonRequest.h"

namespace tessary {
namespace filesystem {

namespace {

// One JSON value as the item reader needs it.
struct scalar {
    // absent means the key never came, null that it came as null; other stands for an object or
    // array, whose content is not kept.
    enum kind_t { absent, null, boolean, i64, u64, dbl, str, other } kind = absent;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string s;
};

// The same reading of numbers as the record's JSON reader: integers, booleans, finite doubles
// and decimal texts; anything else 0.
std::uint64_t to_u64(const scalar& v) {
    switch (v.kind) {
        case scalar::u64: return v.u;
        case scalar::i64: return static_cast<std::uint64_t>(v.i);
        case scalar::boolean: return v.b ? 1 : 0;
        case scalar::dbl:
            // The bounds come before the cast because converting a double outside the target's
            // range is undefined. The upper bound is 2^64 itself, hence "<"; negatives go through
            // int64, so -1.5 becomes -1 and then 2^64-1.
            if (std::isfinite(v.d) && v.d >= 0 && v.d < 18446744073709551616.0) return static_cast<std::uint64_t>(v.d);
            if (std::isfinite(v.d) && v.d < 0 && v.d >= -9223372036854775808.0)
                return static_cast<std::uint64_t>(static_cast<std::int64_t>(v.d));
            return 0;
        case scalar::str: {
            if (v.s.empty()) return 0;
            char* end = nullptr;
            // Cleared first, since a successful conversion does not reset it. strtoull would
            // accept a minus and wrap the value, so negative texts go to strtoll, which reports
            // those below -2^63. The end check turns "12a" into 0.
            errno = 0;
            if (v.s[0] == '-') {
                const long long n = std::strtoll(v.s.c_str(), &end, 10);
                return (errno == 0 && end && *end == '\0') ? static_cast<std::uint64_t>(n) : 0;
            }
            const unsigned long long n = std::strtoull(v.s.c_str(), &end, 10);
            return (errno == 0 && end && *end == '\0') ? static_cast<std::uint64_t>(n) : 0;
        }
        default: return 0;
    }
}

const std::string& to_text(const scalar& v) {
    static const std::string empty;
    return v.kind == scalar::str ? v.s : empty;
}

// The envelope's "code" as an ErrorNo: an integral number in int range, else 14.
ErrorNo code_of(const scalar& v, ErrorNo transfer) {
    switch (v.kind) {
        case scalar::absent:
        case scalar::null: return transfer;
        case scalar::i64:
            return (v.i >= INT32_MIN && v.i <= INT32_MAX) ? static_cast<ErrorNo>(v.i) : Err_DataInvalid;
        case scalar::u64: return v.u <= INT32_MAX ? static_cast<ErrorNo>(v.u) : Err_DataInvalid;
        case scalar::dbl:
            if (v.d >= INT32_MIN && v.d <= INT32_MAX && std::floor(v.d) == v.d) return static_cast<ErrorNo>(static_cast<int>(v.d));
            return Err_DataInvalid;
        default: return Err_DataInvalid;
    }
}

// The order must match kNames in field_of, which returns the index of the name it finds; f_count
// sizes both that table and the handler's fields.
enum field { f_none = -1, f_name, f_mtime, f_file_version, f_op_version, f_xid, f_parent_xid, f_sha1, f_status,
             f_locked, f_role, f_xsize, f_count };

field field_of(const char* key, std::size_t n) {
    static const char* const kNames[f_count] = {"name", "mtime", "file_version", "op_version", "xid", "parent_xid",
                                                "sha1", "status", "locked", "role", "xsize"};
    for (int i = 0; i < f_count; ++i)
        if (std::strlen(kNames[i]) == n && std::memcmp(kNames[i], key, n) == 0) return static_cast<field>(i);
    return f_none;
}

xfile_ptr make_record(const scalar* f, int space_type) {
    auto r = std::make_shared<xfile>();
    r->space_type = space_type;
    r->name = FromUtf8(to_text(f[f_name]));
    r->mtime = to_u64(f[f_mtime]);
    r->version = static_cast<std::int64_t>(to_u64(f[f_file_version]));
    r->opver = to_u64(f[f_op_version]);
    r->xid = to_u64(f[f_xid]);
    r->pxid = to_u64(f[f_parent_xid]);
    r->sha1 = to_text(f[f_sha1]);
    // Keeps the low 32 bits: -1 arrives as 2^64-1, becomes 0xFFFFFFFF and ends as -1 again.
    r->status = static_cast<std::int32_t>(static_cast<std::uint32_t>(to_u64(f[f_status])));
    r->locked = f[f_locked].kind != scalar::absent ? static_cast<std::int32_t>(to_u64(f[f_locked])) : 0;
    if (space_type == 0)
        r->role = 5;
    else if (space_type == 1)
        r->role = role_level(to_u64(f[f_role]));
    // The sha1 decides the type: without one, or with one that is not a text, the record is type 0
    // and xsize is ignored.
    if (!r->sha1.empty()) {
        r->type = 1;
        r->size = to_u64(f[f_xsize]);
    } else {
        r->type = 0;
        r->size = 0;
    }
    return r;
}

const int kDepthLimit = 900;  // deeper replies go to the general reader

// depth counts the containers open when an event arrives. In {"code":0,"data":[{"xid":7}]} code
// comes at depth 1, the item opens at depth 2 and xid comes at depth 3; deeper values are skipped.
// items must point to a vector before parsing starts.
struct page_handler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, page_handler> {
    int space_type = 0;
    int depth = 0;
    bool root_object = false;
    bool root_scalar = false;
    std::string key1;
    scalar code;
    bool data_active = false;  // inside the "data" array
    bool item_active = false;  // inside an object element of it
    field key3 = f_none;
    scalar fields[f_count];
    std::vector<xfile_ptr>* items = nullptr;

    // Without this reset a key missing from one item would keep the previous item's value.
    void begin_item() {
        for (scalar& f : fields) f = scalar();
    }
    void end_item() { items->push_back(make_record(fields, space_type)); }

    bool value(scalar&& v) {
        if (depth == 0) {
            root_scalar = true;
        } else if (depth == 1 && root_object) {
            if (key1 == "code") code = std::move(v);
            // A repeated "data" key replaces the earlier one: its records go, and a scalar here
            // leaves none.
            if (key1 == "data") {
                items->clear();
                data_active = false;
            }
        } else if (depth == 2 && data_active) {
            // An element that is a plain value, such as null, still yields a record with empty
            // fields, so the item count matches the array.
            begin_item();
            end_item();
        } else if (depth == 3 && item_active && key3 != f_none) {
            fields[key3] = std::move(v);
        }
        return true;
    }
    bool start(bool object) {
        // Returning false makes the parser stop with an error, which sends read to the general
        // reader.
        if (depth >= kDepthLimit) return false;
        if (depth == 0) {
            root_object = object;
        } else if (depth == 1 && root_object) {
            if (key1 == "code") code.kind = scalar::other;
            if (key1 == "data") {
                items->clear();
                data_active = !object;
            }
        } else if (depth == 2 && data_active) {
            begin_item();
            item_active = object;
            // An array element is finished at once and item_active stays false, so nothing inside
            // it is taken for a field.
            if (!object) end_item();
        } else if (depth == 3 && item_active && key3 != f_none) {
            // The fresh scalar drops the value of an earlier duplicate key; other then reads as 0
            // or empty text.
            fields[key3] = scalar();
            fields[key3].kind = scalar::other;
        }
        ++depth;
        return true;
    }
    bool end(bool object) {
        // Decremented first, so depth is back at the value it had when this container opened: 2
        // for an item, 1 for the data array.
        --depth;
        if (depth == 2 && data_active && object && item_active) {
            end_item();
            item_active = false;
        } else if (depth == 1 && data_active && !object) {
            data_active = false;
        }
        return true;
    }

    bool Null() { scalar v; v.kind = scalar::null; return value(std::move(v)); }
    bool Bool(bool b) { scalar v; v.kind = scalar::boolean; v.b = b; return value(std::move(v)); }
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Uint64(u); }
    bool Int64(std::int64_t i) {
        scalar v;
        if (i >= 0) {
            v.kind = scalar::u64;
            v.u = static_cast<std::uint64_t>(i);
        } else {
            v.kind = scalar::i64;
            v.i = i;
        }
        v.i = i;
        return value(std::move(v));
    }
    bool Uint64(std::uint64_t u) {
        scalar v;
        v.kind = scalar::u64;
        v.u = u;
        v.i = static_cast<std::int64_t>(u);
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) v.i = static_cast<std::int64_t>(u);
        return value(std::move(v));
    }
    bool Double(double d) { scalar v; v.kind = scalar::dbl; v.d = d; return value(std::move(v)); }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        scalar v;
        v.kind = scalar::str;
        v.s.assign(s, n);
        return value(std::move(v));
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        // Keys at other depths are ignored, so a "code" inside an item cannot replace key1.
        if (depth == 1 && root_object) key1.assign(s, n);
        else if (depth == 3 && item_active) key3 = field_of(s, n);
        return true;
    }
    bool StartObject() { return start(true); }
    bool EndObject(rapidjson::SizeType) { return end(true); }
    bool StartArray() { return start(false); }
    bool EndArray(rapidjson::SizeType) { return end(false); }
};

}  // namespace

ErrorNo snapshot_page_reader::read(const std::string& text, ErrorNo transfer) {
    items_.clear();
    json_ = false;
    fallback_ = false;
    page_handler handler;
    handler.space_type = space_type_;
    handler.items = &items_;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text.data(), text.size());
    const rapidjson::ParseResult ok =
        reader.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag>(stream, handler);
    if (ok && !handler.root_scalar) {
        json_ = true;
        if (!handler.root_object) {
            items_.clear();
            return Err_DataInvalid;
        }
        // A nonzero code does not clear the items; they stay available to take_items.
        return code_of(handler.code, transfer);
    }
    // Refused (or a scalar root): the general reader decides, as the request would.
    fallback_ = true;
    items_.clear();
    Json::Value parsed;
    if (!JsonHlp::ParseStrict(text, parsed)) return Err_JsonInvalid;
    json_ = true;
    const ErrorNo code = CJsonRequest::EnvelopeCode(parsed, transfer);
    if (!parsed.isObject()) return code;
    const Json::Value* data = parsed.find("data", "data" + 4);
    if (data && data->isArray()) {
        items_.reserve(data->size());
        for (const Json::Value& item : *data) {
            auto record = std::make_shared<xfile>();
            record->space_type = space_type_;
            xfile::from_server_json(*record, item);
            items_.push_back(record);
        }
    }
    return code;
}

std::vector<xfile_ptr> snapshot_page_reader::take_items() {
    std::vector<xfile_ptr> out;
    out.swap(items_);
    return out;
}

}  // namespace filesystem
}  // namespace tessary
