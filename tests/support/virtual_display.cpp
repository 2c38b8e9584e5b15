/*
 * Starts a private Xvfb server, drives it with synthetic input through XTEST and reads its screen
 * back as pixels that tests can measure or save as PNG. The constructor forks the server, learns
 * its display number through a pipe and opens the one X connection that the input, search and
 * capture calls share. Input calls take window coordinates, turn them into screen coordinates
 * through ScreenPosition and sync before they return. Calls that ask about a window run under
 * ErrorTrap, so a window that has gone gives a failed result. The test fixture keeps one display
 * for the whole program and points the environment at it.
 */
#include "virtual_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace corvane_test {

namespace {

// Pixels are packed as 0xRRGGBB, so shift 16 selects red, 8 green and 0 blue: for 0x102030 and
// shift 16 the result is 0x10.
int Channel(std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xff); }

// Compares channel by channel, not by a sum, and a difference equal to the tolerance still counts
// as alike. With tolerance 24, 0xffffff and 0xe7ffff are alike (red differs by 24), while 0xffffff
// and 0xe6ffff are not.
bool Unlike(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(Channel(a, shift) - Channel(b, shift)) > tolerance) return true;
    }
    return false;
}

// A rectangle at x -10 with width 100 on a 1280 wide area becomes x 0, width 90. One at x 1300
// with width 50 would get 1280 - 1300 = -20, which is raised to 0, so callers test for a zero
// width or height to detect no overlap.
PixelRect Clip(const PixelRect& r, int width, int height) {
    PixelRect c;
    c.x = std::max(r.x, 0);
    c.y = std::max(r.y, 0);
    c.width = std::max(0, std::min(r.x + r.width, width) - c.x);
    c.height = std::max(0, std::min(r.y + r.height, height) - c.y);
    return c;
}

// Sends SIGTERM to the child, then SIGKILL when it has not ended within 5 s; reaps it.
void StopChild(pid_t pid) {
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        // An error other than an interruption means there is no such child left to reap, so
        // waiting longer would be pointless.
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows can rely on the child
    // ending.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads the display number Xvfb writes to `fd` once it is ready; -1 on time-out or end.
int ReadDisplayNumber(int fd, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    for (;;) {
        // The remaining time is worked out afresh on each turn, so interrupted calls and partial
        // reads do not extend the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        char buf[32];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        // The number may arrive in pieces, such as "9" and then "9\n"; only the newline shows that
        // it is complete.
        text.append(buf, static_cast<size_t>(n));
        if (text.find('\n') != std::string::npos) return std::atoi(text.c_str());
    }
}

// Turns X errors on our connection into a failed call instead of the end of the program
// (asking about a window that has gone raises BadWindow).
class ErrorTrap {
public:
    explicit ErrorTrap(Display* d) : d_(d) {
        // Errors of requests sent before the trap are delivered to the previous handler here, so
        // they are not taken for failures of the trapped calls.
        XSync(d_, False);
        failed_ = false;
        previous_ = XSetErrorHandler(&ErrorTrap::Handle);
    }
    ~ErrorTrap() {
        // X errors arrive asynchronously; this sync collects those of the trapped requests while
        // Handle is still installed.
        XSync(d_, False);
        XSetErrorHandler(previous_);
    }
    // Whether a request since the trap was set failed.
    bool Failed() {
        XSync(d_, False);
        return failed_;
    }

private:
    static int Handle(Display*, XErrorEvent*) {
        failed_ = true;
        return 0;
    }
    // Xlib's handler receives no user data, so the flag is static and shared by all traps. A new
    // trap clears it, so traps must not be nested when the outer result still matters.
    static inline bool failed_ = false;
    Display* d_;
    XErrorHandler previous_;
};

}  // namespace

// Finds the most common colour. On a tie the colour that reached the top count first wins: for A B
// B A, B gets to 2 first and A's later 2 does not replace it. An empty picture gives 0.
std::uint32_t Picture::Background() const {
    std::unordered_map<std::uint32_t, std::size_t> counts;
    std::uint32_t best = 0;
    std::size_t best_count = 0;
    for (std::uint32_t p : pixels) {
        std::size_t c = ++counts[p];
        if (c > best_count) {
            best = p;
            best_count = c;
        }
    }
    return best;
}

