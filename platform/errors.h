#pragma once
// Windows error numbers that the design works with, mapped from errno in one place,
// and the calling thread's "last error".
#include <cstdint>
#include <string>

namespace platform {

enum WinError : std::uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorOutOfMemory = 14,
    kErrorNotReady = 21,
    kErrorWriteFault = 29,
    kErrorReadFault = 30,
    kErrorSharingViolation = 32,
    kErrorLockViolation = 33,
    kErrorHandleEof = 38,
    kErrorNotSupported = 50,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorDiskFull = 112,
    kErrorInsufficientBuffer = 122,
    kErrorInvalidName = 123,
    kErrorDirNotEmpty = 145,
    kErrorBadPathname = 161,
    kErrorMaxThrdsReached = 164,
    kErrorBusy = 170,
    kErrorAlreadyExists = 183,
    kErrorMoreData = 234,
    kErrorFilenameExcedRange = 206,
    kErrorDirectory = 267,
    kErrorNotifyEnumDir = 1022,
    kErrorTimeout = 1460,
    kErrorCantResolveFilename = 1921,
};

// errno -> Windows error number (unknown values give kErrorInvalidFunction... never 0 for errno != 0).
std::uint32_t WinErrorFromErrno(int err);

// The calling thread's last error, as the Windows design reads it after a failed call.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);
// Sets the last error from errno and returns it.
std::uint32_t SetLastErrorFromErrno(int err);

// A short message for a Windows error number; empty when the number is not known.
std::string WinErrorMessage(std::uint32_t code);

}  // namespace platform
