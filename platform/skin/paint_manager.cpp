/*
 * Runs one window's control tree: it lays the tree out, paints it, turns mouse, key and timer
 * input into control events, and passes notifications on to listeners. Input handlers that depend
 * on positions bring the layout up to date first, then pick a target by hit test, capture or
 * focus. The focus, hot, captured and tooltip pointers refer to controls without owning them, so
 * ReapObjects has to clear them when a control leaves. Handlers may close the window or change
 * lists while they run, which is why the notification and timer loops work on copies and check a
 * shared alive flag between calls. Fonts, images, styles and default attributes are kept per
 * manager, while the string table is shared by the whole process.
 */
#include "platform/skin/paint_manager.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/skin/controls.h"
#include "platform/skin/render.h"
#include "platform/text.h"
#include "platform/zip_archive.h"

namespace skin {

namespace {
// The table is built on first use and shared by all managers, so strings loaded through one are
// visible to the others.
std::map<CDuiString, CDuiString>& StringTable() {
    static std::map<CDuiString, CDuiString> table;
    return table;
}

std::string NormaliseName(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    return name;
}

// A missing attribute and an empty one both come back as an empty string. xmlGetProp returns an
// allocated copy, which has to be released with xmlFree after the conversion.
CDuiString XmlProp(xmlNode* node, const char* name) {
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!v) return CDuiString();
    CDuiString out = platform::Utf8ToWide(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
}
}  // namespace

// ---- resources ----------------------------------------------------------------------------

std::shared_ptr<CResourceUI> CResourceUI::FromFolder(const std::string& folder) {
    // The reader gets names already normalised by Read. Any name holding two dots in a row is
    // refused, which also rules out a plain file name such as "a..b.png".
    return std::make_shared<CResourceUI>([folder](const std::string& name, std::string* bytes) {
        // Names stay inside the folder.
        if (name.find("..") != std::string::npos) return false;
        std::ifstream in(folder + "/" + name, std::ios::binary);
        if (!in) return false;
        std::ostringstream ss;
        ss << in.rdbuf();
        *bytes = ss.str();
        return true;
    });
}

std::shared_ptr<CResourceUI> CResourceUI::FromZip(std::string archive, std::string* error) {
    // The archive is opened over the bytes held here, so both live in one object that the reader
    // lambda keeps alive. Members are destroyed in reverse order, so zip goes before the bytes;
    // keep the declaration order.
    struct Held {
        std::string bytes;
        platform::ZipArchive zip;
    };
    auto held = std::make_shared<Held>();
    held->bytes = std::move(archive);
    if (!held->zip.OpenMemory(held->bytes.data(), held->bytes.size(), error)) return nullptr;
    return std::make_shared<CResourceUI>(
        [held](const std::string& name, std::string* bytes) { return held->zip.Read(name, bytes); });
}

bool CResourceUI::Read(const std::string& name, std::string* bytes) const {
    // Without a reader this fails quietly. Normalising first lets skin files use either slash:
    // "\img\a.png" is looked up as "img/a.png".
    return reader_ && reader_(NormaliseName(name), bytes);
}

bool CResourceUI::Read(const CDuiString& name, std::string* bytes) const {
    return Read(platform::WideToUtf8(name), bytes);
}

// ---- paint manager ------------------------------------------------------------------------

CPaintManagerUI::CPaintManagerUI() : alive_(std::make_shared<bool>(true)) {
    default_font_.name = L"微软雅黑";
    default_font_.size = 12;
}

// The alive flag drops first, so a posted notification or a loop still on the stack can tell that
// the manager is gone. The tree is deleted in the body, while the timer and tip lists still exist
// for controls that call back as they leave.
CPaintManagerUI::~CPaintManagerUI() {
    *alive_ = false;
    host_ = nullptr;  // the window is going away: controls leaving now ask nothing of it
    delete root_;
    root_ = nullptr;
}

void CPaintManagerUI::Init(IPaintHost* host, std::shared_ptr<CResourceUI> resource) {
    host_ = host;
    // A null resource keeps the one already set, so the host can be changed alone.
    if (resource) resource_ = std::move(resource);
}

// Takes ownership of the root: a different earlier root is deleted, and the destructor deletes the
// last one. Attaching the same root again keeps it and only resets the state and asks for a new
// layout.
bool CPaintManagerUI::AttachDialog(CControlUI* root) {
    if (!root) return false;
    if (root_ && root_ != root) delete root_;
    HideToolTip(true);
    // These may point into the tree that was just replaced, so none of them may survive the
    // switch.
    focus_ = hot_ = captured_ = tip_control_ = nullptr;
    root_ = root;
    root_->SetManager(this, root_->GetParent(), true);
    update_needed_ = true;
    return true;
}

// Hands the tree back to the caller, who owns it from here on, as the destructor then finds no
// root to delete.
CControlUI* CPaintManagerUI::DetachDialog() {
    CControlUI* r = root_;
    if (r) {
        // The visitor returns false for each control so that the search never stops early; it
        // serves as a walk that drops every reference to the tree, timers and tips included.
        r->FindControl([this](CControlUI* c) { ReapObjects(c); return false; }, CControlUI::UIFIND_ALL);
        r->SetManager(nullptr, r->GetParent(), false);
    }
    root_ = nullptr;
    return r;
}

// Clears whatever the manager holds on a control. It has to run before the control dies, because
// later events, timers and balloons would otherwise go through a dangling pointer.
void CPaintManagerUI::ReapObjects(CControlUI* control) {
    if (focus_ == control) focus_ = nullptr;
    if (hot_ == control) hot_ = nullptr;
    if (captured_ == control) captured_ = nullptr;
    if (tip_control_ == control) {
        // Also cancels a tip that is still waiting, so the timer pass does not ask a departed
        // control for its text.
        HideToolTip(true);
        tip_control_ = nullptr;
    }
    timers_.remove_if([control](const Timer& t) { return t.control == control; });
    tips_.erase(std::remove(tips_.begin(), tips_.end(), control), tips_.end());
}

// Returns false for a name it does not know, so the caller can tell an unknown attribute from one
// that was applied.
bool CPaintManagerUI::SetWindowAttribute(const CDuiString& name, const CDuiString& value) {
    if (name == L"size") {
        CDuiSize s = ParseSize(value);
        SetInitSize(s.cx, s.cy);
    } else if (name == L"caption") SetCaptionRect(ParseRect(value));
    else if (name == L"sizebox") SetSizeBox(ParseRect(value));
    else if (name == L"roundcorner") {
        CDuiSize s = ParseSize(value);
        SetRoundCorner(s.cx, s.cy);
    } else if (name == L"mininfo") {
        CDuiSize s = ParseSize(value);
        SetMinInfo(s.cx, s.cy);
    } else if (name == L"maxinfo") {
        CDuiSize s = ParseSize(value);
        SetMaxInfo(s.cx, s.cy);
    } else if (name == L"bordercolor") SetWindowBorderColor(ParseColor(value));
    else if (name == L"defaultfontcolor" || name == L"textcolor") SetDefaultTextColor(ParseColor(value));
    else if (name == L"disabledfontcolor") default_disabled_color_ = ParseColor(value);
    else return false;
    return true;
}

void CPaintManagerUI::SetClientSize(int cx, int cy) {
    // An unchanged size must not trigger another layout and repaint.
    if (client_.cx == cx && client_.cy == cy) return;
    client_ = {cx, cy};
    update_needed_ = true;
    Invalidate();
}

void CPaintManagerUI::UpdateLayout() {
    if (!root_ || !update_needed_) return;
    // Cleared before the pass, not after it, so that a request raised by SetPos itself can be seen
    // below.
    update_needed_ = false;
    root_->SetPos(CDuiRect(0, 0, client_.cx, client_.cy));
    // A layout pass may change what needs laying out (scroll bars); settle once more.
    if (update_needed_) {
        update_needed_ = false;
        root_->SetPos(CDuiRect(0, 0, client_.cx, client_.cy));
    }
    // A request raised by the second pass is dropped. That caps the work at two passes, even for a
    // tree that asks for a new layout each time.
    update_needed_ = false;
}

void CPaintManagerUI::Invalidate(const CDuiRect& rc) {
    if (host_) host_->InvalidateRect(rc);
}

// Layout comes first so that controls and balloons are drawn at current positions. The balloons
// follow the tree and so lie on top of it.
void CPaintManagerUI::Paint(cairo_t* cr, const CDuiRect& paint) {
    UpdateLayout();
    if (!root_) return;
    CRenderUI render(cr, this);
    root_->DoPaint(render, paint);
    for (CValidatorUI* v : tips_) {
        // The balloon: under its target, markup when the validator says so.
        CControlUI* target = v->GetTarget();
        if (!target) continue;
        // Plain tips are escaped so that both kinds can go through the same markup measuring and
        // drawing.
        CDuiString text = v->IsTipHtml() ? v->GetTipText() : EscapeMarkup(v->GetTipText());
        MarkupText mt = ParseMarkup(text);
        CDuiSize sz = MeasureText(text, -1, 240, true);
        const CDuiRect& t = target->GetPos();
        // The extra 12 and 8 are the padding that Deflate takes off again, 6 on each side and 4
        // above and below. With a target at left 10 and bottom 30 and a text of 100 by 16, the box
        // is (10, 32, 122, 56) and the text gets exactly 100 by 16.
        CDuiRect rc(t.left, t.bottom + 2, t.left + sz.cx + 12, t.bottom + 2 + sz.cy + 8);
        render.FillRect(rc, 0xFFFFF8E1, {4, 4});
        render.DrawRect(rc, 1, 0xFFE0A030, {4, 4});
        render.DrawMarkup(rc.Deflate(CDuiRect(6, 4, 6, 4)), mt, -1, 0xFF804000, DT_WORDBREAK, nullptr);
    }
}

// Sorts a point into the resize borders or the client area. With a width of 400 and borders of 5,
// (3, 3) is the top left corner, (200, 3) the top edge and (397, 100) the right edge, while x =
// 395 is still client because the comparison is strict. A maximised window has no resize borders.
int CPaintManagerUI::HitTest(CDuiPoint pt, bool maximised) const {
    if (maximised) return HTCLIENT;
    const CDuiRect& sb = sizebox_;
    int cx = client_.cx, cy = client_.cy;
    auto by_x = [&](int left, int right, int middle) {
        if (pt.x < sb.left) return left;
        if (pt.x > cx - sb.right) return right;
        return middle;
    };
    if (pt.y < sb.top) return by_x(HTTOPLEFT, HTTOPRIGHT, HTTOP);
    if (pt.y > cy - sb.bottom) return by_x(HTBOTTOMLEFT, HTBOTTOMRIGHT, HTBOTTOM);
    return by_x(HTLEFT, HTRIGHT, HTCLIENT);
}

// The caption's left and right are insets from the window edges, but its top and bottom are plain
// y positions. A caption of (0, 0, 100, 30) in a window 400 wide covers x from 0 to 299 and y from
// 0 to 29. Buttons, options and progress bars inside it keep their clicks and do not drag the
// window.
bool CPaintManagerUI::IsCaptionDrag(CDuiPoint pt) const {
    const CDuiRect& c = caption_;
    if (!(pt.x >= c.left && pt.x < client_.cx - c.right && pt.y >= c.top && pt.y < c.bottom)) return false;
    CControlUI* under = FindControl(pt);
    if (!under) return false;
    CDuiString cls = under->GetClass();
    return cls != L"ButtonUI" && cls != L"OptionUI" && cls != L"ProgressUI";
}

CControlUI* CPaintManagerUI::FindControl(const CDuiString& name) const {
    // An empty name finds nothing; otherwise it would match the first control that has no name.
    if (!root_ || name.empty()) return nullptr;
    return root_->FindControl([&](CControlUI* c) { return c->GetName() == name; }, CControlUI::UIFIND_ALL);
}

CControlUI* CPaintManagerUI::FindControl(CDuiPoint pt) const {
    if (!root_) return nullptr;
    return root_->FindControl([&](CControlUI* c) { return c->GetPos().Contains(pt); },
                              CControlUI::UIFIND_VISIBLE | CControlUI::UIFIND_HITTEST |
                                  CControlUI::UIFIND_TOP_FIRST);
}

CControlUI* CPaintManagerUI::FindSubControlByName(CControlUI* parent, const CDuiString& name) const {
    if (!parent) return nullptr;
    return parent->FindControl([&](CControlUI* c) { return c->GetName() == name; }, CControlUI::UIFIND_ALL);
}

CControlUI* CPaintManagerUI::FindSubControlByClass(CControlUI* parent, const CDuiString& cls, int index) const {
    if (!parent) return nullptr;
    int seen = 0;
    return parent->FindControl(
        [&](CControlUI* c) { return c->GetClass() == cls && seen++ == index; }, CControlUI::UIFIND_ALL);
}

void CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
    // Null and repeated notifiers are ignored, so a listener hears each message once however often
    // it was added.
    if (notifier && std::find(notifiers_.begin(), notifiers_.end(), notifier) == notifiers_.end())
        notifiers_.push_back(notifier);
}

void CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
    notifiers_.erase(std::remove(notifiers_.begin(), notifiers_.end(), notifier), notifiers_.end());
}

void CPaintManagerUI::SendNotify(CControlUI* control, const CDuiString& type, std::uintptr_t wparam,
                                 std::intptr_t lparam, bool async) {
    TNotifyUI msg;
    msg.sType = type;
    msg.pSender = control;
    msg.wParam = wparam;
    msg.lParam = lparam;
    SendNotify(msg, async);
}

// Delivers to the sender's own OnNotify first and then to the listeners. Without a host an async
// message is delivered at once, as there is no queue to post it to. A posted message passes
// through here again and gets a fresh timestamp on delivery.
void CPaintManagerUI::SendNotify(TNotifyUI& msg, bool async) {
    msg.dwTimestamp = platform::TickCountMs();
    if (async && host_) {
        // Delivered later unless the manager or the sender is gone by then.
        std::weak_ptr<bool> alive = alive_;
        // The caller's message may be gone by the time the post runs, so the closure needs its own
        // copy.
        TNotifyUI copy = msg;
        host_->Post([this, alive, copy]() mutable {
            auto a = alive.lock();
            if (!a || !*a || !root_) return;
            // The sender is looked up by comparing pointers, without touching it, because it may
            // have been deleted in the meantime. A message without a sender counts as present.
            bool present = !copy.pSender || root_->FindControl([&](CControlUI* c) { return c == copy.pSender; },
                                                               CControlUI::UIFIND_ALL);
            if (present) SendNotify(copy, false);
        });
        return;
    }
    // A sender whose OnNotify returns false keeps the message from the listeners.
    if (msg.pSender && !msg.pSender->OnNotify(&msg)) return;
    // A handler may remove notifiers or close the window: walk a copy, checking each is still there.
    std::weak_ptr<bool> alive = alive_;
    auto list = notifiers_;
    for (INotifyUI* n : list) {
        auto a = alive.lock();
        // This test has to come before the look at notifiers_, which no longer exists once a
        // handler has destroyed the manager.
        if (!a || !*a) return;
        if (std::find(notifiers_.begin(), notifiers_.end(), n) == notifiers_.end()) continue;
        n->Notify(msg);
    }
}

