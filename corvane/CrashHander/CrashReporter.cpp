/*
 * Puts a crash on record and then lets the user report it. RunCrashReporter reads the dump through
 * ParseDump, hands the stack addresses to SymbolizeFrames and logs the outcome before it loads the
 * skin and runs the modal dialog. That order keeps the crash in the log even when no window can be
 * created. The crashed process must still exist while its frames are resolved, because its memory
 * map is read through its pid.
 */
#include "corvane/CrashHander/CrashReporter.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "corvane/CrashHander/CrashHandler.h"
#include "corvane/CrashHander/CrashReportDlg.h"
#include "corvane/skin/SkinArchive.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/names.h"
#include "platform/skin/controls.h"
#include "platform/skin/paint_manager.h"
#include "platform/skin/window.h"

namespace {

// The demangler returns a malloc buffer, hence std::free as the deleter. A name that is not a
// mangled C++ symbol, such as "main", gives a non-zero status and comes back unchanged; "_Z3foov"
// becomes "foo()".
std::string Demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

std::string Hex(std::uintptr_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// Sets the options and the contact as the test asked and confirms, or cancels.
void ApplyAnswer(CCrashReportDlg* dlg, const std::string& answer) {
    if (answer == "cancel") {
        dlg->EndModal(2);
        return;
    }
    // "ok,send=1,restart=0" gives three parts: "ok" has no "=" and is skipped, the others set the
    // controls named "send" and "restart". A comma ends a part, so a contact can't contain one.
    std::stringstream parts(answer);
    std::string part;
    while (std::getline(parts, part, ',')) {
        const std::size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
        skin::CControlUI* control = dlg->GetPaintManager().FindControl(FromUtf8(key));
        if (!control) continue;
        if (key == "contact") control->SetText(FromUtf8(value));
        else static_cast<skin::COptionUI*>(control)->Selected(value == "1", false);
    }
    dlg->OnConfirm(true);
}

bool LoadSkin() {
    std::shared_ptr<skin::CResourceUI> skin = skin::CResourceUI::FromZip(std::string(corvane::EmbeddedSkinArchive()));
    std::string strings;
    if (!skin || !skin->Read(std::string("strings.xml"), &strings) || !skin::CPaintManagerUI::LoadStringTable(strings))
        return false;
    CFormUI::SetSkinResource(skin);
    return true;
}

}  // namespace

bool ParseDump(const std::string& text, ParsedDump* dump) {
    std::istringstream in(text);
    std::string line;
    // The first line must match exactly; if it doesn't, the caller's dump is left untouched.
    if (!std::getline(in, line) || line != "CORVANE-DUMP 1") return false;
    bool stack = false;
    while (std::getline(in, line)) {
        if (line == "maps:" || line == "end") break;
        if (line == "stack:") {
            stack = true;
            continue;
        }
        // Address lines hold no ": ", so they must be taken before the key search below would drop
        // them.
        if (stack) {
            dump->stack.push_back(static_cast<std::uintptr_t>(std::strtoull(line.c_str(), nullptr, 16)));
            continue;
        }
        // In "address: 0x7f10" the colon is at 7, so the key is "address" and the value starts at
        // 9. Base 16 accepts the value with or without "0x". Unknown keys are ignored and absent
        // ones keep their defaults.
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        if (key == "handler") dump->handler = value;
        else if (key == "signal") dump->signal = std::atoi(value.c_str());
        else if (key == "code") dump->code = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
        else if (key == "address") dump->address = static_cast<std::uintptr_t>(std::strtoull(value.c_str(), nullptr, 16));
    }
    return true;
}

std::vector<std::string> SymbolizeFrames(int pid, const std::vector<std::uintptr_t>& addresses) {
    // Static because the callbacks keep its address; null selects libdwfl's default search path.
    static char* debuginfo_path = nullptr;
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                             &debuginfo_path};
    std::vector<std::string> frames;
    std::unique_ptr<Dwfl, decltype(&dwfl_end)> dwfl(dwfl_begin(&callbacks), dwfl_end);
    // Modules can be looked up only after dwfl_report_end. If a step fails, each frame still comes
    // out, as its bare address.
    const bool reported = dwfl && dwfl_linux_proc_report(dwfl.get(), pid) == 0 &&
                          dwfl_report_end(dwfl.get(), nullptr, nullptr) == 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // Return addresses point after their call: look one byte back.
        const Dwarf_Addr at = addresses[i] - (i > 0 && addresses[i] > 0 ? 1 : 0);
        // The text keeps the recorded address; only the lookup is shifted. At index 1, 0x401236 is
        // looked up as 0x401235, inside the call, while frame 0 is looked up as it stands.
        std::string text = Hex(addresses[i]);
        Dwfl_Module* module = reported ? dwfl_addrmodule(dwfl.get(), at) : nullptr;
        if (module) {
            const char* name = dwfl_module_addrname(module, at);
            text += " " + (name ? Demangle(name) : std::string("??"));
            int line = 0;
            const char* file = nullptr;
            if (Dwfl_Line* src = dwfl_module_getsrc(module, at)) file = dwfl_lineinfo(src, nullptr, &line, nullptr, nullptr, nullptr);
            if (file) text += " (" + std::string(file) + ":" + std::to_string(line) + ")";
            const char* module_name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (module_name) text += " [" + std::string(module_name) + "]";
        }
        frames.push_back(text);
    }
    return frames;
}

