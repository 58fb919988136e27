#pragma once
// Whether a text is one JSON document, checked without building it: the
// uploader asks this of every queued row before embedding the row's text in a
// batch as it is. It accepts what nlohmann::json::accept accepts (RFC 8259:
// strict UTF-8, paired \u surrogates, no number that overflows a double) but
// for two texts the library reads only in part, refused here because the text
// is copied into the middle of another document as it is: one that starts with
// a UTF-8 byte order mark, and one with a NUL byte after its value. It is
// a single pass over the bytes, several times faster than the library's lexer,
// which keeps a copy of every token for its error messages.
#include <string_view>

namespace livanto {

bool isJsonDocument(std::string_view text);

}  // namespace livanto
