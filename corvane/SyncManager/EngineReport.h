#pragma once
// The error-report lines of the sync manager's sources (source "SyncManager", the calling
// function and line).
#include "common/LogTools.h"

#define SM_REPORT(msg) LogTools::WriteErrorReportA((msg), "SyncManager", LogTools::QualifiedFunctionName(LOGTOOLS_PRETTY_FUNCTION).c_str(), __LINE__)
#define SM_REPORT_W(msg) LogTools::WriteErrorReportW((msg), "SyncManager", LogTools::QualifiedFunctionName(LOGTOOLS_PRETTY_FUNCTION).c_str(), __LINE__)
