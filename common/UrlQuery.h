#pragma once
// Query values of request addresses.
#include <string>

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~), so that a value
// cannot end the parameter, add another or change the address.
std::string EscapeQueryValue(const std::string& value);
