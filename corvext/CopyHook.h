#pragma once
// The copy hook of shared roots, the switch that lifts its protection, and the list of folder
// actions that Corvane fetches.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com.h"

namespace corvext {

// One folder action as it crosses the pipe: 2052 bytes.
struct _FolderAction {
    static constexpr std::size_t kPathUnits = 512;
    static constexpr std::size_t kSize = 2052;
    std::array<std::uint8_t, kSize> bytes{};

    // Paths are cut to 511 characters.
    static std::shared_ptr<_FolderAction> Make(const std::wstring& src, const std::wstring& dst, std::uint32_t op);
};

// The shell's folder-operation codes.
constexpr std::uint32_t kFoMove = 1, kFoCopy = 2, kFoDelete = 3, kFoRename = 4;

void SetPrtEnableChange(bool allowed);
bool ShareRootChangeAllowed();

// Adds a record (nothing in the plug-in records yet; Corvane reads what comes).
void AddFolderAction(std::shared_ptr<_FolderAction> action);
// Every record, oldest first, as one byte string; the list is emptied in the same step.
std::string TakeFolderActions();

const wchar_t* FolderOperationName(std::uint32_t op);

// A new copy hook holding one reference.
HRESULT CreateCopyHook(platform::com::IUnknownBase** object);

}  // namespace corvext