int RunCrashReporter(const std::vector<std::string>& args) {
    const std::string dump_path = args.size() > 0 ? args[0] : std::string();
    const int pid = args.size() > 1 ? std::atoi(args[1].c_str()) : 0;
    const CrashReportContext context = CrashReportContext::Decode(args.size() > 2 ? args[2] : std::string());
    LogTools::InitLog(L"Corvane.log", CORVANE_EXE_NAME_W, LOG_TYPE_COMMON);
    CAppSettings::GetInstance().Init(L"RegKeySettingProvider", CORVANE_SETTINGS_KEY);

    ParsedDump dump;
    std::string text;
    // A missing, unreadable or foreign dump doesn't stop the reporter: code and address stay 0,
    // the stack stays empty and the dialog is still offered.
    const bool have_dump = !dump_path.empty() && platform::ReadFileBytes(dump_path, &text) == 0 && ParseDump(text, &dump);
    const char* handler = have_dump ? dump.handler.c_str() : "CCrashHandler";
    LogTools::WriteErrorReportA("CreateSendCrashReport开始调用", "CrashHandler", handler, 0);
    LogTools::WriteErrorReportA("CreateMiniDump开始调用", "CrashHandler", "CCrashHandler::CreateSendCrashReport", 0);
    LogTools::WriteLogA("CCrashHandler::CreateMiniDump进入，输出路径：%s", dump_path.c_str());
    if (have_dump) {
        LogTools::WriteLogA("writing dump【%s】finished", dump_path.c_str());
    } else {
        LogTools::WriteErrorReportA("Error writing dump", "CrashHandler", "CCrashHandler::CreateMiniDump", 0);
    }
    CrashExceptionRecord record;
    record.code = dump.code;
    record.address = dump.address;
    const std::string module_folder = platform::ExecutableDir() + "/";
    std::wstring description =
        L"Dmp log:\n" + CCrashHandler::DescribeException(record, FromUtf8(platform::ExecutablePath()));
    LogTools::WriteZOzadaLogW(description, LogTools::LEVEL_WARN, LOG_TYPE_COMMON);
    std::string stack = "崩溃线程调用栈:";
    for (const std::string& frame : SymbolizeFrames(pid, dump.stack)) stack += "\n  " + frame;
    LogTools::WriteZOzadaLog(stack, LogTools::LEVEL_WARN, LOG_TYPE_COMMON);
    LogTools::WriteLogA("弹出崩溃发送错误报告对话框");

    if (!LoadSkin()) {
        LogTools::WriteLogA("崩溃报告界面无法加载");
        return 1;
    }
    const char* answer = std::getenv("CORVANE_CRASH_ANSWER");
    // A scripted answer short-circuits the test, so InitDisplay is not called then.
    if (answer || !skin::InitDisplay()) skin::UseHeadlessWindows();
    auto* dlg = new CCrashReportDlg(FromUtf8(module_folder), context);
    if (!dlg->CreateForm(nullptr, L"澜舟企业云盘同步版错误报告反馈")) {
        delete dlg;
        return 1;
    }
    if (answer) {
        const std::string reply = answer;
        // Queued before ShowModal, which returns only once the dialog has ended. The lambda holds
        // its own copy of the text.
        CFormUI::PostInvoke(dlg, [dlg, reply] { ApplyAnswer(dlg, reply); });
    }
    // The result is only logged; a cancelled dialog also makes the reporter return 0.
    const int result = dlg->ShowModal();
    dlg->DestroyWindow();
    LogTools::WriteLogA("崩溃报告对话框结束：%d", result);
    return 0;
}
