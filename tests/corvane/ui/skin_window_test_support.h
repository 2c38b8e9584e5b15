#pragma once
// Skinned forms on the virtual X server: waiting for them and checking their pictures.
// After GoogleTest: X11's headers define None, Bool, Status as macros.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>

#include "platform/text.h"
#include "tests/corvane/ui/form_test_support.h"
#include "virtual_display.h"

namespace corvane_test {

// Lets pending drawing finish.
inline void RunSkinEventsBriefly() {
    for (int i = 0; i < 20 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    VirtualDisplayTest::display().Sync();
}

class SkinWindowTest : public VirtualDisplayTest {
public:
    static void SetUpTestSuite() {
        VirtualDisplayTest::SetUpTestSuite();
        ASSERT_TRUE(skin::InitDisplay()) << "no display " << display().name();
        CFormUI::SetSkinResource(TestSkin());
    }

protected:
    void TearDown() override {
        Settle();
        EXPECT_TRUE(CFormUI::GetFormList().empty());
    }
    static bool RunUntil(const std::function<bool()>& done, int seconds = 5) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            platform::PumpPendingMessages();
            g_main_context_iteration(nullptr, FALSE);
            display().Sync();
        }
        return true;
    }
    // Input sent to the server is taken and handled, and the program's drawing has reached the
    // screen: the program's own connection is synced before and after its events run (a sync
    // of the test's connection alone can overtake them on a loaded machine).
    static void HandledAndDrawn() {
        gdk_display_sync(gdk_display_get_default());
        RunUntil([] { return !g_main_context_pending(nullptr); }, 10);
        gdk_display_sync(gdk_display_get_default());
        display().Sync();
    }
    static PixelRect RectOf(skin::CControlUI* c) {
        const skin::CDuiRect& r = c->GetPos();
        return PixelRect{r.left, r.top, r.GetWidth(), r.GetHeight()};
    }
    // The window is not blank, every visible named control lies inside it, and each of
    // `texts` shows text pixels.
    static void ExpectWhole(skin::CWindowWnd* w, const Picture& shot, std::initializer_list<const wchar_t*> texts) {
        skin::CDuiSize client = w->GetPaintManager().GetClientSize();
        ASSERT_EQ(shot.width, client.cx);
        ASSERT_EQ(shot.height, client.cy);
        EXPECT_TRUE(shot.NotBlank());
        EXPECT_EQ(ControlsOutside(w->GetPaintManager(), client), std::vector<std::wstring>{}) << "clipped";
        for (const wchar_t* name : texts) {
            skin::CControlUI* c = w->GetPaintManager().FindControl(name);
            ASSERT_NE(c, nullptr);
            EXPECT_TRUE(shot.TextPixelsPresent(RectOf(c))) << platform::WideToUtf8(name) << " shows no text";
        }
    }
};

// Once the live form of `class_name` has painted (its modal loop running), runs `step` on it
// once from the main loop; true after it ran.
inline std::shared_ptr<bool> WhenPainted(const wchar_t* class_name, std::function<void(CFormUI*)> step) {
    auto ran = std::make_shared<bool>(false);
    struct Waiter {
        std::wstring cls;
        std::function<void(CFormUI*)> step;
        std::shared_ptr<bool> ran;
    };
    g_timeout_add_full(G_PRIORITY_DEFAULT, 30, [](gpointer data) -> gboolean {
        auto* w = static_cast<Waiter*>(data);
        CFormUI* f = CFormUI::FindFormByClassName(w->cls);
        if (!f || f->GetPaintCount() == 0) return G_SOURCE_CONTINUE;
        RunSkinEventsBriefly();
        w->step(f);
        *w->ran = true;
        return G_SOURCE_REMOVE;
    }, new Waiter{class_name, std::move(step), ran}, [](gpointer data) { delete static_cast<Waiter*>(data); });
    return ran;
}

}  // namespace corvane_test