std::size_t Picture::CountUnlike(const PixelRect& r, std::uint32_t background,
                                 int tolerance) const {
    PixelRect c = Clip(r, width, height);
    std::size_t n = 0;
    for (int y = c.y; y < c.y + c.height; ++y) {
        for (int x = c.x; x < c.x + c.width; ++x) {
            if (Unlike(at(x, y), background, tolerance)) ++n;
        }
    }
    return n;
}

// The share is taken of all pixels: a 100 by 100 picture with min_fraction 0.01 needs at least 100
// pixels unlike the most common colour.
bool Picture::NotBlank(double min_fraction) const {
    if (pixels.empty()) return false;
    std::size_t unlike = CountUnlike(PixelRect{0, 0, width, height}, Background());
    return static_cast<double>(unlike) >= min_fraction * static_cast<double>(pixels.size());
}

bool Picture::TextPixelsPresent(const PixelRect& r, std::size_t min_pixels) const {
    if (pixels.empty()) return false;
    PixelRect c = Clip(r, width, height);
    if (c.width == 0 || c.height == 0) return false;
    // The rectangle's own background: text sits on its most common colour.
    Picture area;
    area.width = c.width;
    area.height = c.height;
    for (int y = c.y; y < c.y + c.height; ++y) {
        for (int x = c.x; x < c.x + c.width; ++x) area.pixels.push_back(at(x, y));
    }
    // The background is taken from the clipped area alone, so text on a coloured button is
    // measured against the button and not against the window around it.
    const std::uint32_t background = area.Background();
    std::map<std::uint32_t, std::size_t> colours;
    std::size_t unlike = 0;
    for (std::uint32_t p : area.pixels) {
        if (Unlike(p, background, 24)) {
            ++unlike;
            ++colours[p];
        }
    }
    // At least two colours besides the background are required, because smoothed glyph edges give
    // several shades; a block of one flat colour fails however large it is.
    return unlike >= min_pixels && colours.size() >= 2;
}

