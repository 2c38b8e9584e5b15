#pragma once
// The count-down that switches the computer off once the transfers are done; it can be
// cancelled or cut short.
#include <functional>
#include <string>
#include <vector>

#include "corvane/ui/FormUI.h"

class CShutdownDlg : public CFormUI {
public:
    static constexpr unsigned kTimerId = 1;
    static constexpr int kSeconds = 30;
    // The controller window's exit command.
    static constexpr std::uint32_t kExitCommand = 2072;
    // Switches the computer off: an absolute program with an argument vector, no shell.
    static const std::vector<std::string>& PowerOffCommand();
    // Starts a program; replaceable by tests (the default starts it detached).
    using Spawner = std::function<bool(const std::vector<std::string>& argv)>;
    static void SetSpawner(Spawner spawner);

    ~CShutdownDlg() override;
    CDuiString GetWindowClassName() const override { return L"ShutdownDlg"; }
    CDuiString GetSkinFile() override { return L"shutdown.xml"; }
    void InitWindow() override;
    void Notify(skin::TNotifyUI& msg) override;

    // Runs a new count-down modally, titled "STR_SHUTDOWN_AUTO"; its modal result.
    static int Run(skin::CWindowWnd* owner);

    // One second of the count: shows the remaining seconds; once they are spent, starts the
    // shutdown (once) and asks the controller window to end the program.
    void Tick();
    bool ShutdownStarted() const { return started_; }

    int seconds = kSeconds;

private:
    void Cancel();
    static bool PowerOff();

    skin::CControlUI* second_ = nullptr;
    bool started_ = false;
};