// Setting a timer again with the same control and id replaces the old one and restarts its period.
// Periods below 10 ms are raised to 10.
bool CPaintManagerUI::SetTimer(CControlUI* control, unsigned id, unsigned elapse_ms) {
    if (!control) return false;
    if (elapse_ms < 10) elapse_ms = 10;
    KillTimer(control, id);
    timers_.push_back({control, id, elapse_ms, platform::TickCountMs() + elapse_ms});
    ScheduleTimers();
    return true;
}

bool CPaintManagerUI::KillTimer(CControlUI* control, unsigned id) {
    auto before = timers_.size();
    timers_.remove_if([&](const Timer& t) { return t.control == control && t.id == id; });
    return timers_.size() != before;
}

void CPaintManagerUI::KillTimers(CControlUI* control) {
    timers_.remove_if([&](const Timer& t) { return t.control == control; });
}

// Gives the wait in ms until the next timer or tooltip, 0 when one is overdue and -1 when nothing
// is pending. At time 1000 with timers due at 1040 and 1300 and a tip due at 1500 the result is
// 40. A tip_due_ of 0 means that no tip is waiting.
long CPaintManagerUI::NextTimerDelay() const {
    if (timers_.empty() && !tip_due_) return -1;
    std::uint64_t now = platform::TickCountMs();
    std::uint64_t next = tip_due_ ? tip_due_ : UINT64_MAX;
    for (const auto& t : timers_) next = std::min(next, t.due);
    return next <= now ? 0 : static_cast<long>(next - now);
}

