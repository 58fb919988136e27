#pragma once
// Text shaping for names written into the ERP: white space trimmed at both ends
// and letters upper-cased with full Unicode case mapping, for every script
// (ç → Ç, ß → SS), the way the ERP's own screens keep person names, whatever the
// machine's locale. Bytes that are not valid UTF-8 are kept as they are. Pure
// functions: safe from any thread.
#include <string>
#include <string_view>

namespace livanto::inbound {

// Unicode white space removed from both ends (trimBlanks).
std::string trimSpace(std::string_view s);
// Full upper-case mapping (root locale); the text may grow ("ß" → "SS").
std::string toUpper(std::string_view s);
// toUpper(trimSpace(s)).
std::string upperTrim(std::string_view s);

}  // namespace livanto::inbound
