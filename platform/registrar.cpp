/*
 * Turns a registrar script into changes of the registry store in two phases. Parser reads the text
 * by recursive descent into a tree of KeyEntry objects and applies the replacements as it takes
 * tokens. Register then walks the tree with WriteKey, or Unregister with RemoveKey, joining names
 * into store paths with backslashes. A store error ends the walk at once, and the changes made
 * before it stay in place.
 */
#include "platform/registrar.h"

#include <cwctype>
#include <memory>
#include <vector>

#include "platform/errors.h"

namespace platform {
namespace registrar {

namespace {

// At registration, kDelete removes a key and kForceRemove clears it before writing. At
// unregistration only kNoRemove spares a key, so an unmarked key (kNone) is deleted too.
enum class Flag { kNone, kNoRemove, kForceRemove, kDelete };

struct ValueEntry {
    std::wstring name;  // empty: the default value
    registry::Value value;
};

struct KeyEntry {
    std::wstring name;
    Flag flag = Flag::kNone;
    std::vector<ValueEntry> values;
    std::vector<KeyEntry> keys;
};

// Folds ASCII letters only, so keywords and root names match in the same way under any locale.
std::wstring Upper(std::wstring s) {
    for (auto& c : s)
        if (c >= L'a' && c <= L'z') c = c - L'a' + L'A';
    return s;
}

class Parser {
public:
    // The parser keeps references to both arguments, so they must outlive it.
    Parser(const std::wstring& text, const std::map<std::wstring, std::wstring>& repl) : text_(text), repl_(repl) {}

    bool ParseRoots(std::vector<KeyEntry>* roots) {
        for (;;) {
            std::wstring tok;
            if (!Next(&tok)) return true;
            KeyEntry root;
            root.name = tok;
            root.flag = Flag::kNoRemove;
            if (!Expect(L"{") || !ParseBody(&root)) return false;
            roots->push_back(std::move(root));
        }
    }

private:
    // Body of a key after its "{", up to and including "}".
    bool ParseBody(KeyEntry* key) {
        for (;;) {
            std::wstring tok;
            // A "}" is still due here, so text that ends inside a body fails the parse.
            if (!Next(&tok)) return false;
            if (tok == L"}") return true;
            if (Upper(tok) == L"VAL") {
                ValueEntry v;
                if (!Next(&v.name) || !Expect(L"=") || !ParseValue(&v.value)) return false;
                key->values.push_back(std::move(v));
                continue;
            }
            KeyEntry child;
            const std::wstring up = Upper(tok);
            // The keyword has been consumed as tok, so the key's name is the token after it.
            if (up == L"NOREMOVE" || up == L"FORCEREMOVE" || up == L"DELETE") {
                child.flag = up == L"NOREMOVE" ? Flag::kNoRemove : up == L"FORCEREMOVE" ? Flag::kForceRemove : Flag::kDelete;
                if (!Next(&tok)) return false;
            }
            child.name = tok;
            // Looking ahead without consuming lets a key have a default value, a body, both or
            // neither. The value's name stays empty, which marks the default value.
            if (Peek() == L'=') {
                Expect(L"=");
                ValueEntry v;
                if (!ParseValue(&v.value)) return false;
                child.values.push_back(std::move(v));
            }
            if (PeekOpenBrace()) {
                Expect(L"{");
                if (!ParseBody(&child)) return false;
            }
            key->keys.push_back(std::move(child));
        }
    }

    bool ParseValue(registry::Value* v) {
        std::wstring type, data;
        if (!Next(&type) || !Next(&data)) return false;
        const std::wstring t = Upper(type);
        if (t == L"S") {
            v->type = registry::ValueType::kString;
            v->text = data;
        } else if (t == L"E") {
            v->type = registry::ValueType::kExpandString;
            v->text = data;
        } else if (t == L"D") {
            v->type = registry::ValueType::kDword;
            try {
                // Base 0 reads the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10. stoul
                // throws when no number can be read, and that becomes a parse failure.
                v->dword = static_cast<std::uint32_t>(std::stoul(data, nullptr, 0));
            } catch (...) {
                return false;
            }
        } else {
            return false;
        }
        return true;
    }

