/*
 * Keeps a tree of keys and typed values in one text file and serves it through Store. Each
 * operation loads the file into a fresh Node tree, so changes by other processes are seen at the
 * next call. Readers load, look up and drop the tree. Writers go through Modify, which holds an
 * exclusive lock over load, change and save, and saves only when the change function returns
 * kChanged. Names match without regard to ASCII case but keep the spelling they were created with.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "platform/user_dirs.h"

namespace platform {
namespace registry {

namespace {

// Must equal the first line of the file exactly; with another text here, existing stores would be
// treated as foreign.
const char kHeader[] = "BRELLIS-REGISTRY 1";

// One key. It owns its children, so erasing a map entry drops the whole subtree. Values stay in
// the order they were added, while children are sorted by folded name; name holds the spelling to
// show and save.
struct Node {
    std::wstring name;
    std::vector<std::pair<std::wstring, Value>> values;
    std::map<std::wstring, std::unique_ptr<Node>> children;  // by case-folded name

    // The result points into values and is valid only until that vector changes. An empty name
    // finds the default value.
    Value* FindValue(const std::wstring& value_name) {
        for (auto& v : values)
            if (AsciiIEquals(v.first, value_name)) return &v.second;
        return nullptr;
    }
};

// Empty parts are dropped, so "\Software\\Classes\" gives Software and Classes. An empty key gives
// no parts, which Find and Create take as the root.
std::vector<std::wstring> SplitKey(const std::wstring& key) {
    std::vector<std::wstring> parts;
    std::wstring cur;
    for (wchar_t c : key) {
        if (c == L'\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

Node* Find(Node* root, const std::wstring& key) {
    Node* n = root;
    for (const auto& part : SplitKey(key)) {
        auto it = n->children.find(AsciiLower(part));
        if (it == n->children.end()) return nullptr;
        n = it->second.get();
    }
    return n;
}

// Adds the missing keys along the path and returns the last one. A key that exists keeps its
// spelling, even when the path is written in another case.
Node* Create(Node* root, const std::wstring& key) {
    Node* n = root;
    for (const auto& part : SplitKey(key)) {
        auto& slot = n->children[AsciiLower(part)];
        if (!slot) {
            slot.reset(new Node);
            slot->name = part;
        }
        n = slot.get();
    }
    return n;
}

// --- file format ---------------------------------------------------------------------------
// BRELLIS-REGISTRY 1
// K "Software\\Brellis"          a key (full path), followed by its values
// V "name" sz "text" | V "name" expand "text" | V "name" dword 42

void AppendQuoted(std::string* out, const std::wstring& text) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    // Works on UTF-8 bytes. A newline (0x0a) is written as \x0a, which keeps each record on one
    // line as Parse expects. The unsigned type keeps bytes from 0x80 up out of the
    // control-character test, so they are copied as they are.
    for (unsigned char c : WideToUtf8(text)) {
        if (c == '\\' || c == '"') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            out->append("\\x");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    out->push_back('"');
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted text at *pos (after blanks); false when there is none.
bool ReadQuoted(const std::string& line, std::size_t* pos, std::wstring* out) {
    // Reads with a local index, so *pos and *out change only on success.
    std::size_t i = *pos;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '"') return false;
    ++i;
    std::string bytes;
    while (i < line.size() && line[i] != '"') {
        char c = line[i];
        if (c == '\\') {
            if (i + 1 >= line.size()) return false;
            char e = line[i + 1];
            if (e == 'x') {
                // The second hex digit sits at i + 3 and must still be inside the line. For \x0a
                // the digits are 0 and 10, giving byte 10.
                if (i + 3 >= line.size()) return false;
                int hi = HexDigit(line[i + 2]), lo = HexDigit(line[i + 3]);
                if (hi < 0 || lo < 0) return false;
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 4;
            } else {
                // Any other escaped character stands for itself, which covers the backslash and
                // the quote that AppendQuoted escapes.
                bytes.push_back(e);
                i += 2;
            }
        } else {
            bytes.push_back(c);
            ++i;
        }
    }
    // The loop ran off the line without meeting the closing quote.
    if (i >= line.size()) return false;
    *pos = i + 1;
    *out = Utf8ToWide(bytes);
    return true;
}

// Gives an empty text at the end of the line, which the caller must check where a word is
// required.
std::string ReadWord(const std::string& line, std::size_t* pos) {
    std::size_t i = *pos;
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    *pos = i;
    return line.substr(start, i - start);
}

// False when the content is not a store of ours (it is then treated as empty).
bool Parse(const std::string& content, Node* root) {
    // The key that V lines belong to. It is null before the first K line and after an unreadable
    // one, so values that follow are skipped instead of landing in the previous key.
    Node* current = nullptr;
    std::size_t start = 0;
    bool first = true;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        if (first) {
            first = false;
            // Only a wrong header rejects the content as a whole; a damaged line further down is
            // skipped and the rest is still read. Empty content does not get here and counts as an
            // empty store.
            if (line != kHeader) return false;
            continue;
        }
        if (line.size() < 2) continue;
        std::size_t pos = 1;
        if (line[0] == 'K') {
            std::wstring path;
            current = ReadQuoted(line, &pos, &path) ? Create(root, path) : nullptr;
        } else if (line[0] == 'V' && current) {
            std::wstring name;
            if (!ReadQuoted(line, &pos, &name)) continue;
            std::string kind = ReadWord(line, &pos);
            Value v;
            if (kind == "sz" || kind == "expand") {
                v.type = kind == "sz" ? ValueType::kString : ValueType::kExpandString;
                if (!ReadQuoted(line, &pos, &v.text)) continue;
            } else if (kind == "dword") {
                std::string num = ReadWord(line, &pos);
                if (num.empty()) continue;
                char* stop = nullptr;
                unsigned long long n = std::strtoull(num.c_str(), &stop, 10);
                // Trailing characters or a number beyond 32 bits drop the line: 4294967295 is
                // accepted, 4294967296 is not.
                if (*stop || n > 0xFFFFFFFFull) continue;
                v.type = ValueType::kDword;
                v.dword = static_cast<std::uint32_t>(n);
            } else {
                continue;
            }
            // When a name occurs twice under a key, the later line wins and keeps the first one's
            // place.
            if (Value* existing = current->FindValue(name))
                *existing = v;
            else
                current->values.emplace_back(name, v);
        }
    }
    return true;
}

void Serialize(const Node& node, const std::wstring& path, std::string* out) {
    // Keys without values are written too, so they survive a reload. The root has an empty path
    // and gets a line only when it holds values.
    if (!path.empty() || !node.values.empty()) {
        out->append("K ");
        AppendQuoted(out, path);
        out->push_back('\n');
        for (const auto& v : node.values) {
            out->append("V ");
            AppendQuoted(out, v.first);
            switch (v.second.type) {
                case ValueType::kDword:
                    out->append(" dword ");
                    out->append(std::to_string(v.second.dword));
                    break;
                case ValueType::kExpandString:
                    out->append(" expand ");
                    AppendQuoted(out, v.second.text);
                    break;
                default:
                    out->append(" sz ");
                    AppendQuoted(out, v.second.text);
                    break;
            }
            out->push_back('\n');
        }
    }
    // Children follow in the order of their folded names, with the path rebuilt from the stored
    // spellings.
    for (const auto& child : node.children)
        Serialize(*child.second, path.empty() ? child.second->name : path + L"\\" + child.second->name, out);
}

// --- files ---------------------------------------------------------------------------------

std::string FolderOf(const std::string& path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? std::string(".") : path.substr(0, pos);
}

// Reads the store; a missing file is an empty store. Because writers replace the file by a
// rename, a reader always sees one whole version and needs no lock.
// *foreign is set when a file is there but is not a store of ours.
std::uint32_t Load(const std::string& path, Node* root, bool* foreign = nullptr) {
    std::string content;
    // ReadFileBytes hands back an errno value; a missing file becomes success with the tree still
    // empty, and other errors are converted.
    if (int err = ReadFileBytes(path, &content)) return err == ENOENT ? 0 : SetLastErrorFromErrno(err);
    bool ours = Parse(content, root);
    if (foreign) *foreign = !ours && !content.empty();
    return 0;
}

// Writes the complete tree each time. The write lock must be held since the load, or a change
// saved in between would be lost.
std::uint32_t Save(const std::string& path, const Node& root) {
    std::string content = std::string(kHeader) + "\n";
    Serialize(root, std::wstring(), &content);
    if (int err = ReplaceFileBytes(path, content, 0600, true)) return SetLastErrorFromErrno(err);
    return 0;
}

// The exclusive lock of writers, across threads and processes (flock on a side file).
class WriteLock {
public:
    explicit WriteLock(const std::string& store_path) {
        if (!MakeDirs(FolderOf(store_path), 0700)) {
            // The fallback keeps error_ set even if the failure left errno at 0. The constructor
            // reports problems only through error(), so callers must check that first.
            error_ = SetLastErrorFromErrno(errno ? errno : ENOTDIR);
            return;
        }
        // The store file is replaced by a rename, so a lock on it would stay with the old file and
        // a second writer could lock the new one. The side file stays in place and gives all
        // writers the same lock.
        std::string lock_path = store_path + ".lock";
        fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = SetLastErrorFromErrno(errno);
            return;
        }
        // Waits until the lock is free; a signal that interrupts the wait only restarts it.
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = SetLastErrorFromErrno(errno);
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~WriteLock() {
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);
            close(fd_);
        }
    }
    std::uint32_t error() const { return error_; }

private:
    int fd_ = -1;
    std::uint32_t error_ = 0;
};

// Runs change(root) under the write lock and saves when it reports a change.
// change returns a Windows error number; kChanged asks for a save and success.
constexpr std::uint32_t kChanged = 0xFFFFFFFFu;

template <typename F>
std::uint32_t Modify(const std::string& path, F change) {
    // The lock comes before the load, so no other writer can slip in between reading and saving.
    // change must not modify the same store through Store: that would open the lock file again and
    // wait for this lock forever.
    WriteLock lock(path);
    if (lock.error()) return lock.error();
    Node root;
    bool foreign = false;
    // A failed load ends here, so an unreadable file is not replaced by an empty tree.
    if (std::uint32_t err = Load(path, &root, &foreign)) return err;
    std::uint32_t r = change(&root);
    // Both errors and a plain 0 return without touching the file.
    if (r != kChanged) return r;
    // A file that is not ours is kept aside rather than overwritten.
    if (foreign) rename(path.c_str(), (path + ".bad").c_str());
    return Save(path, root);
}

// Compares only the field that the type uses; the other may hold leftovers.
bool ValuesEqual(const Value& a, const Value& b) {
    if (a.type != b.type) return false;
    return a.type == ValueType::kDword ? a.dword == b.dword : a.text == b.text;
}

}  // namespace

// Gives the value's data as bytes. A dword is little-endian, so 0x01020304 becomes 04 03 02 01.
// Text becomes UTF-16LE with a two-byte terminator, so "A" becomes 41 00 00 00.
std::string Value::RawBytes() const {
    std::string bytes;
    if (type == ValueType::kDword) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((dword >> (8 * i)) & 0xFF));
        return bytes;
    }
    bytes = WideToUtf16LE(text);
    bytes.append(2, '\0');
    return bytes;
}

Store::Store(std::string file_path) : path_(std::move(file_path)) {}

Store& Store::CurrentUser() {
    // The empty path makes Path() work out the default location at each call instead of fixing it
    // here.
    static Store store{std::string()};
    return store;
}

std::string Store::DefaultPath() {
    return UserFolder(UserFolderKind::kConfig, "CORVANE_REGISTRY_DIR") + "/registry.dat";
}

std::string Store::Path() const { return path_.empty() ? DefaultPath() : path_; }

bool Store::KeyExists(const std::wstring& key) const {
    Node root;
    // A store that cannot be read is reported as not having the key.
    if (Load(Path(), &root)) return false;
    return Find(&root, key) != nullptr;
}

std::uint32_t Store::CreateKey(const std::wstring& key) {
    return Modify(Path(), [&](Node* root) -> std::uint32_t {
        // An existing key returns 0 and spares a rewrite of the file; otherwise Create adds
        // missing parents as well.
        if (Find(root, key)) return 0;
        Create(root, key);
        return kChanged;
    });
}

std::uint32_t Store::DeleteKey(const std::wstring& key) {
    std::vector<std::wstring> parts = SplitKey(key);
    if (parts.empty()) return kErrorAccessDenied;  // the store's root cannot go
    return Modify(Path(), [&](Node* root) -> std::uint32_t {
        Node* parent = root;
        // Stops one part short: for A\B\C it walks to B and then erases C there, with everything
        // below it.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            auto it = parent->children.find(AsciiLower(parts[i]));
            if (it == parent->children.end()) return kErrorFileNotFound;
            parent = it->second.get();
        }
        if (parent->children.erase(AsciiLower(parts.back())) == 0) return kErrorFileNotFound;
        return kChanged;
    });
}

std::uint32_t Store::SetValue(const std::wstring& key, const std::wstring& name, const Value& value) {
    return Modify(Path(), [&](Node* root) -> std::uint32_t {
        Node* n = Find(root, key);
        // Unlike GetOrCreateValue, this does not create the key; CreateKey must come first.
        if (!n) return kErrorFileNotFound;
        if (Value* existing = n->FindValue(name)) {
            // Setting an equal value leaves the file as it is.
            if (ValuesEqual(*existing, value)) return 0;
            *existing = value;
        } else {
            n->values.emplace_back(name, value);
        }
        return kChanged;
    });
}

std::uint32_t Store::SetString(const std::wstring& key, const std::wstring& name, const std::wstring& text,
                               ValueType type) {
    Value v;
    // Any type but kExpandString is stored as kString, so a text cannot be saved under the dword
    // type.
    v.type = type == ValueType::kExpandString ? ValueType::kExpandString : ValueType::kString;
    v.text = text;
    return SetValue(key, name, v);
}

std::uint32_t Store::SetDword(const std::wstring& key, const std::wstring& name, std::uint32_t value) {
    Value v;
    v.type = ValueType::kDword;
    v.dword = value;
    return SetValue(key, name, v);
}

// A missing key and a missing value give the same error. out may be null to test for existence,
// and it is untouched on failure.
std::uint32_t Store::GetValue(const std::wstring& key, const std::wstring& name, Value* out) const {
    Node root;
    if (std::uint32_t err = Load(Path(), &root)) return err;
    Node* n = Find(&root, key);
    if (!n) return kErrorFileNotFound;
    Value* v = n->FindValue(name);
    if (!v) return kErrorFileNotFound;
    if (out) *out = *v;
    return 0;
}

std::uint32_t Store::DeleteValue(const std::wstring& key, const std::wstring& name) {
    return Modify(Path(), [&](Node* root) -> std::uint32_t {
        Node* n = Find(root, key);
        if (!n) return kErrorFileNotFound;
        for (auto it = n->values.begin(); it != n->values.end(); ++it) {
            if (AsciiIEquals(it->first, name)) {
                n->values.erase(it);
                // Leaves right after the erase, which invalidates the iterator.
                return kChanged;
            }
        }
        return kErrorFileNotFound;
    });
}

// Looks up and adds under one lock, so when several processes offer different candidates, the
// first is stored and the others receive it.
std::uint32_t Store::GetOrCreateValue(const std::wstring& key, const std::wstring& name, const Value& candidate,
                                      Value* out) {
    return Modify(Path(), [&](Node* root) -> std::uint32_t {
        Node* n = Create(root, key);
        if (Value* existing = n->FindValue(name)) {
            if (out) *out = *existing;
            // A value was found, so its key already existed and Create added nothing that needs
            // saving.
            return 0;
        }
        n->values.emplace_back(name, candidate);
        // Filled before the save, so *out counts only when the call returns 0.
        if (out) *out = candidate;
        return kChanged;
    });
}

// Appends the direct children in their stored spelling, sorted by folded name; *names is not
// cleared first.
std::uint32_t Store::EnumSubkeys(const std::wstring& key, std::vector<std::wstring>* names) const {
    Node root;
    if (std::uint32_t err = Load(Path(), &root)) return err;
    Node* n = Find(&root, key);
    if (!n) return kErrorFileNotFound;
    for (const auto& child : n->children) names->push_back(child.second->name);
    return 0;
}

// Appends the names in the order the values were added; the default value shows up as an empty
// name.
std::uint32_t Store::EnumValues(const std::wstring& key, std::vector<std::wstring>* names) const {
    Node root;
    if (std::uint32_t err = Load(Path(), &root)) return err;
    Node* n = Find(&root, key);
    if (!n) return kErrorFileNotFound;
    for (const auto& v : n->values) names->push_back(v.first);
    return 0;
}

}  // namespace registry
}  // namespace platform
