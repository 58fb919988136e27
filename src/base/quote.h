#pragma once
// A double-quoted text with Go-style escapes (\" \\ \n \t \xNN, \uNNNN for other
// control runes), as log lines and messages quote outside text.
#include <string>
#include <string_view>

namespace livanto {

std::string goQuote(std::string_view s);

}  // namespace livanto
