#pragma once
// The plug-in's questions and commands to Corvane over its pipe, the predicates over the
// overlay state word, and the space tests of paths. Every call opens its own connection and
// ends within kCallLimitMs; nothing is remembered between calls.
#include <cstdint>
#include <string>

#include "platform/com.h"

namespace ShellHelper {

constexpr wchar_t kCorvanePipe[] = L"_rpcfrm_pipname_Corvane";
// Longest time one call may keep its caller (a thread of the file manager).
constexpr int kCallLimitMs = 1000;

// OverlayFileState bits.
constexpr std::uint32_t kStateValid = 0x1;
constexpr std::uint32_t kStateSyncing = 0x2;
constexpr std::uint32_t kStateSynced = 0x4;
constexpr std::uint32_t kStateForbid = 0x10;
constexpr std::uint32_t kStatePaused = 0x40;
constexpr std::uint32_t kStateFailed = 0x80;
constexpr std::uint32_t kStateConflict = 0x100;

inline bool IsSyncing(std::uint32_t s) { return (s & kStateValid) && (s & kStateSyncing); }
inline bool IsSynced(std::uint32_t s) { return (s & kStateValid) && (s & kStateSynced); }
inline std::uint32_t IsForbid(std::uint32_t s) { return s & kStateForbid; }
inline bool IsPaused(std::uint32_t s) { return (s & kStateValid) && (s & kStatePaused); }
inline bool IsFailed(std::uint32_t s) { return (s & kStateValid) && (s & kStateFailed); }
inline bool IsConflict(std::uint32_t s) { return (s & kStateValid) && (s & kStateConflict); }

// Calls; 0 when Corvane's handler answered 0 (out values then set), else the failure.
HRESULT QueryFileState(const std::wstring& path, std::uint32_t& state);  // state 0 first
HRESULT QueryFileLockedState(const std::wstring& path, std::uint32_t& state);
HRESULT QueryFileRole(const std::wstring& path, std::uint32_t& role);
HRESULT ShowHistoryDlg(const std::wstring& path);
HRESULT ShowShareDlg(const std::wstring& path);
HRESULT PubOutLink(const std::wstring& path);
HRESULT RequestLock(const std::wstring& path);
HRESULT RequestUnlock(const std::wstring& path);
HRESULT ShowLockInfo(const std::wstring& path);
HRESULT ShowBalloon(std::uint32_t type, const std::wstring& title, const std::wstring& message);
// The sync directory, ending with a separator; out is written only on success.
HRESULT GetSyncPath(std::wstring& path);

// Comparison form: A-Z lower-cased, doubled "\" collapsed (twice), "\" turned into "/", and a
// closing "/" for an existing folder.
std::wstring NormalizeForCompare(const std::wstring& path);
bool IsSubPath(const std::wstring& path, const std::wstring& base, bool allow_equal);
// With the sync directory given (empty: nothing is inside).
bool IsInSpace(const std::wstring& sync_path, const wchar_t* space, const std::wstring& path, bool allow_equal);
bool IsInSyncSpaceOf(const std::wstring& sync_path, const std::wstring& path);
// Asking Corvane for the sync directory first.
bool IsInPublicSpace(const std::wstring& path, bool allow_equal);
bool IsInPrivateSpace(const std::wstring& path, bool allow_equal);
bool IsInSyncSpace(const std::wstring& path);

// Registers the system's folder-shortcut class when it is missing (E_FAIL when a step failed).
HRESULT FixUserSystemRegistry();

}  // namespace ShellHelper

// Always true here: the plug-in is built for 64-bit systems only.
bool Is64BitWindows();
