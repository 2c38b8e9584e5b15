/*
 * Feeds a table of argument lists to ParseCommandLine and compares the eight resulting flags with
 * those each row expects. Flags() builds the expected value from the flags a row names, so one
 * that is not named must stay off. JoinCommandLine only labels a failing row here; the parser
 * itself gets the separate arguments.
 */
#include <gtest/gtest.h>

#include "corvane/app/CommandLine.h"

namespace {

struct Case {
    std::vector<std::string> args;
    CommandLineFlags want;
};

// Takes pointers to members, so a row lists just the flags that must be on; the others keep their
// default. Flags({}) therefore expects nothing to be recognised.
CommandLineFlags Flags(std::initializer_list<bool CommandLineFlags::*> on) {
    CommandLineFlags f;
    for (auto member : on) f.*member = true;
    return f;
}

TEST(CommandLine, BothMatchingRules) {
    const std::vector<Case> cases = {
        {{"/opt/Corvane"}, Flags({})},
        // Whole arguments, A-Z case ignored.
        {{"/opt/Corvane", "-PUBLIC_ROOT"}, Flags({&CommandLineFlags::public_root})},
        {{"/opt/Corvane", "-private_root", "-autorun"},
         Flags({&CommandLineFlags::private_root, &CommandLineFlags::auto_run})},
        {{"/opt/Corvane", "-RestartNormal"}, Flags({&CommandLineFlags::restart_normal})},
        {{"/opt/Corvane", "-Restart"}, Flags({&CommandLineFlags::restart})},
        // A whole-argument switch inside a longer argument does not count.
        {{"/opt/Corvane", "-public_root2", "x-AutoRun"}, Flags({})},
        // The program path itself is one of the arguments.
        {{"-AutoRun"}, Flags({&CommandLineFlags::auto_run})},
        // Substring switches, case-sensitive, anywhere in the line.
        {{"/opt/Corvane", "--x-run_as_desktop"}, Flags({&CommandLineFlags::run_as_desktop})},
        {{"/opt/Corvane", "-FROMDESKTOP"}, Flags({})},
        {{"/opt/Corvane", "a-fromDesktopb", "-runAfterInstall"},
         Flags({&CommandLineFlags::from_desktop, &CommandLineFlags::run_after_install})},
    };
    for (const Case& c : cases) {
        const CommandLineFlags got = ParseCommandLine(c.args);
        SCOPED_TRACE(JoinCommandLine(c.args));
        // Comparing field by field also catches a switch that sets too much: for "-Restart" the
        // row wants restart on and restart_normal off, and for "-RestartNormal" the reverse.
        EXPECT_EQ(got.run_as_desktop, c.want.run_as_desktop);
        EXPECT_EQ(got.from_desktop, c.want.from_desktop);
        EXPECT_EQ(got.run_after_install, c.want.run_after_install);
        EXPECT_EQ(got.private_root, c.want.private_root);
        EXPECT_EQ(got.public_root, c.want.public_root);
        EXPECT_EQ(got.auto_run, c.want.auto_run);
        EXPECT_EQ(got.restart, c.want.restart);
        EXPECT_EQ(got.restart_normal, c.want.restart_normal);
    }
}

}  // namespace