void CPaintManagerUI::ScheduleTimers() {
    long d = NextTimerDelay();
    if (host_ && d >= 0) host_->ScheduleTimers(static_cast<unsigned>(d));
}

// Shows a due tooltip, then fires the timers that have expired, and returns how many events were
// sent. Afterwards it asks the host for the next wake-up, provided the manager is still alive.
int CPaintManagerUI::ProcessDueTimers() {
    std::uint64_t now = platform::TickCountMs();
    if (tip_due_ && tip_due_ <= now && tip_control_) {
        // Zero marks the tip as no longer waiting, so it is shown once. tip_control_ stays set,
        // which keeps TrackToolTip from starting a new wait over the same control.
        tip_due_ = 0;
        tip_shown_ = tip_control_->GetToolTip();
        if (host_) host_->ShowToolTip(tip_shown_, tip_pt_);
    }
    // Collect first: a handler may set or kill timers.
    std::vector<std::pair<CControlUI*, unsigned>> due;
    for (auto& t : timers_) {
        if (t.due > now) continue;
        due.emplace_back(t.control, t.id);
        // The next expiry counts from now, not from the missed one: with a period of 100, due at
        // 1000 and handled at 1350, the timer fires once and is next due at 1450.
        t.due = now + t.elapse;  // one event per expiry however many periods went by
    }
    int fired = 0;
    std::weak_ptr<bool> alive = alive_;
    for (auto& [control, id] : due) {
        auto a = alive.lock();
        if (!a || !*a) return fired;
        // An earlier handler in this round may have killed the timer or removed its control, so
        // the pair is checked against the live list before the pointer is used.
        bool still = std::any_of(timers_.begin(), timers_.end(),
                                 [&](const Timer& t) { return t.control == control && t.id == id; });
        if (!still) continue;
        TEventUI ev;
        ev.Type = UIEVENT_TIMER;
        ev.pSender = control;
        ev.wParam = id;
        ev.dwTimestamp = now;
        control->Event(ev);
        ++fired;
    }
    if (alive.lock() && *alive.lock()) ScheduleTimers();
    return fired;
}

