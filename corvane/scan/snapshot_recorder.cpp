/*
 * Keeps a readable trace of sync state on disk: a folder per day, in it a folder per record, and
 * in that text files with one JSON object per item. open prunes old days and picks the day folder,
 * begin_record then creates the record folder, and the write methods that take no stream put their
 * files there. While record_folder_ is empty they do nothing, and a file that cannot be opened is
 * skipped without a report to the caller.
 */
#include "corvane/scan/snapshot_recorder.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "common/PathHelper.h"
#include "common/StrHelper.h"

namespace tessary {
namespace filesystem {

namespace {

const std::size_t kKeptDays = 5;

void append_json_string(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// key goes out unescaped and value must be a number; first leaves out the comma, for the member
// right after the brace.
template <class N>
void append_member(std::string& out, const char* key, N value, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
}

void append_member_text(std::string& out, const char* key, const std::string& value) {
    out += ",\"";
    out += key;
    out += "\":";
    append_json_string(out, value);
}

}  // namespace

// The record format gives "%Y-%m-%d %H_%M_%S"; without the time only the first three separators
// are used, so the day format gives "%Y-%m-%d".
std::string time_format::pattern(bool with_time) const {
    std::string p = "%Y" + s0 + "%m" + s1 + "%d" + s2;
    if (with_time) p += "%H" + s3 + "%M" + s4 + "%S" + s5;
    return p;
}

// A record takes one line even when its name holds a line break, since that is escaped. The keys
// are in alphabetical order.
void append_record_line(std::string& out, const xfile& r) {
    out += '{';
    append_member(out, "locked", r.locked, true);
    append_member(out, "mtime", r.mtime);
    append_member_text(out, "name", ToUtf8(r.name));
    append_member(out, "opver", r.opver);
    append_member_text(out, "path", ToUtf8(r.path));
    append_member(out, "pxid", r.pxid);
    append_member(out, "role", r.role);
    append_member_text(out, "sha1", r.sha1);
    append_member(out, "size", r.size);
    append_member(out, "space_type", r.space_type);
    append_member(out, "status", r.status);
    append_member(out, "type", r.type);
    append_member(out, "version", r.version);
    append_member(out, "xid", r.xid);
    out += "}\n";
}

snapshot_recorder::snapshot_recorder()
    : record_format_{"-", "-", " ", "_", "_", ""}, day_format_{"-", "-", "", "_", "_", ""} {
    sleeper = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    clock = [] { return std::time(nullptr); };
}

std::wstring snapshot_recorder::now_text(const time_format& format, bool with_time) const {
    const std::time_t now = clock();
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64] = {0};
    std::strftime(buffer, sizeof(buffer), format.pattern(with_time).c_str(), &local);
    return FromUtf8(buffer);
}

void snapshot_recorder::open(const std::wstring& root_folder) {
    std::vector<xfile_ptr> folders;
    std::string ignored;
    if (ListLocalDirectoryEx(root_folder, folders, ignored, IsFileEntry)) {
        // Names made with day_format_ run year, month, day with leading zeros, so descending text
        // order puts the newest first. Of 7 such folders, indexes 5 and 6, the two oldest, are
        // removed.
        std::sort(folders.begin(), folders.end(), [](const xfile_ptr& a, const xfile_ptr& b) {
            return ToLowerW(a->path) > ToLowerW(b->path);
        });
        for (std::size_t i = kKeptDays; i < folders.size(); ++i) RemoveAllPath(ignored, folders[i]->path);
    }
    day_folder_ = CombinePath(root_folder, now_text(day_format_, false));
}

void snapshot_recorder::begin_record() {
    record_folder_ = CombinePath(day_folder_, now_text(record_format_, true));
    std::string ignored;
    // Record names resolve to one second, so another record within it would land in the same
    // folder. One pause moves the clock on; the new name is not checked again.
    if (IsPathExist(ignored, record_folder_) == 1) {
        sleeper(1000);
        record_folder_ = CombinePath(day_folder_, now_text(record_format_, true));
    }
    CreateDirs(record_folder_, ignored);
}

void snapshot_recorder::write_text(const std::wstring& name, const std::string& text, const char* mode) {
    if (record_folder_.empty()) return;
    LocalFilePtr file(OpenLocalFile(CombinePath(record_folder_, name), mode));
    if (!file) return;
    std::fwrite(text.data(), 1, text.size(), file.get());
}

void snapshot_recorder::write_snapshot_info(const std::string& text) { write_text(L"snapshot_info.txt", text + "\n", "wb"); }

void snapshot_recorder::write_error_tag(const std::wstring& message) {
    write_text(L"error_tag.txt", ToUtf8(message) + "\n", "wb");
}

// Appends, unlike the other two text files, so the replies of several pages collect in one file of
// the record.
void snapshot_recorder::write_page_result(const std::string& text) { write_text(L"page_result.txt", text + "\n", "ab"); }

void snapshot_recorder::write_items(const std::wstring& name, const std::vector<xfile_ptr>& records,
                                    bool listed_only) {
    if (record_folder_.empty()) return;
    LocalFilePtr file(OpenLocalFile(CombinePath(record_folder_, name), "wb"));
    if (!file) return;
    std::string chunk;
    xfile listed;
    for (const xfile_ptr& r : records) {
        // Only these five fields are copied; the rest of listed keeps its defaults, whatever the
        // record holds there.
        if (listed_only) {
            listed.name = r->name;
            listed.path = r->path;
            listed.size = r->size;
            listed.mtime = r->mtime;
            listed.type = r->type;
        }
        append_record_line(chunk, listed_only ? listed : *r);
        // Writing in pieces of little over 64 KiB keeps memory small for long lists. The write
        // after the loop takes the remainder; with no records the file exists but is empty.
        if (chunk.size() > (1u << 16)) {
            std::fwrite(chunk.data(), 1, chunk.size(), file.get());
            chunk.clear();
        }
    }
    std::fwrite(chunk.data(), 1, chunk.size(), file.get());
}

// Writes to the caller's stream, which must be open and is not closed here; record_folder_ plays
// no part.
void snapshot_recorder::write_item_line(FILE* stream, const xfile& record) {
    std::string line;
    append_record_line(line, record);
    std::fwrite(line.data(), 1, line.size(), stream);
}

void snapshot_recorder::write_local_snapshot(const std::vector<xfile_ptr>& records) {
    write_items(L"localsnapshot.txt", records, true);
}

void snapshot_recorder::write_last_snapshot(const std::vector<xfile_ptr>& rows) { write_items(L"lastsnapshot.txt", rows); }

void snapshot_recorder::write_server_snapshot(const xfile_map& items) {
    // Collects the pointers, not copies of the records, for write_items; the lines follow the
    // map's order.
    std::vector<xfile_ptr> records;
    records.reserve(items.size());
    for (const auto& entry : items) records.push_back(entry.second);
    write_items(L"serversnapshot.txt", records);
}

void snapshot_recorder::write_server_snapshot_for_del(const std::vector<xfile_ptr>& records) {
    write_items(L"serversnapshot_for_del.txt", records);
}

void snapshot_recorder::write_changes(const char* side, const change_xfiles& c) {
    // With side "local" the first file is change_local_add_file.txt. An empty list still gets its
    // file.
    const std::wstring prefix = L"change_" + FromUtf8(side) + L"_";
    write_items(prefix + L"add_file.txt", c.add_files);
    write_items(prefix + L"add_folder.txt", c.add_folders);
    write_items(prefix + L"update_file.txt", c.update_files);
    write_items(prefix + L"delete_file.txt", c.delete_files);
    write_items(prefix + L"delete_folder.txt", c.delete_folders);
    write_items(prefix + L"update_folder.txt", c.update_folders);
}

void snapshot_recorder::write_local_changes(const change_xfiles& changes) { write_changes("local", changes); }
void snapshot_recorder::write_server_changes(const change_xfiles& changes) { write_changes("server", changes); }
void snapshot_recorder::write_local_ignore(const std::vector<xfile_ptr>& records) {
    write_items(L"local_ignore.txt", records);
}
void snapshot_recorder::write_server_ignore(const std::vector<xfile_ptr>& records) {
    write_items(L"server_ignore.txt", records);
}

}  // namespace filesystem
}  // namespace tessary
