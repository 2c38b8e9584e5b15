#pragma once
// The per-user registry store: a tree of keys with typed values (string, expandable string,
// DWORD) kept in one file under $XDG_CONFIG_HOME/Brellis/ (CORVANE_REGISTRY_DIR overrides the
// folder). Key and value names compare without regard to A-Z case and keep the case they were
// created with. Every change is a locked read-modify-write of the whole file, written to a
// temporary file and renamed over the store, so readers never see half a change and writers in
// other processes never lose one. Results are Windows error numbers (platform/errors.h).
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace registry {

enum class ValueType : std::uint32_t {
    kString = 1,        // REG_SZ
    kExpandString = 2,  // REG_EXPAND_SZ
    kDword = 4,         // REG_DWORD
};

struct Value {
    ValueType type = ValueType::kString;
    std::wstring text;        // string types
    std::uint32_t dword = 0;  // kDword

    // The value's data as the Windows registry holds it: UTF-16LE text with its terminating
    // zero, or the DWORD as four little-endian bytes.
    std::string RawBytes() const;
};

// One store file. Key paths are backslash-separated ("Software\\Brellis\\Corvane"); empty
// segments are ignored, so "A\\\\B" and "\\A\\B" name the same key as "A\\B".
class Store {
public:
    // A store on the given file.
    explicit Store(std::string file_path);
    // The current user's store, whose file is found afresh on every call (DefaultPath).
    static Store& CurrentUser();
    // CORVANE_REGISTRY_DIR, else $XDG_CONFIG_HOME/Brellis, else ~/.config/Brellis; the file
    // "registry.dat" in that folder.
    static std::string DefaultPath();

    std::string Path() const;

    bool KeyExists(const std::wstring& key) const;
    // Creates the key and its missing parents; an existing key is no error.
    std::uint32_t CreateKey(const std::wstring& key);
    // Deletes the key with its subkeys and values; kErrorFileNotFound when it is missing.
    std::uint32_t DeleteKey(const std::wstring& key);

    // Writes a value of an existing key (kErrorFileNotFound when the key is missing).
    std::uint32_t SetValue(const std::wstring& key, const std::wstring& name, const Value& value);
    std::uint32_t SetString(const std::wstring& key, const std::wstring& name, const std::wstring& text,
                            ValueType type = ValueType::kString);
    std::uint32_t SetDword(const std::wstring& key, const std::wstring& name, std::uint32_t value);
    // kErrorFileNotFound when the key or the value is missing.
    std::uint32_t GetValue(const std::wstring& key, const std::wstring& name, Value* out) const;
    std::uint32_t DeleteValue(const std::wstring& key, const std::wstring& name);
    // Reads the value; when it is missing, stores candidate under one lock and gives that
    // (creating the key). Two processes racing here end up with the same value.
    std::uint32_t GetOrCreateValue(const std::wstring& key, const std::wstring& name, const Value& candidate,
                                   Value* out);

    // Subkey names in order of their case-folded names; values in the order they were first
    // written. kErrorFileNotFound when the key is missing.
    std::uint32_t EnumSubkeys(const std::wstring& key, std::vector<std::wstring>* names) const;
    std::uint32_t EnumValues(const std::wstring& key, std::vector<std::wstring>* names) const;

private:
    std::string path_;  // empty: the current user's default path
};

}  // namespace registry
}  // namespace platform
