#pragma once
// The permission and lock test of file operations in the shared space, and the hooked
// file-operation object that applies it before the shell's own object queues a request.
#include <cstdint>
#include <string>

#include "platform/shell_ext.h"

namespace corvext {

enum FileOperationKind : std::uint32_t { kOpAdd = 1, kOpDelete = 2, kOpRename = 3, kOpMove = 4 };

// True to allow; a refusal has asked Corvane for its balloon.
bool AllowFileOperation(const std::wstring& path, FileOperationKind kind);

// The refusal message for a role and kind without the pipe: empty when the role rule allows.
// last_component is the path's last component; locked_by_other the lock rule's answer.
std::wstring FileOperationRefusal(std::uint32_t role, FileOperationKind kind, const std::wstring& last_component,
                                  bool locked_by_other);

// Wraps the shell's file-operation object: every request passes AllowFileOperation first. A
// refused new item makes the next PerformOperations of this object do nothing.
class CIFileOperationHook;
HRESULT HookFileOperation(platform::shellext::IFileOperation* inner, platform::shellext::IFileOperation** hooked);

}  // namespace corvext
