// The tracker against a recorded file manager: each step changes windows, folders, focus or
// selection; the step's placement of the panel and the selection the panel hears are checked.
#include <gtest/gtest.h>

#include <optional>

#include "corvane/ui/panel/ChosedFileChange.h"
#include "corvane/ui/panel/ExplorerTracker.h"
#include "platform/text.h"

namespace {

// Hands out the state the test set.
class RecordedProvider : public FileManagerProvider {
public:
    // Tests write to this field between calls, and Read returns a copy, so a tracker sees a change
    // only at its next read.
    FileManagerState state;
    FileManagerState Read() override { return state; }
    std::string Describe() const override { return "recorded"; }
};

// One call of the selection observer, its three arguments kept together so that a whole report can
// be compared at once.
struct Report {
    std::wstring path;
    bool is_folder = false;
    bool has_selection = false;
    bool operator==(const Report& o) const {
        return path == o.path && is_folder == o.is_folder && has_selection == o.has_selection;
    }
};

// Differs from the window ids 1 and 2 used below, so a step can make the panel itself the active
// window without matching a file manager window.
constexpr std::uint64_t kPanel = 77;
const ScreenRect kWork{0, 0, 1600, 1000};

FileManagerWindow Win(std::uint64_t id, std::wstring folder, ScreenRect frame, bool minimized = false) {
    return {id, std::move(folder), frame, minimized};
}

// One row of the table: the first fields are fed to the provider, the last three are what must
// hold afterwards.
struct Step {
    const char* what;
    std::vector<FileManagerWindow> windows;
    std::uint64_t active;
    std::vector<SelectedItem> selection;
    bool visible;
    // Rows with visible false leave this empty, because the loop then skips the rectangle checks.
    ScreenRect rect;                // when visible
    // nullopt demands that nothing has been heard since SetUp, so it only fits rows before the
    // first report.
    std::optional<Report> report;   // the last report the panel heard after the step
};

class TrackerTest : public ::testing::Test {
protected:
    // The notifier is a single instance shared by all tests, so it is reset before this fixture's
    // observer is registered.
    void SetUp() override {
        CChosedFileChange::Instance().Reset();
        id_ = CChosedFileChange::Instance().SetSelectionObserver(
            [this](const std::wstring& p, bool f, bool s) { reports.push_back({p, f, s}); });
    }
    // The observer captures this fixture, while the notifier outlives it; left registered, it
    // would write into a destroyed vector.
    void TearDown() override { CChosedFileChange::Instance().ClearSelectionObserver(id_); }
    // Grows over the whole test and is not cleared between steps, so back() may be a report from
    // an earlier step when the current one sent none.
    std::vector<Report> reports;
    std::uint64_t id_ = 0;
};

TEST_F(TrackerTest, FollowsTheActiveWindowInTheSyncDirectory) {
    auto provider = std::make_shared<RecordedProvider>();
    CExplorerTracker tracker(provider);
    tracker.SetRootPath(L"/home/u/Sync/");
    // The right edge is 100 + 800 = 900, and a 250 wide panel ends at 1150, inside the 1600 wide
    // work area, so it docks at x 900.
    const ScreenRect frame{100, 100, 800, 600};
    const std::wstring pub = L"/home/u/Sync/public_box";
    // The rows share one tracker and run in order, so moving a row can change what later ones see.
    // At the right edge, 1300 + 300 = 1600 leaves no room, so the 15 wide strip starts at 1300 -
    // 15 = 1285; the wide window gives 400 - 250 = 150. The tall window spans -20 to 1080 and the
    // panel is cut to 0 to 1000.
    const std::vector<Step> steps = {
        {"nothing open", {}, 0, {}, false, {}, std::nullopt},
        {"a window in the sync directory, nothing selected", {Win(1, pub, frame)}, 1, {}, true,
         {900, 100, 250, 600}, Report{L"", false, false}},
        {"one file selected", {Win(1, pub, frame)}, 1, {{pub + L"/a.txt", false}}, true, {900, 100, 250, 600},
         Report{pub + L"/a.txt", false, true}},
        {"one folder selected", {Win(1, pub, frame)}, 1, {{pub + L"/docs", true}}, true, {900, 100, 250, 600},
         Report{pub + L"/docs", true, true}},
        {"two selected", {Win(1, pub, frame)}, 1, {{pub + L"/a", false}, {pub + L"/b", false}}, true,
         {900, 100, 250, 600}, Report{L"", false, false}},
        {"the panel itself has the focus: it stays", {Win(1, pub, frame)}, kPanel, {}, true, {900, 100, 250, 600},
         Report{L"", false, false}},
        {"folder case differs from the setting", {Win(1, L"/home/u/sync/PUBLIC_box/x", frame)}, 1,
         {{L"/home/u/sync/PUBLIC_box/x/f", false}}, true, {900, 100, 250, 600},
         Report{L"/home/u/sync/PUBLIC_box/x/f", false, true}},
        {"navigates out of the sync directory", {Win(1, L"/home/u/Sync2", frame)}, 1,
         {{L"/home/u/Sync2/f", false}}, false, {}, Report{L"", false, true}},
        {"back, near the screen's right edge: docked on the left", {Win(1, pub, {1300, 50, 300, 500})}, 1, {},
         true, {1285, 50, 15, 500}, Report{L"", false, false}},
        {"room on the left of a wide window at the right edge", {Win(1, pub, {400, 50, 1200, 500})}, 1, {}, true,
         {150, 50, 250, 500}, Report{L"", false, false}},
        {"narrow window: the strip", {Win(1, pub, {100, 100, 300, 400})}, 1, {}, true, {400, 100, 15, 400},
         Report{L"", false, false}},
        {"widened again: the full panel", {Win(1, pub, frame)}, 1, {}, true, {900, 100, 250, 600},
         Report{L"", false, false}},
        {"another window outside the sync directory is active", {Win(1, pub, frame), Win(2, L"/tmp", frame)}, 2,
         {{L"/tmp/x", false}}, false, {}, Report{L"", false, false}},
        {"the window is minimised", {Win(1, pub, frame, true)}, 1, {}, false, {}, Report{L"", false, false}},
        {"a window taller than the work area", {Win(1, pub, {100, -20, 800, 1100})}, 1, {}, true,
         {900, 0, 250, 1000}, Report{L"", false, false}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Starts from a default state so that no field carries over from the previous row.
        provider->state = FileManagerState();
        provider->state.windows = s.windows;
        provider->state.active = s.active;
        provider->state.selection_known = true;
        provider->state.selection = s.selection;
        provider->state.work_area = kWork;
        // The tracker has to take in the new state before the panel is placed from it.
        tracker.RefreshWindows();
        const PanelPlacement p = tracker.SetTabPos(kPanel);
        EXPECT_EQ(p.visible, s.visible);
        if (s.visible) {
            EXPECT_EQ(p.rect.x, s.rect.x);
            EXPECT_EQ(p.rect.y, s.rect.y);
            EXPECT_EQ(p.rect.width, s.rect.width);
            EXPECT_EQ(p.rect.height, s.rect.height);
        }
        if (s.report) {
            // Stops the test here if nothing was heard, since back() on an empty vector is
            // undefined.
            ASSERT_FALSE(reports.empty());
            EXPECT_TRUE(reports.back() == *s.report) << platform::WideToUtf8(reports.back().path);
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
    // A window once seen in the sync directory stays tracked with its current folder.
    EXPECT_EQ(tracker.TrackedWindows().size(), 1u);
}

TEST_F(TrackerTest, WithoutProviderOrSyncDirectoryNothingIsPlaced) {
    CExplorerTracker empty(nullptr);
    empty.SetRootPath(L"/home/u/Sync/");
    empty.RefreshWindows();
    EXPECT_FALSE(empty.HasProvider());
    EXPECT_FALSE(empty.SetTabPos(kPanel).visible);

    auto provider = std::make_shared<RecordedProvider>();
    provider->state.windows = {Win(1, L"/home/u/Sync/public_box", {0, 0, 800, 600})};
    provider->state.active = 1;
    CExplorerTracker tracker(provider);
    // Windows are present but no root is set yet, so the panel must stay hidden.
    tracker.RefreshWindows();
    EXPECT_FALSE(tracker.SetTabPos(kPanel).visible);
    tracker.SetRootPath(L"/home/u/Sync/");
    tracker.RefreshWindows();
    EXPECT_TRUE(tracker.SetTabPos(kPanel).visible);
    // Clearing the root must hide the panel at the next placement, without another refresh.
    tracker.SetRootPath(L"");
    EXPECT_FALSE(tracker.SetTabPos(kPanel).visible);
    // Both trackers report through the same notifier, so this counts the reports of the whole
    // test.
    EXPECT_TRUE(reports.size() == 1u);
}

}  // namespace
