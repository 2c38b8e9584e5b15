#pragma once
// Wide text from UTF-8 literals in tests: W("名字.txt").
#include <string>

#include "platform/text.h"

namespace corvane_test {

inline std::wstring W(const std::string& utf8) { return platform::Utf8ToWide(utf8); }

}  // namespace corvane_test
