#pragma once
// Diagnostic trail of the scan passes of one root: a folder per day and one per load with the
// records each loader read, the snapshot pages, the changes and what the filter dropped.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corvane/scan/files_diff.h"

namespace tessary {
namespace filesystem {

struct time_format {
    std::string s0, s1, s2, s3, s4, s5;
    // %Y s0 %m s1 %d s2, with the time part %H s3 %M s4 %S s5 when with_time is set.
    std::string pattern(bool with_time) const;
};

// One record line: the record's compact JSON object (keys in ascending order) and "\n"; the
// same text as xfile::to_json_string.
void append_record_line(std::string& out, const xfile& record);

class snapshot_recorder {
public:
    snapshot_recorder();

    // Prunes the day folders of root_folder down to the five newest and fixes today's folder.
    void open(const std::wstring& root_folder);
    // A new record folder for one load.
    void begin_record();

    void write_snapshot_info(const std::string& text);
    void write_error_tag(const std::wstring& message);
    void write_local_snapshot(const std::vector<xfile_ptr>& records);
    void write_last_snapshot(const std::vector<xfile_ptr>& rows);
    void write_server_snapshot(const xfile_map& items);
    void write_server_snapshot_for_del(const std::vector<xfile_ptr>& records);
    void write_page_result(const std::string& text);
    void write_local_changes(const change_xfiles& changes);
    void write_server_changes(const change_xfiles& changes);
    void write_local_ignore(const std::vector<xfile_ptr>& records);
    void write_server_ignore(const std::vector<xfile_ptr>& records);

    // listed_only: each record as the local listing reads it (name, path, size, time and type),
    // whatever else a record it shares with the last state holds.
    void write_items(const std::wstring& name, const std::vector<xfile_ptr>& records, bool listed_only = false);
    static void write_item_line(FILE* stream, const xfile& record);

    const std::wstring& day_folder() const { return day_folder_; }
    const std::wstring& record_folder() const { return record_folder_; }
    // Pause used when a record folder name is taken (tests replace it).
    std::function<void(int milliseconds)> sleeper;
    // Current time (tests replace it).
    std::function<std::time_t()> clock;

private:
    void write_changes(const char* side, const change_xfiles& changes);
    void write_text(const std::wstring& name, const std::string& text, const char* mode);
    std::wstring now_text(const time_format& format, bool with_time) const;

    std::wstring day_folder_;
    std::wstring record_folder_;
    time_format record_format_;
    time_format day_format_;
};

}  // namespace filesystem
}  // namespace tessary