    wchar_t Peek() {
        SkipSpace();
        return pos_ < text_.size() ? text_[pos_] : 0;
    }
    // A "{" that opens a body, not one that begins a braced GUID name.
    bool PeekOpenBrace() {
        // Without the GUID test, a sibling key named by a GUID would be taken for the body of the
        // key before it.
        SkipSpace();
        return pos_ < text_.size() && text_[pos_] == L'{' && !GuidAhead();
    }
    bool GuidAhead() const {
        return pos_ + 1 < text_.size() && std::iswxdigit(text_[pos_ + 1]) && BracedGuidAhead();
    }
    void SkipSpace() {
        while (pos_ < text_.size() && std::iswspace(text_[pos_])) ++pos_;
    }
    bool Expect(const wchar_t* what) {
        std::wstring tok;
        return Next(&tok) && tok == what;
    }
    // A word, a quoted text (replacements applied) or one of "{", "}", "=".
    bool Next(std::wstring* tok) {
        SkipSpace();
        tok->clear();
        if (pos_ >= text_.size()) return false;
        const wchar_t c = text_[pos_];
        // A brace that starts no GUID is a token of its own; one that does falls through to the
        // word loop, which keeps the name whole.
        if (c == L'{' && !GuidAhead()) {
            ++pos_;
            *tok = L"{";
            return true;
        }
        if (c == L'}' || c == L'=') {
            ++pos_;
            tok->assign(1, c);
            return true;
        }
        if (c == L'\'') {
            ++pos_;
            std::wstring raw;
            for (;;) {
                if (pos_ >= text_.size()) return false;
                // Two quotes in a row stand for one, so 'it''s' reads as it's; a single one ends
                // the text.
                if (text_[pos_] == L'\'') {
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == L'\'') {
                        raw.push_back(L'\'');
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                raw.push_back(text_[pos_++]);
            }
            return Replace(raw, tok);
        }
        // A bare word ends at a blank, "=" or "{". A "}" is taken in only when the word began with
        // "{", so a GUID keeps its closing brace while in "Name}" the brace is left for the next
        // token.
        while (pos_ < text_.size() && !std::iswspace(text_[pos_]) && text_[pos_] != L'=' &&
               !(text_[pos_] == L'{' && !tok->empty()) && !(text_[pos_] == L'}' && (*tok)[0] != L'{'))
            tok->push_back(text_[pos_++]);
        // Passes a copy because Replace clears its output before reading its input.
        return Replace(std::wstring(*tok), tok);
    }
    // "{" followed by a GUID and "}" names a key.
    bool BracedGuidAhead() const {
        const std::size_t end = text_.find(L'}', pos_);
        // From the opening brace to the closing one is 1 + 36 = 37 positions, 36 being the length
        // of a GUID with its four hyphens.
        return end != std::wstring::npos && end - pos_ == 37;
    }
    // Expands "%NAME%", so "100%%" becomes "100%". Names are matched with case. An unknown name or
    // an unpaired percent sign returns false. Inserted values are not scanned again, so percent
    // signs inside them are kept.
    bool Replace(const std::wstring& raw, std::wstring* out) {
        out->clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != L'%') {
                out->push_back(raw[i]);
                continue;
            }
            const std::size_t end = raw.find(L'%', i + 1);
            if (end == std::wstring::npos) return false;
            const std::wstring name = raw.substr(i + 1, end - i - 1);
            if (name.empty()) {
                out->push_back(L'%');
            } else {
                auto it = repl_.find(name);
                if (it == repl_.end()) return false;
                out->append(it->second);
            }
            // Moves to the closing percent sign; the loop's increment then steps past it.
            i = end;
        }
        return true;
    }

