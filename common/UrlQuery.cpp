#include "common/UrlQuery.h"

#include "platform/text.h"

std::string EscapeQueryValue(const std::string& value) { return platform::PercentEncode(value); }