// Moves the focus, telling the old control before the new one. A control of another manager, or
// one that is hidden or disabled, is refused and the focus stays where it was; null just clears
// it.
void CPaintManagerUI::SetFocus(CControlUI* control) {
    if (control == focus_) return;
    if (control && (control->GetManager() != this || !control->IsVisible() || !control->IsEnabled())) return;
    CControlUI* old = focus_;
    // Cleared before the event, so the old control no longer counts as focused while it handles
    // the loss.
    focus_ = nullptr;
    if (old) {
        TEventUI ev;
        ev.Type = UIEVENT_KILLFOCUS;
        // The sender here is the control about to gain the focus, not the one losing it, and it is
        // null when the focus is only being cleared.
        ev.pSender = control;
        old->Event(ev);
        SendNotify(old, L"killfocus");
    }
    if (control) {
        focus_ = control;
        TEventUI ev;
        ev.Type = UIEVENT_SETFOCUS;
        ev.pSender = control;
        control->Event(ev);
        SendNotify(control, L"setfocus");
    }
}

// Collects the current tab stops afresh on each call, so controls that were shown, hidden or
// disabled since the last one are accounted for.
bool CPaintManagerUI::SetNextTabControl(bool forward) {
    if (!root_) return false;
    UpdateLayout();
    std::vector<CControlUI*> stops;
    root_->FindControl(
        [&](CControlUI* c) {
            if (c->IsTabStop() && c->IsKeyboardEnabled()) stops.push_back(c);
            return false;
        },
        CControlUI::UIFIND_VISIBLE | CControlUI::UIFIND_ENABLED | CControlUI::UIFIND_ME_FIRST);
    if (stops.empty()) return false;
    auto it = std::find(stops.begin(), stops.end(), focus_);
    size_t next;
    // With no focus, or focus on something that is not a stop, Tab starts at the first stop and
    // the backward direction at the last.
    if (it == stops.end()) next = forward ? 0 : stops.size() - 1;
    else {
        size_t i = it - stops.begin();
        // Wraps at both ends. With three stops, forward from 2 gives 3 % 3 = 0 and backward from 0
        // gives 2 % 3 = 2; adding the size first keeps the unsigned value from going below zero.
        next = forward ? (i + 1) % stops.size() : (i + stops.size() - 1) % stops.size();
    }
    SetFocus(stops[next]);
    return true;
}

