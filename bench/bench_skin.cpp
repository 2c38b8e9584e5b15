// Skin figures: a 1,000-row list built, laid out and painted; the largest layout of the skin
// opened to its first paint (painted off screen, and in a real window when a display is there).
// Reports wall time and heap allocations against the targets (16 ms, 100 ms); never fails.
#include <cairo.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>

#include "corvane/ui/FormUI.h"
#include "platform/skin/builder.h"

namespace {
// Counts calls that reach the replaced operator new, from all threads, hence the atomic. Memory
// taken directly with malloc by C libraries is not in the figure.
std::atomic<long> g_allocations{0};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global operator for the whole program. A request for zero bytes must still give a
// non-null pointer, so it asks malloc for one byte.
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc above, so both the plain and the sized form must give it back with
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The comparison is strict: exactly 16 ms against a target of 16 prints "missed". The result is
// only printed and does not reach the exit code.
void Report(const char* what, double ms, long allocations, double target_ms) {
    std::printf("%-44s %9.2f ms  %8ld allocations  (target < %.0f ms: %s)\n", what, ms, allocations, target_ms,
                ms < target_ms ? "met" : "missed");
}

// Paints the whole client area into a new image surface, so the client size has to be set first.
// Making and destroying the surface falls inside the callers' timed stretches.
void PaintOffScreen(skin::CPaintManagerUI& pm) {
    skin::CDuiSize sz = pm.GetClientSize();
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, sz.cx, sz.cy);
    cairo_t* cr = cairo_create(s);
    pm.Paint(cr, skin::CDuiRect(0, 0, sz.cx, sz.cy));
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}

// Measures three stages on one list: adding the rows, the first layout and paint with them, and a
// repaint after a scroll. The header and one paint of the empty list come before the first clock
// reading.
void ListOfThousandRows() {
    skin::CPaintManagerUI pm;
    pm.Init(nullptr, nullptr);
    auto* list = new skin::CListUI;
    for (const wchar_t* col : {L"名称", L"大小", L"状态"}) {
        auto* h = new skin::CListHeaderItemUI;
        h->SetText(col);
        h->SetFixedWidth(200);
        list->Add(h);
    }
    pm.AttachDialog(list);
    pm.SetClientSize(800, 600);
    PaintOffScreen(pm);  // fonts and caches warm
    long a0 = g_allocations;
    auto t0 = Clock::now();
    // Each row is handed to the list, and nothing here deletes it; its three texts match the three
    // header columns.
    for (int i = 0; i < 1000; ++i) {
        auto* row = new skin::CListTextElementUI;
        row->SetText(0, L"文档 " + std::to_wstring(i) + L".docx");
        row->SetText(1, std::to_wstring(i * 3) + L" KB");
        row->SetText(2, L"已同步");
        list->Add(row);
    }
    auto t1 = Clock::now();
    long a1 = g_allocations;
    pm.UpdateLayout();
    PaintOffScreen(pm);
    auto t2 = Clock::now();
    long a2 = g_allocations;
    Report("list: add 1,000 rows", Ms(t0, t1), a1 - a0, 16);
    Report("list: lay out + paint 1,000 rows", Ms(t1, t2), a2 - a1, 16);
    // Moves the view far down the list, so the third figure covers layout and paint at another
    // position and not a repeat of the same view.
    list->GetList()->SetScrollPos(12000);
    pm.NeedUpdate();
    auto t3 = Clock::now();
    long a3 = g_allocations;
    pm.UpdateLayout();
    PaintOffScreen(pm);
    Report("list: scroll + lay out + repaint", Ms(t3, Clock::now()), g_allocations - a3, 16);
}

struct Layout {
    std::string folder, file;
};

// Picks the .xml file with the most bytes across the three folders, skipping names that contain
// "menu". A folder that cannot be opened sets ec and gives an empty range, so it is passed over.
// With no match the returned file name is empty, and the caller tests for that.
Layout LargestLayout() {
    Layout best;
    std::uintmax_t size = 0;
    for (const char* dir : {"/corvane/skin", "/tests/corvane/ui/data", "/tests/platform/skin/data"}) {
        std::string folder = std::string(CORVANE_SOURCE_DIR) + dir;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
            if (e.path().extension() != ".xml" || e.path().filename().string().find("menu") != std::string::npos) continue;
            if (e.file_size() > size) {
                size = e.file_size();
                best = {folder, e.path().filename().string()};
            }
        }
    }
    return best;
}

