/*
 * Fills the flags in two passes over the arguments: three switches are searched in the joined line
 * with case kept, five are compared argument by argument in lower case. Unknown arguments are
 * ignored.
 */
#include "corvane/app/CommandLine.h"

#include "platform/text.h"

std::string JoinCommandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

CommandLineFlags ParseCommandLine(const std::vector<std::string>& args) {
    CommandLineFlags flags;
    // Substring switches look at the line without the program path.
    std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
    // A substring search also hits inside longer text, so an argument "x-fromDesktopy" sets
    // from_desktop.
    const std::string line = JoinCommandLine(rest);
    flags.run_as_desktop = line.find("-run_as_desktop") != std::string::npos;
    flags.from_desktop = line.find("-fromDesktop") != std::string::npos;
    flags.run_after_install = line.find("-runAfterInstall") != std::string::npos;
    // The argument is lowered before comparing, so "-AutoRun" becomes "-autorun" and the literals
    // here must stay lower case.
    for (const std::string& arg : args) {
        const std::string a = platform::AsciiLower(arg);
        if (a == "-private_root") flags.private_root = true;
        else if (a == "-public_root") flags.public_root = true;
        else if (a == "-autorun") flags.auto_run = true;
        else if (a == "-restart") flags.restart = true;
        else if (a == "-restartnormal") flags.restart_normal = true;
    }
    return flags;
}
