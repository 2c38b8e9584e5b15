#pragma once
// Reference SHA-1 of bytes in memory, for test programs that link common.
#include <string>

#include "common/Tools.h"

namespace corvane_test {

// 40 lower-case hex digits.
inline std::string Sha1Hex(const std::string& data) { return Tools::GetBufferSha1(data.data(), data.size()); }

}  // namespace corvane_test