struct BenchForm : CFormUI {
    explicit BenchForm(std::wstring f) : file(std::move(f)) {}
    CDuiString GetWindowClassName() const override { return L"Bench"; }
    CDuiString GetSkinFile() override { return file; }
    std::wstring file;
};

// Times the same layout first off screen, then in two real windows. Each stage returns early when
// it cannot go on, which leaves out the later figures too.
void OpenLargestLayout() {
    Layout l = LargestLayout();
    if (l.file.empty()) return;
    auto resource = skin::CResourceUI::FromFolder(l.folder);
    // Widens byte by byte, which is right only for ASCII file names.
    std::wstring file(l.file.begin(), l.file.end());
    {
        // An untimed build and paint of the same layout fills what stays cached between managers.
        // The block destroys this manager before the measured one is made.
        skin::CPaintManagerUI warm;
        warm.Init(nullptr, resource);
        skin::CDialogBuilder b;
        if (skin::CControlUI* root = b.Create(resource, file, L"", nullptr, &warm)) {
            warm.AttachDialog(root);
            // A layout without an initial size still gets at least one pixel each way, so there is
            // a surface to paint on.
            warm.SetClientSize(std::max(1, warm.GetInitSize().cx), std::max(1, warm.GetInitSize().cy));
            PaintOffScreen(warm);
        }
    }
    // The measured stretch runs from constructing the manager through building the controls and
    // laying them out to the end of the first paint.
    long a0 = g_allocations;
    auto t0 = Clock::now();
    skin::CPaintManagerUI pm;
    pm.Init(nullptr, resource);
    skin::CDialogBuilder b;
    skin::CControlUI* root = b.Create(resource, file, L"", nullptr, &pm);
    if (!root) {
        std::printf("%s: %s\n", l.file.c_str(), b.GetLastError().c_str());
        return;
    }
    pm.AttachDialog(root);
    pm.SetClientSize(std::max(1, pm.GetInitSize().cx), std::max(1, pm.GetInitSize().cy));
    PaintOffScreen(pm);
    std::string what = "open " + l.file + " to first paint (off screen)";
    Report(what.c_str(), Ms(t0, Clock::now()), g_allocations - a0, 100);

    long aw = g_allocations;
    auto tw = Clock::now();
    // Display start-up is timed on its own, against 1,000 ms, so that its cost does not count
    // towards the first window.
    if (!skin::WarmUpDisplay()) {
        std::printf("no display: the real-window figure is left out\n");
        return;
    }
    Report("UI start: display and warm-up (once)", Ms(tw, Clock::now()), g_allocations - aw, 1000);
    // Has to come before the forms are created: a BenchForm supplies only a file name, and the
    // resource to find it in is set here for the class.
    CFormUI::SetSkinResource(resource);
    // The process's first window also loads the toolkit's theme; the next one is a plain open.
    for (const char* which : {"first window", "next window"}) {
        long a1 = g_allocations;
        auto t1 = Clock::now();
        auto* form = new BenchForm(file);
        // Only a form whose creation failed is deleted here; after success the code just calls
        // DestroyWindow and does not touch the pointer again.
        if (!form->CreateForm(nullptr, L"bench")) {
            delete form;
            return;
        }
        form->ShowWindow(true);
        // The form's paint counter ends the wait, so events are handled here one iteration at a
        // time until the first paint has been counted.
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (form->GetPaintCount() == 0 && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
        what = "open " + l.file + " to first paint (" + which + ")";
        Report(what.c_str(), Ms(t1, Clock::now()), g_allocations - a1, 100);
        form->DestroyWindow();
        // Handles the events left by closing the window, so they do not run inside the next
        // window's measured time.
        skin::PumpUiEvents();
    }
}

}  // namespace

int main() {
    ListOfThousandRows();
    OpenLargestLayout();
    return 0;
}