    const std::wstring& text_;
    const std::map<std::wstring, std::wstring>& repl_;
    std::size_t pos_ = 0;
};

// Writes a key, then its values, then its children. The key must exist first, because SetValue
// reports a missing key as an error.
std::uint32_t WriteKey(registry::Store& store, const std::wstring& path, const KeyEntry& key) {
    if (key.flag == Flag::kDelete) {
        const std::uint32_t err = store.DeleteKey(path);
        // A key that is already gone is the wanted result, so it counts as success. The entry's
        // own values and children are not looked at.
        return err == kErrorFileNotFound ? 0 : err;
    }
    if (key.flag == Flag::kForceRemove) {
        // DeleteKey drops the whole subtree, so nothing from an earlier registration is left
        // beside the new content.
        const std::uint32_t err = store.DeleteKey(path);
        if (err && err != kErrorFileNotFound) return err;
    }
    if (std::uint32_t err = store.CreateKey(path)) return err;
    for (const auto& v : key.values)
        if (std::uint32_t err = store.SetValue(path, v.name, v.value)) return err;
    for (const auto& child : key.keys)
        if (std::uint32_t err = WriteKey(store, path + L"\\" + child.name, child)) return err;
    return 0;
}

// Deleting a key takes its children with it, so only a kNoRemove key needs the recursion. Missing
// keys count as success, which lets an unregistration be repeated.
std::uint32_t RemoveKey(registry::Store& store, const std::wstring& path, const KeyEntry& key) {
    if (key.flag != Flag::kNoRemove) {
        const std::uint32_t err = store.DeleteKey(path);
        return err == kErrorFileNotFound ? 0 : err;
    }
    for (const auto& child : key.keys)
        if (std::uint32_t err = RemoveKey(store, path + L"\\" + child.name, child)) return err;
    return 0;
}

}  // namespace

// The current user's root maps to an empty path, which callers must tell apart from failure by the
// result. *key is left alone for an unknown root.
bool RootKey(const std::wstring& root, bool per_user, std::wstring* key) {
    const std::wstring r = Upper(root);
    if (r == L"HKCU" || r == L"HKEY_CURRENT_USER") {
        key->clear();
    } else if (r == L"HKLM" || r == L"HKEY_LOCAL_MACHINE") {
        *key = L"HKEY_LOCAL_MACHINE";
    } else if (r == L"HKCR" || r == L"HKEY_CLASSES_ROOT") {
        *key = per_user ? L"Software\\Classes" : L"HKEY_LOCAL_MACHINE\\Software\\Classes";
    } else {
        return false;
    }
    return true;
}

std::uint32_t Registrar::Register(const std::wstring& script) {
    std::vector<KeyEntry> roots;
    Parser parser(script, replacements_);
    if (!parser.ParseRoots(&roots)) return kErrorInvalidParameter;
    std::wstring base;
    // All roots are checked before the first write, so an unknown root at the end of the script
    // still leaves the store unchanged.
    for (const auto& root : roots)
        if (!RootKey(root.name, per_user_, &base)) return kErrorInvalidParameter;
    for (const auto& root : roots) {
        RootKey(root.name, per_user_, &base);
        for (const auto& key : root.keys) {
            // With an empty base the name stands alone, giving "Software"; under HKLM it becomes
            // "HKEY_LOCAL_MACHINE\Software".
            const std::wstring path = base.empty() ? key.name : base + L"\\" + key.name;
            if (std::uint32_t err = WriteKey(store_, path, key)) return err;
        }
    }
    return 0;
}

// Needs the same replacements and per-user setting as the registration, because both shape the
// paths that are removed.
std::uint32_t Registrar::Unregister(const std::wstring& script) {
    std::vector<KeyEntry> roots;
    Parser parser(script, replacements_);
    if (!parser.ParseRoots(&roots)) return kErrorInvalidParameter;
    std::wstring base;
    for (const auto& root : roots)
        if (!RootKey(root.name, per_user_, &base)) return kErrorInvalidParameter;
    for (const auto& root : roots) {
        RootKey(root.name, per_user_, &base);
        for (const auto& key : root.keys) {
            const std::wstring path = base.empty() ? key.name : base + L"\\" + key.name;
            if (std::uint32_t err = RemoveKey(store_, path, key)) return err;
        }
    }
    return 0;
}

}  // namespace registrar
}  // namespace platform
