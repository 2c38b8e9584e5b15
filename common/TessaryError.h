#pragma once
// Error record of the scan, the database and the LAN service.
#include <cstdint>
#include <string>

struct TessaryError {
    std::int32_t code = 0;    // the program's own result code, 0 for no error
    std::int32_t detail = 0;  // the lower layer's code (an ErrorNo, an SQLite code, ...)
    std::wstring message;
};

// The program's own codes carried in TessaryError::code (a snapshot page that is not JSON
// uses 14, and database operations the SQLite result code).
constexpr std::int32_t kTessaryPathTooDeep = 50000;
constexpr std::int32_t kTessaryParentMissing = 50001;
constexpr std::int32_t kTessaryTreeConflict = 50002;
constexpr std::int32_t kTessaryTreeConflictOther = 50003;
constexpr std::int32_t kTessaryTableMissing = 60000;
constexpr std::int32_t kTessaryDbNotInitialised = 60001;
constexpr std::int32_t kTessaryVersionRows = 60002;
constexpr std::int32_t kTessaryDbVersionTooNew = 60003;
constexpr std::int32_t kTessaryCreateDbFailed = 60004;
constexpr std::int32_t kTessaryRepositoryMissing = 61000;
constexpr std::int32_t kTessaryFileSystem = 70000;
constexpr std::int32_t kTessaryNetwork = 80000;
constexpr std::int32_t kTessaryUserQuit = 90000;
constexpr std::int32_t kTessaryUnknown = 91000;
