/*
 * Publishes the two spaces in two places, a Target value in the registry store and a labelled line
 * in the GTK bookmarks file, and supplies the COM object that stands for a space's folder.
 * UpdateNamespaceTarget writes the registry first and stops if that fails, while a bookmark
 * failure is only logged. Bookmark edits read all lines, filter them by label and replace the file
 * through a temporary one, so entries with other labels survive.
 */
#include "corvext/NamespaceFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/LogTools.h"
#include "common/PathHelper.h"
#include "common/Tools.h"
#include "corvext/ComBase.h"
#include "corvext/CorvextIds.h"
#include "corvext/ShellHelper.h"
#include "platform/registrar.h"
#include "platform/registry.h"
#include "platform/shell_ext.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace corvext {

namespace {

std::string FileUri(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // The unsigned type matters: a negative char would be invalid for isalnum and would give a
    // wrong index into kHex.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            // High half first: a blank is 0x20, so the digits are kHex[2] and kHex[0].
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 15]);
        }
    }
    return uri;
}

std::string Label(bool company) { return platform::WideToUtf8(company ? kCompanyFolderName : kPersonalFolderName); }

// The line's label: what follows the first blank.
std::string LineLabel(const std::string& line) {
    const std::size_t blank = line.find(' ');
    return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

// A file that is missing or can't be opened gives an empty list, the same as an empty file.
std::vector<std::string> ReadLines(const std::string& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text goes to a temporary file beside the target and is then renamed over it, so a reader
// sees the old list or the new one, not a half-written one. On failure the old file stays in
// place.
bool WriteLines(const std::string& file, const std::vector<std::string>& lines) {
    // The gtk-3.0 folder and the configuration folder above it may not exist yet.
    const std::size_t slash = file.rfind('/');
    if (slash != std::string::npos) {
        const std::string dir = file.substr(0, slash);
        const std::size_t up = dir.rfind('/');
        // Two levels are created, the upper one first: for "/h/.config/gtk-3.0/bookmarks" that is
        // "/h/.config", then "/h/.config/gtk-3.0". The results are ignored because an existing
        // folder also reports an error; a real failure shows up when the file is opened.
        if (up != std::string::npos && up > 0) ::mkdir(dir.substr(0, up).c_str(), 0700);
        ::mkdir(dir.c_str(), 0700);
    }
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    const std::string temp = file + ".corvext-tmp";
    {
        // The enclosing block closes the descriptor before the rename. O_TRUNC discards what an
        // interrupted run may have left under the same name.
        platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd.valid()) return false;
        // A short write counts as a failure, so a truncated list does not replace the bookmarks.
        if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

const wchar_t* InitPropertyBagKey(bool company) {
    return company ? L"CLSID\\{42047AE8-1996-483D-A5A1-1D3EC7B23AB9}\\Instance\\InitPropertyBag"
                   : L"CLSID\\{4EFB713F-92FF-45C0-940E-9B1552ED6291}\\Instance\\InitPropertyBag";
}

class ShellFolderProxy final : public platform::shellext::IPersistFolder, public platform::shellext::IQueryInfo {
    CORVEXT_REFCOUNTED
public:
    explicit ShellFolderProxy(bool company) : company_(company) {}

    HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
        using namespace platform::shellext;
        if (!object) return E_POINTER;
        *object = nullptr;
        // The object answers to the dual interface of its own space only, not to that of the
        // other.
        const platform::Guid& dual = company_ ? IID_IShellFolderImpl : IID_IPrivateShellFolderImpl;
        // COM expects the same pointer for every IUnknown request, so that request goes through
        // the IPersistFolder base, the one CreateShellFolder also hands out.
        if (iid == platform::com::kIidUnknown || iid == dual || iid == kIidPersistFolder || iid == kIidPersist)
            return Hand(static_cast<IPersistFolder*>(this), object);
        if (iid == kIidQueryInfo) return Hand(static_cast<IQueryInfo*>(this), object);
        return E_NOINTERFACE;
    }

    HRESULT GetClassID(platform::Guid* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = company_ ? CLSID_ShellFolderImpl : CLSID_PrivateShellFolderImpl;
        return S_OK;
    }

    // The argument is ignored; the folder comes from the current sync directory. The name is
    // appended without a separator, so the sync path has to end in a slash.
    HRESULT Initialize(const void*) override {
        std::wstring sync;
        if (ShellHelper::GetSyncPath(sync) != S_OK || sync.empty()) return E_FAIL;
        return SetFolderPath(sync + (company_ ? L"public_box/" : L"private_box/"));
    }

    HRESULT GetInfoTip(std::uint32_t, std::wstring*) override { return E_NOTIMPL; }
    HRESULT GetInfoFlags(std::uint32_t*) override { return E_NOTIMPL; }

    // A path that is not an existing directory leaves folder_ unchanged. Otherwise at most 259
    // characters are kept, 260 with the closing slash.
    HRESULT SetFolderPath(const std::wstring& path) {
        if (!Tools::PathIsDirectoryW(path)) return E_INVALIDARG;
        folder_ = path.substr(0, 259);
        if (folder_.back() != L'/') folder_.push_back(L'/');
        return S_OK;
    }

private:
    ~ShellFolderProxy() = default;
    const bool company_;
    std::wstring folder_;
};

}  // namespace

std::string BookmarksPath() {
    // GTK's own place, not the product's folder below it.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored like an unset one, as the XDG rules ask, and the path
    // under HOME is used.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/gtk-3.0/bookmarks";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/gtk-3.0/bookmarks";
}

bool UpdateNamespaceTarget(const std::wstring& folder, bool company) {
    // The registry target, in the form the design keeps there.
    std::wstring classes;
    platform::registrar::RootKey(L"HKCR", true, &classes);
    const std::wstring key = classes + L"\\" + InitPropertyBagKey(company);
    auto& store = platform::registry::Store::CurrentUser();
    if (std::uint32_t err = store.CreateKey(key)) {
        LogTools::WriteLogW(L"create reg path：%ls,key.Create返回%d", key.c_str(), static_cast<int>(err));
        return false;
    }
    std::wstring target = platform::AsciiLower(folder);
    // The search moves on after each erase, so one pass only shortens a run: four backslashes
    // become two, and the second pass makes them one.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t at = target.find(L"\\\\"); at != std::wstring::npos; at = target.find(L"\\\\", at + 1))
            target.erase(at, 1);
    for (std::size_t at = target.find(L"//"); at != std::wstring::npos; at = target.find(L"//", at + 1))
        target.replace(at, 2, L"\\");
    for (auto& c : target)
        if (c == L'/') c = L'\\';
    if (std::uint32_t err = store.SetString(key, L"Target", target)) {
        LogTools::WriteLogW(L"Failed Set Register Key/Value：%ls,key.Create返回%d", key.c_str(), static_cast<int>(err));
        return false;
    }
    // The sidebar entry keeps the folder's real case.
    std::string real = platform::WideToUtf8(GetSingleSlashPath(folder));
    while (real.size() > 1 && real.back() == '/') real.pop_back();
    const std::string label = Label(company);
    std::vector<std::string> lines = ReadLines(BookmarksPath());
    std::vector<std::string> kept;
    // Dropping the old line with this label keeps repeated calls from piling up entries. The new
    // line goes to the end, and the others keep their order.
    for (auto& l : lines)
        if (LineLabel(l) != label) kept.push_back(l);
    kept.push_back(FileUri(real) + " " + label);
    // The return value reports the registry only, so this failure does not change it.
    if (!WriteLines(BookmarksPath(), kept)) LogTools::WriteLogA("书签写入失败：%s", BookmarksPath().c_str());
    return true;
}

bool RemoveNamespaceBookmarks() {
    const std::string file = BookmarksPath();
    if (::access(file.c_str(), F_OK) != 0) return true;
    std::vector<std::string> lines = ReadLines(file);
    std::vector<std::string> kept;
    for (auto& l : lines) {
        const std::string label = LineLabel(l);
        if (label != Label(true) && label != Label(false)) kept.push_back(l);
    }
    // Equal counts mean no line matched, so the file is left untouched and not rewritten.
    if (kept.size() == lines.size()) return true;
    return WriteLines(file, kept);
}

// Aggregation is refused before anything is created, so object is not written in that case.
HRESULT CreateShellFolder(bool company, platform::com::IUnknownBase* outer, platform::com::IUnknownBase** object) {
    if (outer) return CLASS_E_NOAGGREGATION;
    *object = static_cast<platform::shellext::IPersistFolder*>(new ShellFolderProxy(company));
    return S_OK;
}

}  // namespace corvext
