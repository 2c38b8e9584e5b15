// The window-test harness on its own: a plain GTK window under the virtual display gets a real
// click and real typing, and its screenshot holds its text.
#include <gtest/gtest.h>
// After GoogleTest: X11's headers define None, Bool, Status as macros.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "platform/message_loop.h"
#include "virtual_display.h"

using namespace corvane_test;

namespace {

// Fixture for tests that drive real GTK widgets. Simulated input comes back as X events, so a test
// has to run the main context, through RunUntil or the message loop, before it can see the effect
// of a click or key.
class GtkWindowTest : public VirtualDisplayTest {
public:
    static void SetUpTestSuite() {
        // Comes first because gtk_init_check opens the display that DISPLAY names.
        VirtualDisplayTest::SetUpTestSuite();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open " << display().name();
    }

protected:
    // Runs the main context until `done` holds or 5 s pass.
    static bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // FALSE makes the iteration non-blocking. A blocking one could sleep past the deadline
            // when no event arrives.
            g_main_context_iteration(nullptr, FALSE);
            display().Sync();
        }
        return true;
    }
};

struct Counters {
    int clicks = 0;
    int activations = 0;
    int draws = 0;
};

// The position is relative to the top-level window for the widgets used here, so it fits both
// clicks and screenshot rectangles. It is meaningful only after layout, hence the wait for a first
// draw before it is called.
PixelRect AllocationOf(GtkWidget* w) {
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    return PixelRect{a.x, a.y, a.width, a.height};
}

}  // namespace

TEST(Picture, PixelChecks) {
    Picture blank{4, 3, std::vector<std::uint32_t>(12, 0xffffff)};
    EXPECT_FALSE(blank.NotBlank());
    EXPECT_FALSE(blank.TextPixelsPresent({0, 0, 4, 3}, 1));

    // A dark stroke with a grey edge on white.
    Picture text = blank;
    text.pixels[5] = 0x000000;
    text.pixels[6] = 0x808080;
    EXPECT_EQ(0xffffffu, text.Background());
    EXPECT_TRUE(text.NotBlank(0.1));
    EXPECT_EQ(2u, text.CountUnlike({0, 0, 4, 3}, 0xffffff));
    // The leftmost column alone: both changed pixels lie outside it, so the count respects the
    // rectangle.
    EXPECT_EQ(0u, text.CountUnlike({0, 0, 1, 3}, 0xffffff));
    // The minimum is inclusive: two unlike pixels pass for 2 and fail for 3.
    EXPECT_TRUE(text.TextPixelsPresent({0, 0, 4, 3}, 2));
    EXPECT_FALSE(text.TextPixelsPresent({0, 0, 4, 3}, 3));
    // A rectangle outside the picture holds nothing.
    EXPECT_FALSE(text.TextPixelsPresent({10, 10, 4, 4}, 1));

    // One flat colour block is no text.
    Picture block = blank;
    // Two pixels would meet the minimum of 2 by number, so the refusal rests on their single
    // colour; the text above had black and grey.
    block.pixels[5] = block.pixels[6] = 0x0000ff;
    EXPECT_FALSE(block.TextPixelsPresent({0, 0, 4, 3}, 2));
    // Near-background noise is within the tolerance.
    Picture noise = blank;
    // 0xf0 is 240, 15 below white in each channel, and still counts as background.
    noise.pixels[0] = 0xf0f0f0;
    EXPECT_EQ(0u, noise.CountUnlike({0, 0, 4, 3}, 0xffffff));
}

