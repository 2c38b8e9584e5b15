#pragma once
// Result codes of every exported operation of Vaultlink. Values up to 28 are the client's own
// (11 and 19 come from the service); larger values are the service's "code" passed through,
// the transport's 404 for HTTP status 400, and codes of the main program and block engine.
// Any other service code is carried as it is (static_cast<ErrorNo>(code)).

#include "common/ProgressType.h"

enum ErrorNo : int {
    Err_None = 0,
    Err_NoHttpStatus = 1,        // no HTTP status could be read after the transfer
    Err_NoCurlHandle = 2,        // no transfer handle could be created
    Err_Transfer = 3,            // transfer failed, or HTTP status other than 200 and 400
    Err_Error = 4,
    Err_Failded = 5,
    Err_Connect = 6,             // connection could not be established
    Err_ResolveHost = 7,         // host name could not be resolved
    Err_UserCancel = 8,
    Err_BadParam = 9,            // bad parameter (an empty URL)
    Err_Local_FileSystem = 10,
    TELMOR_TARGET_EXISTS = 11,
    Err_Local_FileNotExist = 12,
    Err_JsonInvalid = 13,        // the reply is not valid JSON
    Err_DataInvalid = 14,        // the reply's data cannot be interpreted
    Err_DiskSpace = 15,
    TELMOR_AUTOCOMMIT = 19,
    Err_TimeOut = 28,
    Err_Request = 400,
    Err_HttpStatus400 = 404,
    Err_BadGateway = 502,

    // Service codes.
    Err_Server_Unknown = 1001,
    Err_Param_Missing = 1003,
    Err_Param_Invalid = 1004,
    Err_No_Right = 1005,
    Err_SuperUser_Login = 1006,
    Err_Server_Database = 1100,
    Err_Concurrent_Modify = 1106,
    LOGIN_REQUIRED = 2001,
    Err_Account_Password = 2003,
    Err_Account_Locked = 2009,
    Err_Space_Insufficient = 4001,
    Err_Invalid_FileName = 4002,
    Err_Item_Not_Matched = 4003,
    Err_Operation_Not_Allowed = 4004,
    FILE_BLOCK_EXISTS = 4006,
    Err_File_Missing = 4008,
    STORAGE_ENGINE_ERROR = 4010,
    Err_File_Create = 4056,
    Err_File_Locked = 4058,

    // Block engine and main program.
    Err_Block_Hash = 9000,
    Err_Task_UserCancel = 9105,
    Err_File_Conflict = 9106,
    Err_Parent_Not_Exist = 9107,
    Err_Depend_Failed = 9108,
    Err_Name_Conflict = 9109,
    Err_File_In_Use = 9110,
    Err_Access_Denied = 9111,
    Err_Path_Too_Long = 9112,
};

