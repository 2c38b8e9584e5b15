#pragma once
// The text markup of labels and texts shown with markup on:
//   <x N>        horizontal gap of N pixels
//   <i name>     inline image from the skin (name as an image string or file)
//   <a>..</a>    link; <a target>..</a> carries a target text
//   <c #AARRGGBB>..</c>  text colour
//   <b>..</b>, <u>..</u>  bold, underline
//   <n>          line break;  <p>..</p> paragraph (line break after it)
// Braces work as brackets too ("{p}..{/p}"). "<<" and "{{" stand for a literal "<" and "{";
// EscapeMarkup writes outside text that way so it never becomes markup.
#include "platform/skin/skin_base.h"

namespace skin {

struct MarkupRun {
    enum Kind { kText, kGap, kImage, kNewLine };
    Kind kind = kText;
    CDuiString text;   // kText: the text; kImage: the image name
    int gap = 0;       // kGap: pixels
    ARGB color = 0;    // 0: the control's text colour
    bool bold = false;
    bool underline = false;
    int link = -1;     // index into MarkupText::links
    bool operator==(const MarkupRun& o) const {
        return kind == o.kind && text == o.text && gap == o.gap && color == o.color &&
               bold == o.bold && underline == o.underline && link == o.link;
    }
};

struct MarkupText {
    std::vector<MarkupRun> runs;
    std::vector<CDuiString> links;  // target of each link (its text when it names none)
};

// Parses markup. An unknown or malformed tag shows as plain text.
MarkupText ParseMarkup(const CDuiString& text);
// Text with every "<" and "{" doubled: shown literally through the markup.
CDuiString EscapeMarkup(const CDuiString& text);
// The plain text of markup (tags dropped, escapes resolved).
CDuiString MarkupPlainText(const CDuiString& text);

}  // namespace skin
