#pragma once
// A notification area that records what the tray icon asks of it, and an owner window that
// records its commands and timers.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/TrayIcon/TrayShell.h"
#include "platform/message_loop.h"
#include "platform/skin/paint_manager.h"

namespace corvane_test {

struct ShellCall {
    std::uint32_t op;
    NotifyIconData data;
};

class RecordingShell : public ITrayShell {
public:
    bool NotifyIcon(std::uint32_t op, const NotifyIconData& data) override {
        calls.push_back({op, data});
        return !fail;
    }
    void GetCursorPos(int& x, int& y) override { x = 300, y = 200; }
    std::vector<ShellCall> Balloons() const {
        std::vector<ShellCall> out;
        for (const auto& c : calls)
            if (c.data.uFlags & NIF_INFO) out.push_back(c);
        return out;
    }
    // The icon id of the last icon change; 0 when there was none.
    int LastIcon() const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if ((it->data.uFlags & NIF_ICON) && it->data.hIcon) return it->data.hIcon->id;
        return 0;
    }
    std::vector<ShellCall> calls;
    bool fail = false;
};

// A window that keeps the WM_COMMANDs posted to it.
struct RecordingWindow {
    RecordingWindow() {
        hwnd = platform::CreateMessageWindow(
            [this](platform::WindowHandle h, std::uint32_t msg, platform::WParam w, platform::LParam l) {
                if (msg == platform::kWmCommand) commands.push_back(static_cast<int>(w));
                return platform::DefWindowProc(h, msg, w, l);
            });
    }
    ~RecordingWindow() { platform::DestroyWindow(hwnd); }
    platform::WindowHandle hwnd = nullptr;
    std::vector<int> commands;
};

inline void LoadProgramStrings() {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/corvane/skin/strings.xml");
    std::stringstream text;
    text << in.rdbuf();
    skin::CPaintManagerUI::LoadStringTable(text.str());
}

}  // namespace corvane_test