bool Picture::SavePng(const std::string& path) const {
    if (pixels.empty()) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::unique_ptr<FILE, int (*)(FILE*)> file(f, &std::fclose);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // The guard holds the addresses of both pointers, so it also frees the write struct when
    // creating the info struct failed. Being declared after file, it is destroyed first, before
    // the stream is closed.
    struct Guard {
        png_structp* png;
        png_infop* info;
        ~Guard() { png_destroy_write_struct(png, info); }
    } guard{&png, &info};
    if (!info) return false;
    // Allocated before setjmp, so that a jump back from libpng does not skip the construction or
    // destruction of the vector.
    std::vector<png_byte> row(static_cast<size_t>(width) * 3);
    // libpng reports an error in the calls below by jumping back here with a nonzero value, which
    // ends the save with false.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t p = at(x, y);
            row[static_cast<size_t>(x) * 3] = static_cast<png_byte>(Channel(p, 16));
            row[static_cast<size_t>(x) * 3 + 1] = static_cast<png_byte>(Channel(p, 8));
            row[static_cast<size_t>(x) * 3 + 2] = static_cast<png_byte>(Channel(p, 0));
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

// Owns the server process and the connection to it, and remembers which spare key codes were
// handed out.
struct VirtualDisplay::Impl {
    pid_t pid = -1;
    Display* x = nullptr;
    // Key codes given to characters that had none.
    std::unordered_map<KeySym, KeyCode> mapped;
    int next_spare = -1;

    ~Impl() {
        // The connection must close while the server still runs; losing the server first would
        // make Xlib's fatal I/O error handler end the program.
        if (x) XCloseDisplay(x);
        if (pid > 0) StopChild(pid);
    }

    // Walks down from the highest key code to one without any symbol. next_spare persists between
    // calls and moves past the code returned, so no code is given out twice: if 255 is free, the
    // next search starts at 254. Returns 0 once the range is used up.
    KeyCode SpareKeyCode() {
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(x, &min_code, &max_code);
        if (next_spare < 0) next_spare = max_code;
        int per_code = 0;
        for (; next_spare >= min_code; --next_spare) {
            KeySym* syms = XGetKeyboardMapping(x, static_cast<KeyCode>(next_spare), 1, &per_code);
            bool empty = true;
            for (int i = 0; i < per_code; ++i) empty = empty && syms[i] == NoSymbol;
            XFree(syms);
            if (empty) return static_cast<KeyCode>(next_spare--);
        }
        return 0;
    }

    // The key code of `sym` and whether it needs Shift; maps a spare code when none has it.
    KeyCode CodeFor(KeySym sym, bool* shift) {
        *shift = false;
        // For 'A' on a key with a and A, the unshifted symbol differs and the shifted one matches,
        // so shift becomes true; for 'a' it stays false.
        KeyCode code = XKeysymToKeycode(x, sym);
        if (code) {
            *shift = XkbKeycodeToKeysym(x, code, 0, 0) != sym &&
                     XkbKeycodeToKeysym(x, code, 0, 1) == sym;
            return code;
        }
        // A character mapped earlier reuses its code, so repeating it does not use up another
        // spare one.
        auto it = mapped.find(sym);
        if (it != mapped.end()) return it->second;
        code = SpareKeyCode();
        if (!code) return 0;
        // The symbol fills both the plain and the shifted column, so the key gives the same
        // character whether or not Shift is down.
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(x, code, 2, syms, 1);
        XSync(x, False);
        mapped[sym] = code;
        return code;
    }

    bool Key(KeyCode code, bool press) {
        return XTestFakeKeyEvent(x, code, press ? True : False, CurrentTime) != 0;
    }

    // Presses the modifiers in order, strokes the key and releases the modifiers in reverse: Ctrl
    // down, Shift down, key down, key up, Shift up, Ctrl up. Returns false before sending any
    // event when the symbol has no key code and none can be mapped.
    bool Stroke(KeySym sym, const std::vector<KeySym>& modifiers) {
        bool shift = false;
        KeyCode code = CodeFor(sym, &shift);
        if (!code) return false;
        std::vector<KeyCode> held;
        for (KeySym m : modifiers) held.push_back(XKeysymToKeycode(x, m));
        if (shift) held.push_back(XKeysymToKeycode(x, XK_Shift_L));
        bool ok = true;
        // Key is called before ok is tested, so a failed event does not skip later ones and leave
        // a modifier held down.
        for (KeyCode m : held) ok = Key(m, true) && ok;
        ok = Key(code, true) && ok;
        ok = Key(code, false) && ok;
        for (auto it = held.rbegin(); it != held.rend(); ++it) ok = Key(*it, false) && ok;
        XSync(x, False);
        return ok;
    }
};

VirtualDisplay::VirtualDisplay(int width, int height) : impl_(new Impl) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                     "-nolisten", "tcp", "-noreset"};
    // The argument array is built before the fork so that the child need not allocate memory; its
    // pointers refer into argv, which must stay unchanged until exec.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The kernel ends the server when the test process dies without running destructors. The
        // parent check after it covers a parent that died before this request took effect.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        // The ready report goes to descriptor 3 (dup2 leaves it open across exec).
        if (dup2(fds[1], 3) < 0) _exit(126);
        // When the pipe end already is descriptor 3, dup2 does nothing and close-on-exec stays
        // set, so it is cleared by hand or the report channel would close at exec.
        if (fds[1] == 3) fcntl(3, F_SETFD, 0);
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    // Stored before the throws below, because ~Impl stops only a child whose pid it knows.
    impl_->pid = pid;
    // With the parent's copy closed, the server's exit shows as end of file on the pipe; otherwise
    // a failed start would be noticed only after the full 30 seconds.
    write_end.reset();
    const int number = ReadDisplayNumber(read_end.get(), std::chrono::seconds(30));
    if (number < 0) throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
    name_ = ":" + std::to_string(number);
    impl_->x = XOpenDisplay(name_.c_str());
    if (!impl_->x) throw std::runtime_error("cannot connect to Xvfb at " + name_);
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(impl_->x, &event_base, &error_base, &major, &minor)) {
        throw std::runtime_error("Xvfb offers no XTEST extension");
    }
}

VirtualDisplay::~VirtualDisplay() = default;

