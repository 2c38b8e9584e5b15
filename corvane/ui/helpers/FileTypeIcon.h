#pragma once
// Small helpers the dialogs share: the skin image of a file's type, and what kind of account
// the user typed (an e-mail address or a mobile number).
#include <functional>
#include <string>

// Looks up a UI string of the skin's "strings.xml" by id; empty when it has none.
using UiStringLookup = std::function<std::wstring(const std::wstring& id)>;

// Icon sizes (the `kind` argument of GetFileTypeIcon).
constexpr int kIconSmall = 0;
constexpr int kIconLarger = 1;
constexpr int kIconSmallNew = 2;
constexpr int kIconLargerNew = 3;

// The skin image of a file type for an icon size: the size's folder followed by the type's
// image name, e.g. "image_new/SmallIconNew/icon_word.png" for kind 2 and ".DOCX". The
// extension carries its leading dot; letter case is ignored. Empty for an unknown kind or
// when the string table lacks the size's folder.
std::wstring GetFileTypeIcon(int kind, const std::wstring& extension, const UiStringLookup& lookup);

// The whole text is an e-mail address: a local part of letters, digits and the characters
// !#$%&'*+/=?^_`{|}~- in dot-separated runs, "@", then two or more dot-separated domain labels
// (letters, digits, inner hyphens), the last one of two or more letters. Letters include
// non-ASCII ones (internationalised names). At most 64 characters before "@", 63 per label,
// 254 in all.
bool IsEmailAddress(const std::wstring& text);

// The whole text is a mobile number: "1" followed by exactly ten ASCII digits.
bool IsMobileNumber(const std::wstring& text);
