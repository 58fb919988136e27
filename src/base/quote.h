#pragma once
// A double-quoted text with C-style escapes (\" \\ \n \t, \xNN for control bytes
// and bytes that are no UTF-8, \u00NN for C1 controls), as log lines and messages
// quote outside text so that its ends and odd bytes show.
#include <string>
#include <string_view>

namespace livanto {

std::string quoteText(std::string_view s);

}  // namespace livanto
