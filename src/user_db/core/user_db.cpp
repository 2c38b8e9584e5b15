/*
 * Passes statements and transaction control through to the owned SQLite connection, which the
 * destructor closes. exec returns the connection's result code as it is and writes error only when
 * that code counts as an error.
 */
#include "src/user_db/core/sqlit_warpper.h"

user_db::~user_db() { m_sqlite.close(); }

int user_db::drop_table(const std::string&, std::string&) { return 0; }
int user_db::add_snapshot_table(const std::string&, std::string&) { return 0; }
int user_db::begin_transaction() { return m_sqlite.begin_locked_transaction(); }
int user_db::commit_transaction() { return m_sqlite.commit_locked_transaction(); }
int user_db::rollback_transaction() { return m_sqlite.rollback_locked_transaction(); }
int user_db::table_exists(const std::string&, bool&, std::string&) { return 0; }

int user_db::exec(const std::string& sql, std::string& error) {
    int rc = m_sqlite.exec_sql(sql);
    if (sqlit_warpper::is_error_code(rc)) error = m_sqlite.get_error_message();
    return rc;
}