// A disabled control does not take input itself; the event goes to its nearest enabled ancestor.
// The result is null when there is none.
CControlUI* CPaintManagerUI::EventTarget(CDuiPoint pt) const {
    CControlUI* c = FindControl(pt);
    while (c && !c->IsEnabled()) c = c->GetParent();
    return c;
}

// Sends the leave event to the old control before the enter event to the new one. Moves within the
// same control send neither, and null leaves no control hot.
void CPaintManagerUI::SetHot(CControlUI* control, CDuiPoint pt) {
    if (control == hot_) return;
    std::weak_ptr<bool> alive = alive_;
    if (hot_) {
        TEventUI ev;
        ev.Type = UIEVENT_MOUSELEAVE;
        ev.pSender = hot_;
        ev.ptMouse = pt;
        hot_->Event(ev);
    }
    if (!*alive_) return;
    hot_ = control;
    if (hot_) {
        TEventUI ev;
        ev.Type = UIEVENT_MOUSEENTER;
        ev.pSender = hot_;
        ev.ptMouse = pt;
        hot_->Event(ev);
    }
}

// The control must not be null; the mouse handlers test their target before calling.
void CPaintManagerUI::Deliver(CControlUI* c, int type, CDuiPoint pt, std::uintptr_t wparam, std::uint32_t key_state) {
    TEventUI ev;
    ev.Type = type;
    ev.pSender = c;
    ev.ptMouse = pt;
    ev.wParam = wparam;
    ev.wKeyState = key_state;
    ev.dwTimestamp = platform::TickCountMs();
    c->Event(ev);
}

// The tip belongs to the nearest control, going upwards from the one under the pointer, that has a
// tooltip text. Moving between children of one panel with a tip therefore neither hides the tip
// nor restarts the wait.
void CPaintManagerUI::TrackToolTip(CControlUI* under, CDuiPoint pt) {
    CControlUI* owner = under;
    while (owner && owner->GetToolTip().empty()) owner = owner->GetParent();
    if (owner == tip_control_) {
        // The position follows the pointer only while the tip is waiting; once shown it stays put.
        if (tip_due_) tip_pt_ = pt;
        return;
    }
    HideToolTip(true);
    tip_control_ = owner;
    if (!owner) return;
    tip_pt_ = pt;
    tip_due_ = platform::TickCountMs() + kToolTipDelayMs;
    ScheduleTimers();
}

// Takes down a visible tip and, with forget set, cancels a waiting one too. tip_control_ is left
// alone, so after a click or key press the tip does not return until the pointer has moved to
// another tip owner or left the window.
void CPaintManagerUI::HideToolTip(bool forget) {
    if (forget) tip_due_ = 0;
    if (tip_shown_.empty()) return;
    tip_shown_.clear();
    if (host_) host_->ShowToolTip(CDuiString(), tip_pt_);
}

bool CPaintManagerUI::OnMouseMove(CDuiPoint pt) {
    UpdateLayout();
    // While a button is held, moves go to the pressed control even outside its bounds, and hover
    // and tooltip tracking pause. That lets a drag continue past the control's edge.
    CControlUI* c = captured_ ? captured_ : EventTarget(pt);
    if (!captured_) SetHot(c, pt);
    if (!captured_) TrackToolTip(c, pt);
    if (!c) return false;
    Deliver(c, UIEVENT_MOUSEMOVE, pt);
    return true;
}

