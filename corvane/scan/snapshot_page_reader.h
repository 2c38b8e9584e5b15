#pragma once
// Reads one snapshot page reply in a single pass straight into records. Gives the same result
// as the request's own reply parse (13 not JSON, 14 "code" unreadable or root not an object,
// else the reply's "code", or the transfer's result when there is none); a reply the fast
// parser refuses is read again by the general JSON reader, which decides.
#include <string>
#include <vector>

#include "corvane/scan/directory_tree.h"
#include "vaultlink/ErrorNo.h"

namespace tessary {
namespace filesystem {

class snapshot_page_reader {
public:
    explicit snapshot_page_reader(int space_type) : space_type_(space_type) {}

    // Reads text; the items of its "data" array are kept for take_items().
    ErrorNo read(const std::string& text, ErrorNo transfer);
    // true after a read of a text that is JSON.
    bool is_json() const { return json_; }
    // Hands out the records of the last read and forgets them.
    std::vector<xfile_ptr> take_items();
    // true when the last read used the general reader.
    bool used_fallback() const { return fallback_; }

private:
    int space_type_;
    bool json_ = false;
    bool fallback_ = false;
    std::vector<xfile_ptr> items_;
};

}  // namespace filesystem
}  // namespace tessary
