#pragma once
// The change intake's tables over the account database held by user_db_holder. Each lookup
// goes to the database held at that moment, so the tables follow a database that is closed and
// opened again; with none open every lookup is kMissing.
#include <memory>

#include "corvane/DirectoryMonitor/IntakeTables.h"

class AccountDbIntakeTables : public IIntakeTables {
public:
    Lookup GetIgnoreRuleTable(std::shared_ptr<IIgnoreRuleTable>& table) override;
    Lookup GetBlackListTable(std::shared_ptr<IBlackListTable>& table) override;
};

// Makes the change filter and the excluded-folder manager read and write the account database;
// called once the database is open.
void InstallAccountDbIntakeTables();
