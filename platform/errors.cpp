/*
 * Translates errno values into Windows error numbers, keeps one such number per thread as the last
 * error, and turns numbers into English messages. The errno of a failed call goes through
 * SetLastErrorFromErrno, which maps it with WinErrorFromErrno, stores the result and hands it
 * back. GetLastError reads it later on the same thread, and WinErrorMessage has a text for every
 * number the mapping can give.
 */
#include "platform/errors.h"

#include <cerrno>

namespace platform {

// Several errno values share one number, so a result cannot be turned back into its errno. Names
// with equal values, such as EAGAIN and EWOULDBLOCK on Linux, could not both be listed as cases.
std::uint32_t WinErrorFromErrno(int err) {
    switch (err) {
        case 0: return kErrorSuccess;
        // ENOENT also stands for a missing folder along the way, so an absent parent gives 2 here;
        // 3 comes from a path component that is not a folder.
        case ENOENT: return kErrorFileNotFound;
        case ENOTDIR: return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EROFS: return kErrorAccessDenied;
        case EMFILE:
        case ENFILE: return kErrorTooManyOpenFiles;
        case EBADF: return kErrorInvalidHandle;
        case ENOMEM: return kErrorNotEnoughMemory;
        case EBUSY:
        case ETXTBSY: return kErrorSharingViolation;
        // Gives 183 and not kErrorFileExists (80), which this mapping never returns.
        case EEXIST: return kErrorAlreadyExists;
        case EINVAL: return kErrorInvalidParameter;
        case EPIPE:
        case ECONNRESET: return kErrorBrokenPipe;
        case EMSGSIZE: return kErrorMoreData;
        case ENOSPC:
        case EDQUOT: return kErrorDiskFull;
        case ENAMETOOLONG: return kErrorFilenameExcedRange;
        case ENOTEMPTY: return kErrorDirNotEmpty;
        case EISDIR: return kErrorDirectory;
        case ELOOP: return kErrorCantResolveFilename;
        case ETIMEDOUT: return kErrorTimeout;
        // errno does not tell a failed read from a failed write, so both come out as 29.
        case EIO: return kErrorWriteFault;
        case EOPNOTSUPP: return kErrorNotSupported;
        case EILSEQ: return kErrorInvalidName;
        // EAGAIN, for example, has no case above and gives 1.
        default: return kErrorInvalidFunction;
    }
}

namespace {
// Each thread starts at 0 and sees its own value, so no lock is needed. Reading does not reset it:
// it stays until the next set.
thread_local std::uint32_t t_last_error = 0;
}

std::uint32_t GetLastError() { return t_last_error; }
void SetLastError(std::uint32_t code) { t_last_error = code; }
// Save errno before any cleanup call that may change it, then pass it in. An err of 0 stores
// success and so clears an earlier failure.
std::uint32_t SetLastErrorFromErrno(int err) {
    t_last_error = WinErrorFromErrno(err);
    return t_last_error;
}

std::string WinErrorMessage(std::uint32_t code) {
    switch (code) {
        case kErrorSuccess: return "The operation completed successfully.";
        case kErrorInvalidFunction: return "Incorrect function.";
        case kErrorFileNotFound: return "The system cannot find the file specified.";
        case kErrorPathNotFound: return "The system cannot find the path specified.";
        case kErrorTooManyOpenFiles: return "The system cannot open the file.";
        case kErrorAccessDenied: return "Access is denied.";
        case kErrorInvalidHandle: return "The handle is invalid.";
        case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
        case kErrorOutOfMemory: return "Not enough storage is available to complete this operation.";
        case kErrorNotReady: return "The device is not ready.";
        case kErrorWriteFault: return "The system cannot write to the specified device.";
        case kErrorReadFault: return "The system cannot read from the specified device.";
        case kErrorSharingViolation: return "The process cannot access the file because it is being used by another process.";
        case kErrorLockViolation: return "The process cannot access the file because another process has locked a portion of the file.";
        case kErrorHandleEof: return "Reached the end of the file.";
        case kErrorNotSupported: return "The request is not supported.";
        case kErrorFileExists: return "The file exists.";
        case kErrorInvalidParameter: return "The parameter is incorrect.";
        case kErrorBrokenPipe: return "The pipe has been ended.";
        case kErrorDiskFull: return "There is not enough space on the disk.";
        case kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
        case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
        case kErrorDirNotEmpty: return "The directory is not empty.";
        case kErrorBadPathname: return "The specified path is invalid.";
        case kErrorMaxThrdsReached: return "No more threads can be created in the system.";
        case kErrorBusy: return "The requested resource is in use.";
        case kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
        case kErrorMoreData: return "More data is available.";
        case kErrorFilenameExcedRange: return "The filename or extension is too long.";
        case kErrorDirectory: return "The directory name is invalid.";
        case kErrorNotifyEnumDir: return "A notify change request is being completed and the information is not being returned in the caller's buffer. The caller now needs to enumerate the files to find the changes.";
        case kErrorTimeout: return "This operation returned because the timeout period expired.";
        case kErrorCantResolveFilename: return "The name of the file cannot be resolved by the system.";
        // A number added to the enum needs a case above, or its message stays empty.
        default: return std::string();
    }
}

}  // namespace platform
