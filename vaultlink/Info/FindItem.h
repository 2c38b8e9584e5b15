#pragma once
// Finds one item by name in a server folder.
#include <cstdint>
#include <string>

#include "vaultlink/ErrorNo.h"
#include "vaultlink/VaultlinkApi.h"

class VAULTLINK_API CFindItem {
public:
    struct ItemInfo_st {
        std::uint64_t parent_xid = 0;
        std::uint64_t xid = 0;
        std::string name;
        std::string sha1;
        std::uint64_t xsize = 0;
        std::int64_t file_version = -1;
        std::int64_t op_version = -1;
        std::uint64_t ctime = 0;
        std::uint64_t mtime = 0;
        int is_share = 0;

        // Fills the record from a reply text with code 0; otherwise (or when the reply's data
        // cannot be interpreted) the record is left as it was.
        void parse(const std::string& text);
    };

    CFindItem(const std::string& token, std::uint64_t parentXid, const std::string& name, int xtype,
              bool isShare);

    // 0 with out filled, the service's code (4003 when nothing of that name exists), a
    // transport code, or 14 when the found item's data cannot be interpreted.
    ErrorNo Excute(ItemInfo_st& out);

private:
    std::string m_token;
    std::uint64_t m_parentXid;
    std::string m_name;
    int m_xtype;
    bool m_isShare;
};
