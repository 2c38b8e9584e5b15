/*
 * Turns a name and an argument list into a desktop entry on disk, and removes or tests such
 * entries. The path and text builders return an empty string for input they refuse, and Write maps
 * that to EINVAL before it touches the disk. Control characters are refused because a line break
 * would start a new key in the entry.
 */
#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folders.h"
#include "platform/user_dirs.h"

namespace platform::autostart {

namespace {

// One Exec argument: quoted when it holds a reserved character, with the quoting rule's
// escapes, then the string-value escape of backslashes; "%" doubled (no field codes).
std::string ExecArgument(const std::string& arg) {
    static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    for (char c : arg) {
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (quote) quoted = "\"" + quoted + "\"";
    // A reader undoes the two layers in reverse, so this one comes last. The argument a$b becomes
    // "a\$b" and then "a\\$b"; a single backslash ends up as four.
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

bool HasControl(const std::string& text) {
    // Unsigned bytes keep UTF-8 text acceptable: 0xC3 as a signed char would be negative and pass
    // for a control character.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

std::string Folder() { return XdgConfigHome() + "/autostart"; }

std::string EntryPath(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || HasControl(name))
        return std::string();
    return Folder() + "/" + name + ".desktop";
}

std::string EntryText(const std::string& name, const std::vector<std::string>& argv) {
    if (argv.empty() || HasControl(name)) return std::string();
    std::string exec;
    for (const std::string& arg : argv) {
        if (HasControl(arg)) return std::string();
        if (!exec.empty()) exec += ' ';
        exec += ExecArgument(arg);
    }
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

int Write(const std::string& name, const std::vector<std::string>& argv) {
    const std::string path = EntryPath(name);
    const std::string text = EntryText(name, argv);
    if (path.empty() || text.empty()) return EINVAL;
    // Cleared so that an old errno is not reported when MakeDirs fails without setting one;
    // ENOTDIR then stands in.
    errno = 0;
    if (!MakeDirs(Folder(), 0700)) return errno ? errno : ENOTDIR;
    return ReplaceFileBytes(path, text, 0644, true);
}

int Remove(const std::string& name) {
    const std::string path = EntryPath(name);
    if (path.empty()) return EINVAL;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

bool Exists(const std::string& name) {
    const std::string path = EntryPath(name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path counts as no entry.
    return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace platform::autostart
