#pragma once
// The desktop's folder chooser for the dialogs.
#include <string>

namespace dialog_ui {

// A folder the user picks in a modal chooser titled `title`, opening at `start` when it is
// given; empty when cancelled or when there is no display.
std::wstring ChooseFolder(const std::string& title, const std::wstring& start = std::wstring());

}  // namespace dialog_ui