TEST_F(GtkWindowTest, ClickTypeAndScreenshotAPlainWindow) {
    EXPECT_NE(std::string(getenv("DISPLAY")), std::string());
    EXPECT_EQ(display().name(), std::string(getenv("DISPLAY")));

    Counters counters;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 360, 200);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* label = gtk_label_new("Harness 测试窗口");
    GtkWidget* button = gtk_button_new_with_label("Press");
    GtkWidget* entry = gtk_entry_new();
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // The unary plus turns the lambda into a plain function pointer, which the cast needs. Such a
    // lambda cannot capture, so the counters travel as the user data pointer.
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer c) {
                         ++static_cast<Counters*>(c)->clicks;
                     }), &counters);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkEntry*, gpointer c) {
                         ++static_cast<Counters*>(c)->activations;
                     }), &counters);
    // Connected after the default handler, so a count above 0 means the window has already painted
    // its children once. Returning FALSE lets the emission go on.
    g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer c) {
                               ++static_cast<Counters*>(c)->draws;
                               return FALSE;
                           }), &counters);
    gtk_widget_show_all(window);
    ASSERT_TRUE(RunUntil([&] { return counters.draws > 0; }));
    // The id is a plain number, so it can still be used once the widget is destroyed.
    const XWindowId xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));

    PixelRect b = AllocationOf(button);
    ASSERT_TRUE(display().Click(xid, b.x + b.width / 2, b.y + b.height / 2));
    EXPECT_TRUE(RunUntil([&] { return counters.clicks == 1; }));

    PixelRect e = AllocationOf(entry);
    ASSERT_TRUE(display().Click(xid, e.x + 10, e.y + e.height / 2));
    // Typed keys go to the focused widget, so typing before the entry has focus would lose them.
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_has_focus(entry); }));
    ASSERT_TRUE(display().TypeText("Ab c中文"));
    // Characters may arrive over several iterations, so this waits for the whole text; a failure
    // prints what did arrive.
    EXPECT_TRUE(RunUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "Ab c中文"; }))
        << gtk_entry_get_text(GTK_ENTRY(entry));
    ASSERT_TRUE(display().PressKey("Return"));
    EXPECT_TRUE(RunUntil([&] { return counters.activations == 1; }));
    // Selects the whole text, so that one BackSpace empties the entry.
    ASSERT_TRUE(display().PressKey("ctrl+a"));
    ASSERT_TRUE(display().PressKey("BackSpace"));
    EXPECT_TRUE(RunUntil([&] { return *gtk_entry_get_text(GTK_ENTRY(entry)) == '\0'; }));
    // A key combination that PressKey cannot produce must be reported as false.
    EXPECT_FALSE(display().PressKey("hyper+x"));

    // Lets pending events, such as the repaint after the entry was emptied, finish before the
    // capture. The result is not checked.
    RunUntil([] { return !g_main_context_pending(nullptr); });
    Picture shot = display().Capture(xid);
    ASSERT_EQ(360, shot.width);
    EXPECT_TRUE(shot.NotBlank());
    // Only the label's rectangle is examined, so the button's text cannot make this pass.
    EXPECT_TRUE(shot.TextPixelsPresent(AllocationOf(label)));
    const std::string path = ScreenshotPath("harness_plain_window");
    ASSERT_TRUE(display().Screenshot(xid, path));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_GT(st.st_size, 100);

    gtk_widget_destroy(window);
    // Waits until the X server has handled the destruction; otherwise the capture below could
    // still find the window.
    gdk_display_sync(gdk_display_get_default());
    // A window that is gone gives no picture.
    EXPECT_TRUE(display().Capture(xid).pixels.empty());
}

// The posted message makes the click, the click comes back as an X event, and GTK's handler quits
// with 9. That result needs one loop to serve both sources.
TEST_F(GtkWindowTest, WindowEventsAndPostedMessagesShareTheMessageLoop) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 80);
    GtkWidget* button = gtk_button_new_with_label("Quit");
    gtk_container_add(GTK_CONTAINER(window), button);
    // The button's handler ends the program's message loop.
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                         // Differs from the timer's -1, so the loop's return value tells which of
                         // the two ended it.
                         platform::PostQuitMessage(9);
                     }), nullptr);
    Counters counters;
    g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer c) {
                               ++static_cast<Counters*>(c)->draws;
                               return FALSE;
                           }), &counters);
    gtk_widget_show_all(window);
    ASSERT_TRUE(RunUntil([&] { return counters.draws > 0; }));
    const XWindowId xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    const PixelRect b = AllocationOf(button);

    // A posted message clicks the button from inside the loop; a timer ends a loop that hangs.
    constexpr std::uint32_t kClick = platform::kWmUser + 1;
    // The handler holds xid and b by reference, so the message window must be destroyed before
    // they go out of scope.
    platform::WindowHandle h = platform::CreateMessageWindow(
        [&](platform::WindowHandle hwnd, std::uint32_t m, platform::WParam, platform::LParam) {
            if (m == kClick) display().Click(xid, b.x + b.width / 2, b.y + b.height / 2);
            if (m == platform::kWmTimer) platform::PostQuitMessage(-1);
            return platform::LResult{0};
        });
    ASSERT_NE(nullptr, h);
    platform::SetTimer(h, 1, 5000);
    // Only queues the message; the handler runs once the loop below takes it.
    platform::PostMessage(h, kClick, 0, 0);
    EXPECT_EQ(9, platform::RunMessageLoop());
    platform::DestroyWindow(h);
    gtk_widget_destroy(window);
}