// Looks only at direct children of the root window, lowest in the stacking order first, and takes
// the first viewable one whose UTF-8 title matches exactly.
XWindowId VirtualDisplay::FindWindowByTitle(const std::string& title) {
    ErrorTrap trap(impl_->x);
    const Atom name_atom = XInternAtom(impl_->x, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(impl_->x, "UTF8_STRING", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XWindowId found = 0;
    if (!XQueryTree(impl_->x, DefaultRootWindow(impl_->x), &root, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(impl_->x, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is in 32-bit units, so 1024 reads up to 4096 bytes of the title.
        if (XGetWindowProperty(impl_->x, children[i], name_atom, 0, 1024, False, utf8, &type, &format, &items, &after,
                               &data) == Success &&
            data) {
            if (std::string(reinterpret_cast<char*>(data), items) == title) found = children[i];
            XFree(data);
        }
    }
    if (children) XFree(children);
    // Any X error during the search gives 0, even after a match, for example when an unrelated
    // window closes midway; a 0 can therefore be temporary.
    return trap.Failed() ? 0 : found;
}

bool VirtualDisplay::ScreenPosition(XWindowId window, int* x, int* y) {
    Window child;
    ErrorTrap trap(impl_->x);
    // Translates the window's own origin (0, 0) into root coordinates, which input events and
    // Capture work in.
    return XTranslateCoordinates(impl_->x, window, DefaultRootWindow(impl_->x), 0, 0, x, y,
                                 &child) != 0 &&
           !trap.Failed();
}

bool VirtualDisplay::MovePointer(XWindowId window, int x, int y) {
    int wx = 0, wy = 0;
    // With window 0 the offsets stay zero, so x and y are taken as screen coordinates.
    if (window && !ScreenPosition(window, &wx, &wy)) return false;
    bool ok = XTestFakeMotionEvent(impl_->x, -1, wx + x, wy + y, CurrentTime) != 0;
    XSync(impl_->x, False);
    return ok;
}

// The window's position is read once at the start, so the pointer path stays fixed on the screen
// even if the drag moves the window itself.
bool VirtualDisplay::Drag(XWindowId window, int x, int y, int dx, int dy) {
    int wx = 0, wy = 0;
    if (!ScreenPosition(window, &wx, &wy)) return false;
    Display* d = impl_->x;
    bool ok = XTestFakeMotionEvent(d, -1, wx + x, wy + y, CurrentTime) != 0;
    ok = XTestFakeButtonEvent(d, 1, True, CurrentTime) != 0 && ok;
    XSync(d, False);
    const int steps = 5;
    for (int i = 1; i <= steps; ++i) {
        // Multiplying before dividing makes the last step land exactly on the target: dx 12 gives
        // offsets 2, 4, 7, 9 and 12. Each step is delayed by 20 ms, so the program sees a movement
        // and not a single jump.
        ok = XTestFakeMotionEvent(d, -1, wx + x + dx * i / steps, wy + y + dy * i / steps, 20) != 0 && ok;
        XSync(d, False);
    }
    ok = XTestFakeButtonEvent(d, 1, False, 20) != 0 && ok;
    XSync(d, False);
    return ok;
}

bool VirtualDisplay::Click(XWindowId window, int x, int y, int button) {
    int wx = 0, wy = 0;
    if (!ScreenPosition(window, &wx, &wy)) return false;
    Display* d = impl_->x;
    // XTEST button events carry no position and act where the pointer is, so the move has to come
    // first.
    bool ok = XTestFakeMotionEvent(d, -1, wx + x, wy + y, CurrentTime) != 0;
    XSync(d, False);
    ok = XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime) != 0 && ok;
    ok = XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime) != 0 && ok;
    XSync(d, False);
    return ok;
}

bool VirtualDisplay::TypeText(const std::string& utf8) {
    bool valid = false;
    const std::wstring text = platform::Utf8ToWide(utf8, &valid);
    // Malformed UTF-8 is refused before the first stroke, so nothing is typed. A character that
    // cannot be mapped stops the loop later, and the characters before it stay typed.
    if (!valid) return false;
    for (wchar_t ch : text) {
        const auto cp = static_cast<std::uint32_t>(ch);
        KeySym sym;
        if (ch == L'\n') {
            sym = XK_Return;
        } else if (ch == L'\t') {
            sym = XK_Tab;
        } else if ((cp >= 0x20 && cp < 0x7f) || (cp >= 0xa0 && cp <= 0xff)) {
            sym = cp;  // Latin-1 keysyms are their code points
        } else {
            // X encodes other Unicode characters as 0x01000000 plus the code point: U+4E2D becomes
            // 0x01004E2D.
            sym = 0x01000000 | cp;
        }
        if (!impl_->Stroke(sym, {})) return false;
    }
    return true;
}

bool VirtualDisplay::PressKey(const std::string& keys) {
    static const std::map<std::string, KeySym> kModifiers = {
        {"ctrl", XK_Control_L}, {"shift", XK_Shift_L}, {"alt", XK_Alt_L}, {"super", XK_Super_L}};
    std::vector<KeySym> modifiers;
    std::string rest = keys;
    // Cuts off one modifier per turn: "ctrl+shift+t" collects Control and Shift and leaves "t".
    // Modifier names must match the table exactly, in lower case, and an unknown one fails the
    // call.
    for (std::size_t plus; (plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size();) {
        auto it = kModifiers.find(rest.substr(0, plus));
        if (it == kModifiers.end()) return false;
        modifiers.push_back(it->second);
        rest = rest.substr(plus + 1);
    }
    // The last part must be an X keysym name, such as Return or plus.
    KeySym sym = XStringToKeysym(rest.c_str());
    if (sym == NoSymbol) return false;
    return impl_->Stroke(sym, modifiers);
}

// Waits until the server has processed this connection's requests and keeps queued events; it does
// not wait for another program to redraw.
void VirtualDisplay::Sync() { XSync(impl_->x, False); }

// Returns an empty picture when the window is gone, not viewable or wholly off the screen. The
// pixels come from the root window, so another window lying on top appears in the picture.
Picture VirtualDisplay::Capture(XWindowId window) {
    Picture pic;
    Display* d = impl_->x;
    XWindowAttributes attrs;
    {
        // The inner scope ends this trap before ScreenPosition sets its own, which would reset the
        // shared flag.
        ErrorTrap trap(d);
        if (!XGetWindowAttributes(d, window, &attrs) || trap.Failed()) return pic;
    }
    if (attrs.map_state != IsViewable) return pic;
    int sx = 0, sy = 0;
    if (!ScreenPosition(window, &sx, &sy)) return pic;
    // What the screen shows in the window's rectangle, clipped to the screen.
    Window root = DefaultRootWindow(d);
    // The rectangle must lie within the screen or XGetImage fails with BadMatch; the picture is
    // therefore smaller than a window that is partly outside.
    PixelRect r = Clip(PixelRect{sx, sy, attrs.width, attrs.height},
                       DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
    if (r.width == 0 || r.height == 0) return pic;
    XImage* image = XGetImage(d, root, r.x, r.y, static_cast<unsigned>(r.width),
                              static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    if (!image) return pic;
    struct ImageFree {
        void operator()(XImage* i) const { XDestroyImage(i); }
    };
    std::unique_ptr<XImage, ImageFree> owned(image);
    // Counts the zero bits below a channel mask: 0x00ff0000 gives 16. The test for a zero mask
    // keeps the loop from running forever.
    auto shift_of = [](unsigned long mask) {
        int s = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++s;
        }
        return s;
    };
    const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask),
              bs = shift_of(image->blue_mask);
    pic.width = r.width;
    pic.height = r.height;
    pic.pixels.reserve(static_cast<size_t>(r.width) * r.height);
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            std::uint32_t red = static_cast<std::uint32_t>((p & image->red_mask) >> rs) & 0xff;
            std::uint32_t green = static_cast<std::uint32_t>((p & image->green_mask) >> gs) & 0xff;
            std::uint32_t blue = static_cast<std::uint32_t>((p & image->blue_mask) >> bs) & 0xff;
            // Packs the channels in the order that Channel unpacks them in.
            pic.pixels.push_back(red << 16 | green << 8 | blue);
        }
    }
    return pic;
}

bool VirtualDisplay::Screenshot(XWindowId window, const std::string& path) {
    // SavePng refuses an empty picture before it opens the path, so a failed capture creates no
    // file.
    return Capture(window).SavePng(path);
}

namespace {
std::unique_ptr<VirtualDisplay>& SharedDisplay() {
    static std::unique_ptr<VirtualDisplay> display;
    return display;
}
}  // namespace

void VirtualDisplayTest::SetUpTestSuite() {
    auto& display = SharedDisplay();
    // Later suites reuse the running server, along with any windows and key mappings still on it.
    if (display) return;
    display = std::make_unique<VirtualDisplay>();
    // Every toolkit connection of this program goes to the virtual display, over X11, with
    // no session services to wait for.
    setenv("DISPLAY", display->name().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
}

VirtualDisplay& VirtualDisplayTest::display() {
    // A suite that defines its own SetUpTestSuite hides this one, so the display is started on
    // first use here.
    if (!SharedDisplay()) SetUpTestSuite();
    return *SharedDisplay();
}

std::string VirtualDisplayTest::ScreenshotPath(const std::string& name) {
    const std::string dir = std::string(CORVANE_BINARY_DIR) + "/screenshots";
    // The result is ignored because the folder usually exists after the first call; mkdir makes
    // one level only, so the binary folder must already be there.
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name + ".png";
}

}  // namespace corvane_test
