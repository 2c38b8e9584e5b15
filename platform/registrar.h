#pragma once
// Registrar scripts over the registry store, in the script syntax of COM servers:
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {GUID} = s 'Name Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//           }
//       }
//   }
//
// Roots HKCR, HKCU and HKLM (also spelled out as HKEY_...). A key may carry NoRemove (kept on
// unregistration, only its children are removed), ForceRemove (deleted with its contents
// before being written) or Delete (deleted at registration). "= s|e|d value" sets the key's
// default value; "val Name = ..." a named value. Quoted texts use '' for a quote;
// "%NAME%" is replaced from the replacement table ("%%" is a percent sign).
//
// Where the roots live in the store: HKCU is the store itself; HKLM is the subtree
// "HKEY_LOCAL_MACHINE"; HKCR is "Software\Classes" for a per-user registration and
// "HKEY_LOCAL_MACHINE\Software\Classes" otherwise.
#include <cstdint>
#include <map>
#include <string>

#include "platform/registry.h"

namespace platform {
namespace registrar {

// Store key of a root name ("HKCR", "HKEY_LOCAL_MACHINE", ...); false for an unknown root.
bool RootKey(const std::wstring& root, bool per_user, std::wstring* key);

class Registrar {
public:
    explicit Registrar(registry::Store& store) : store_(store) {}

    void AddReplacement(const std::wstring& name, const std::wstring& value) { replacements_[name] = value; }
    // Keys under HKCR go to the current user's classes.
    void SetPerUser(bool per_user) { per_user_ = per_user; }

    // Runs the script; 0 or the first Windows error (kErrorInvalidParameter... for a script
    // that does not parse, before anything is written).
    std::uint32_t Register(const std::wstring& script);
    std::uint32_t Unregister(const std::wstring& script);

private:
    registry::Store& store_;
    std::map<std::wstring, std::wstring> replacements_;
    bool per_user_ = false;
};

}  // namespace registrar
}  // namespace platform
