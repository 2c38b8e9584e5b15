/*
 * Turns label markup into a flat list of styled runs plus a table of link targets, and escapes
 * outside text for the same syntax. ParseMarkup walks the input once, collecting characters in a
 * buffer and keeping a stack of styles whose bottom entry is the plain default; the buffer becomes
 * a run before the style changes. A tag that fails its checks goes back into the buffer as text,
 * so odd input still shows. MarkupPlainText uses the same parser, so both agree on what counts as
 * a tag.
 */
#include "platform/skin/markup.h"

#include <cwctype>

namespace skin {
namespace {

struct Style {
    ARGB color = 0;
    bool bold = false;
    bool underline = false;
    int link = -1;
};

bool IsDigits(const CDuiString& s) {
    if (s.empty()) return false;
    for (wchar_t c : s)
        if (c < L'0' || c > L'9') return false;
    return true;
}

CDuiString Trim(const CDuiString& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::iswspace(s[b])) ++b;
    while (e > b && std::iswspace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

MarkupText ParseMarkup(const CDuiString& text) {
    MarkupText out;
    std::vector<Style> stack{Style{}};
    CDuiString pending;
    auto flush = [&] {
        if (pending.empty()) return;
        MarkupRun r;
        r.text = pending;
        r.color = stack.back().color;
        r.bold = stack.back().bold;
        r.underline = stack.back().underline;
        r.link = stack.back().link;
        out.runs.push_back(r);
        pending.clear();
    };
    // Flushes first so that a gap, image or break lands after the text written before it. The run
    // keeps the current link index, so an image inside a link belongs to that link, while colour,
    // bold and underline stay at their defaults.
    auto push_simple = [&](MarkupRun::Kind k, int gap, const CDuiString& s) {
        flush();
        MarkupRun r;
        r.kind = k;
        r.gap = gap;
        r.text = s;
        r.link = stack.back().link;
        out.runs.push_back(r);
    };
    // Closes the innermost open tag of `name`'s kind when it is the top of the stack.
    std::vector<wchar_t> open;  // tag letters parallel to stack[1..]
    auto close_tag = [&](wchar_t letter) -> bool {
        if (open.empty() || open.back() != letter) return false;
        // The pending text was written under the closing style, so it has to become a run before
        // the pop. A paragraph's line break is pushed after the pop and so takes the outer link.
        flush();
        open.pop_back();
        stack.pop_back();
        if (letter == L'p') push_simple(MarkupRun::kNewLine, 0, L"");
        return true;
    };

    size_t i = 0;
    while (i < text.size()) {
        wchar_t c = text[i];
        if (c != L'<' && c != L'{') {
            pending += c;
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == c) {  // escaped bracket
            pending += c;
            i += 2;
            continue;
        }
        wchar_t closer = c == L'<' ? L'>' : L'}';
        size_t end = text.find(closer, i + 1);
        if (end == CDuiString::npos) {
            // With no closer ahead only the bracket itself becomes text, and scanning goes on from
            // the next character.
            pending += c;
            ++i;
            continue;
        }
        CDuiString body = text.substr(i + 1, end - i - 1);
        bool ok = false;
        if (!body.empty() && body[0] == L'/') {
            CDuiString name = Trim(body.substr(1));
            if (name.size() == 1) ok = close_tag(name[0]);
        } else if (!body.empty()) {
            wchar_t letter = body[0];
            CDuiString arg = body.size() > 1 ? body.substr(1) : CDuiString();
            // The letter must stand alone or be followed by white space: "{x 10}" gives the
            // argument "10" and a gap of 10, while "{x10}" stays text.
            bool separated = body.size() == 1 || std::iswspace(body[1]);
            arg = Trim(arg);
            if (separated) {
                // Starting from a copy of the current style makes nesting add up: bold inside
                // underline gives text with both.
                Style s = stack.back();
                switch (letter) {
                case L'x':
                    if (IsDigits(arg)) {
                        push_simple(MarkupRun::kGap, ParseInt(arg), L"");
                        ok = true;
                    }
                    break;
                case L'i':
                    if (!arg.empty()) {
                        push_simple(MarkupRun::kImage, 0, arg);
                        ok = true;
                    }
                    break;
                case L'n':
                    if (arg.empty()) {
                        push_simple(MarkupRun::kNewLine, 0, L"");
                        ok = true;
                    }
                    break;
                case L'a': {
                    flush();
                    // The index is taken before the push, so the first link is 0 and matches the
                    // slot that arg fills below.
                    s.link = static_cast<int>(out.links.size());
                    s.underline = true;
                    // The target is filled with the link's text at its end when none is named.
                    out.links.push_back(arg);
                    ok = true;
                    break;
                }
                case L'c':
                    if (!arg.empty() && (arg[0] == L'#' || arg.rfind(L"0x", 0) == 0)) {
                        flush();
                        s.color = ParseColor(arg);
                        ok = true;
                    }
                    break;
                case L'b':
                case L'u':
                case L'p':
                    if (arg.empty()) {
                        flush();
                        if (letter == L'b') s.bold = true;
                        if (letter == L'u') s.underline = true;
                        ok = true;
                    }
                    break;
                default:
                    break;
                }
                if (ok && (letter == L'a' || letter == L'c' || letter == L'b' || letter == L'u' ||
                           letter == L'p')) {
                    stack.push_back(s);
                    open.push_back(letter);
                }
            }
        }
        if (!ok) {
            pending += text.substr(i, end - i + 1);
        }
        i = end + 1;
    }
    flush();
    // Links without a named target take their text.
    for (size_t l = 0; l < out.links.size(); ++l) {
        if (!out.links[l].empty()) continue;
        // A link split by style changes spans several runs, so its parts are joined in order: "see
        // " and a bold "here" give "see here".
        for (const auto& r : out.runs)
            if (r.link == static_cast<int>(l) && r.kind == MarkupRun::kText) out.links[l] += r.text;
    }
    return out;
}

CDuiString EscapeMarkup(const CDuiString& text) {
    CDuiString out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        out += c;
        // Only the openers need doubling, since a closer outside a tag is already read as text.
        if (c == L'<' || c == L'{') out += c;
    }
    return out;
}

CDuiString MarkupPlainText(const CDuiString& text) {
    CDuiString out;
    for (const auto& r : ParseMarkup(text).runs) {
        if (r.kind == MarkupRun::kText) out += r.text;
        if (r.kind == MarkupRun::kNewLine) out += L'\n';
    }
    return out;
}

}  // namespace skin
