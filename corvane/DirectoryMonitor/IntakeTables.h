#pragma once
// The two account-database tables of the change intake, as the change filter and the
// excluded-folder manager use them: file_ignore (rules) and sync_black_list_table (excluded
// folders). The program installs the implementation over the open account database
// (AccountDbIntakeTables.h).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One file_ignore row: keyword (UTF-8) and rule kind.
struct IgnoreRuleRow {
    std::string keyword;
    int filter_type = 0;
};

// One sync_black_list_table row.
struct BlackListRow {
    std::uint64_t xid = 0;
    std::uint64_t root_xid = 0;
    std::wstring path;
    std::wstring name;
};

template <typename Row>
class IIntakeTable {
public:
    virtual ~IIntakeTable() = default;
    // Every row in table order.
    virtual bool ReadAll(std::vector<Row>& rows, std::string& error) = 0;
    // Replaces every row by rows in one step: when it fails the table keeps its old rows.
    virtual bool ReplaceAll(const std::vector<Row>& rows, std::string& error) = 0;
};

typedef IIntakeTable<IgnoreRuleRow> IIgnoreRuleTable;
typedef IIntakeTable<BlackListRow> IBlackListTable;

class IIntakeTables {
public:
    enum Lookup {
        kFound,
        kMissing,    // no account database open, or it has no such table
        kWrongType,  // a table of that name that is not the expected kind
    };
    virtual ~IIntakeTables() = default;
    virtual Lookup GetIgnoreRuleTable(std::shared_ptr<IIgnoreRuleTable>& table) = 0;
    virtual Lookup GetBlackListTable(std::shared_ptr<IBlackListTable>& table) = 0;
};

// The tables in force; empty until the program installs them (every lookup is then kMissing).
std::shared_ptr<IIntakeTables> GetIntakeTables();
void SetIntakeTables(std::shared_ptr<IIntakeTables> tables);