bool CPaintManagerUI::OnMouseLeave() {
    HideToolTip(true);
    // Forgetting the owner lets the tip start afresh when the pointer comes back to the same
    // control.
    tip_control_ = nullptr;
    SetHot(nullptr, {});
    return true;
}

bool CPaintManagerUI::OnButtonDown(CDuiPoint pt, std::uint32_t key_state) {
    HideToolTip(true);
    UpdateLayout();
    CControlUI* c = EventTarget(pt);
    if (!c) return false;
    // A press can arrive without a move before it, so the hot control is brought up to date here.
    SetHot(c, pt);
    // From here until OnButtonUp, moves and the release go to this control.
    captured_ = c;
    // The press focuses the nearest tab stop: the control itself or, for a row, its list.
    for (CControlUI* f = c; f; f = f->GetParent()) {
        if (f->IsTabStop()) {
            SetFocus(f);
            break;
        }
    }
    Deliver(c, UIEVENT_BUTTONDOWN, pt, 0, key_state);
    return true;
}

bool CPaintManagerUI::OnButtonUp(CDuiPoint pt) {
    CControlUI* c = captured_ ? captured_ : EventTarget(pt);
    // Released before delivery, so the handler already runs without a capture.
    captured_ = nullptr;
    if (!c) return false;
    Deliver(c, UIEVENT_BUTTONUP, pt);
    return true;
}

bool CPaintManagerUI::OnDoubleClick(CDuiPoint pt) {
    UpdateLayout();
    CControlUI* c = EventTarget(pt);
    if (!c) return false;
    Deliver(c, UIEVENT_DBLCLICK, pt);
    return true;
}

bool CPaintManagerUI::OnRightButtonDown(CDuiPoint pt) {
    HideToolTip(true);
    UpdateLayout();
    CControlUI* c = EventTarget(pt);
    if (!c) return false;
    Deliver(c, UIEVENT_RBUTTONDOWN, pt);
    // Packs the point into one value, y above the low 16 bits and x within them: (20, 3) gives 3 *
    // 65536 + 20 = 196628. The mask keeps the sign bits of a negative x out of y.
    SendNotify(c, L"menu", 0, (static_cast<std::intptr_t>(pt.y) << 16) | (pt.x & 0xFFFF));
    return true;
}

bool CPaintManagerUI::OnScroll(CDuiPoint pt, int delta) {
    HideToolTip(true);
    UpdateLayout();
    CControlUI* c = EventTarget(pt);
    if (!c) return false;
    Deliver(c, UIEVENT_SCROLLWHEEL, pt, delta > 0 ? 0 : 1);  // 0 up, 1 down
    return true;
}

bool CPaintManagerUI::OnKeyDown(std::uint32_t key, std::uint32_t key_state) {
    HideToolTip(true);
    // Tab comes before the focus test because it must also work when nothing has the focus yet.
    // Bit 0 of the key state reverses the direction.
    if (key == kVkTab) return SetNextTabControl((key_state & 1) == 0);
    if (key == kVkEscape) return false;
    if (!focus_) return false;
    // In an edit, Return becomes a "return" notification in place of a key event.
    if (key == kVkReturn && focus_->GetInterface(L"Edit")) {
        SendNotify(focus_, L"return");
        return true;
    }
    TEventUI ev;
    ev.Type = UIEVENT_KEYDOWN;
    ev.pSender = focus_;
    ev.chKey = static_cast<wchar_t>(key);
    ev.wKeyState = key_state;
    ev.dwTimestamp = platform::TickCountMs();
    focus_->Event(ev);
    return true;
}

bool CPaintManagerUI::OnChar(wchar_t ch) {
    if (!focus_) return false;
    TEventUI ev;
    ev.Type = UIEVENT_CHAR;
    ev.pSender = focus_;
    ev.chKey = ch;
    focus_->Event(ev);
    return true;
}

