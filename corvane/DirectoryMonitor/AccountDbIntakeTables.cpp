/*
 * Reads and replaces the ignore rules and the excluded-folder rows of the account database,
 * converting between its records and the plain rows of the intake interface. A lookup goes through
 * Find, which checks that the table exists and has the expected class, then hands out a wrapper
 * that keeps just the table's name. ReadAll and ReplaceAll pass that name to the database
 * functions on each call.
 */
#include "corvane/DirectoryMonitor/AccountDbIntakeTables.h"

#include <string>
#include <vector>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "src/user_db/db_functions.h"

namespace {

IgnoreRuleRow ToRow(const ingore_file& record) { return IgnoreRuleRow{record.keyword, record.filter_type}; }

// ReplaceAll builds its records solely from rows, so a field added to a row must be copied in both
// directions or it is lost on the next replace.
ingore_file ToRecord(const IgnoreRuleRow& row) {
    ingore_file record;
    record.keyword = row.keyword;
    record.filter_type = row.filter_type;
    return record;
}

BlackListRow ToRow(const black_list_data& record) {
    return BlackListRow{record.xid, record.root_xid, record.path, record.name};
}

black_list_data ToRecord(const BlackListRow& row) {
    black_list_data record;
    record.xid = row.xid;
    record.root_xid = row.root_xid;
    record.path = row.path;
    record.name = row.name;
    return record;
}

// One table of the held database, reached by name for every operation.
template <class Record, class Row>
class AccountDbTable : public IIntakeTable<Row> {
public:
    explicit AccountDbTable(const char* name) : m_name(name) {}

    // Appends to rows without clearing them, and leaves them untouched when the select fails.
    bool ReadAll(std::vector<Row>& rows, std::string& error) override {
        std::vector<boost::any> records;
        TessaryError err;
        if (!select_all_rows(records, m_name, err)) {
            error = UnicodeToAnsi(err.message);
            return false;
        }
        for (const auto& value : records) {
            // The pointer form of any_cast gives null on a type mismatch instead of throwing, so
            // one odd record is logged and skipped while the read still succeeds.
            const Record* record = boost::any_cast<Record>(&value);
            if (!record) {
                LogTools::WriteLogA("error data type");
                continue;
            }
            rows.push_back(ToRow(*record));
        }
        return true;
    }

    bool ReplaceAll(const std::vector<Row>& rows, std::string& error) override {
        std::vector<boost::any> records;
        records.reserve(rows.size());
        for (const auto& row : rows) records.emplace_back(ToRecord(row));
        TessaryError err;
        if (replace_rows_in_transaction(m_name, err, records)) return true;
        error = UnicodeToAnsi(err.message);
        return false;
    }

private:
    const std::string m_name;
};

// Table serves just the class check; Record and Row choose the ToRow and ToRecord overloads. out
// is set on kFound and left as it was otherwise.
template <class Table, class Record, class Row>
IIntakeTables::Lookup Find(const char* name, std::shared_ptr<IIntakeTable<Row>>& out) {
    TessaryError err;
    const std::shared_ptr<db_table> table = find_db_table(user_db_holder::instance().get(), name, err);
    if (!table) return IIntakeTables::kMissing;
    if (!std::dynamic_pointer_cast<Table>(table)) return IIntakeTables::kWrongType;
    out = std::make_shared<AccountDbTable<Record, Row>>(name);
    return IIntakeTables::kFound;
}

}  // namespace

IIntakeTables::Lookup AccountDbIntakeTables::GetIgnoreRuleTable(std::shared_ptr<IIgnoreRuleTable>& table) {
    return Find<db_file_ignore_table, ingore_file>(g_table_file_ignore, table);
}

IIntakeTables::Lookup AccountDbIntakeTables::GetBlackListTable(std::shared_ptr<IBlackListTable>& table) {
    return Find<db_sync_black_list_table, black_list_data>(g_table_sync_black_list, table);
}

void InstallAccountDbIntakeTables() { SetIntakeTables(std::make_shared<AccountDbIntakeTables>()); }