void CPaintManagerUI::AddFont(int id, const TFontInfo& font, bool is_default) {
    fonts_[id] = font;
    if (is_default) default_font_ = font;
}

// An unknown id falls back to the default font, so callers need no check of their own.
const TFontInfo& CPaintManagerUI::GetFont(int id) const {
    auto it = fonts_.find(id);
    return it == fonts_.end() ? default_font_ : it->second;
}

// Loads a picture on first use and keeps it under its name. The result points into the cache and
// is null when there is no surface.
const TImageInfo* CPaintManagerUI::GetImage(const CDuiString& name) {
    auto it = images_.find(name);
    // An entry without a surface records an earlier failure, so the resource is not read again on
    // each paint. AddImage can still fill that entry later.
    if (it != images_.end()) return it->second.surface ? &it->second : nullptr;
    TImageInfo info;
    std::string bytes;
    if (resource_ && resource_->Read(name, &bytes)) DecodeImage(bytes, &info);
    auto& slot = images_[name];  // a missing picture is remembered as missing
    slot = info;
    return slot.surface ? &slot : nullptr;
}

bool CPaintManagerUI::AddImage(const CDuiString& name, const std::string& bytes) {
    TImageInfo info;
    // Bytes that cannot be decoded leave any picture already stored under the name in place.
    if (!DecodeImage(bytes, &info)) return false;
    images_[name] = info;
    return true;
}

void CPaintManagerUI::AddStyle(const CDuiString& name, const CDuiString& attributes) { styles_[name] = attributes; }

// An unknown style gives an empty string, the same as a style stored with no attributes.
CDuiString CPaintManagerUI::GetStyle(const CDuiString& name) const {
    auto it = styles_.find(name);
    return it == styles_.end() ? CDuiString() : it->second;
}

void CPaintManagerUI::AddDefaultAttributeList(const CDuiString& element, const CDuiString& attributes) {
    default_attrs_[element] = attributes;
}

CDuiString CPaintManagerUI::GetDefaultAttributeList(const CDuiString& element) const {
    auto it = default_attrs_.find(element);
    return it == default_attrs_.end() ? CDuiString() : it->second;
}

// A validator is listed at most once, however often it is shown. Later entries are painted after
// earlier ones and so lie above them where balloons overlap.
void CPaintManagerUI::ShowValidatorTip(CValidatorUI* v, bool show) {
    auto it = std::find(tips_.begin(), tips_.end(), v);
    if (show && it == tips_.end()) tips_.push_back(v);
    if (!show && it != tips_.end()) tips_.erase(it);
    Invalidate();
}

CDuiSize CPaintManagerUI::MeasureText(const CDuiString& text, int font, int width, bool markup) {
    return MeasureTextSize(this, text, font, width, markup);
}

// Adds the entries of an XML text to the shared table; a repeated id takes the latest value and
// other entries stay. When parsing fails the table is left as it was. The parser may not reach the
// network.
bool CPaintManagerUI::LoadStringTable(const std::string& xml) {
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "strings.xml", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    // Frees the document on every way out, including the early return for a missing root.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> guard(doc, xmlFreeDoc);
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!root) return false;
    auto& table = StringTable();
    for (xmlNode* n = root->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        CDuiString id = XmlProp(n, "id");
        // The key is the "id" attribute or, failing that, "name"; an element with neither is
        // skipped.
        if (id.empty()) id = XmlProp(n, "name");
        if (id.empty()) continue;
        CDuiString value = XmlProp(n, "value");
        // An absent or empty "value" falls back to the text inside the element, so both ways of
        // writing an entry work.
        if (value.empty()) {
            xmlChar* content = xmlNodeGetContent(n);
            if (content) {
                value = platform::Utf8ToWide(reinterpret_cast<const char*>(content));
                xmlFree(content);
            }
        }
        table[id] = value;
    }
    return true;
}

CDuiString CPaintManagerUI::GetSkinString(const CDuiString& id) {
    auto& table = StringTable();
    auto it = table.find(id);
    return it == table.end() ? CDuiString() : it->second;
}

void CPaintManagerUI::ClearStringTable() { StringTable().clear(); }

}  // namespace skin
