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
//
// The same pass also serves the reader of texts from outside (base/json_read.h):
// scanJson tells where such a text holds a value that no reader of it can take,
// so that the value can be refused alone instead of the whole text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace livanto {

bool isJsonDocument(std::string_view text);

enum class JsonFlawKind : std::uint8_t {
  TooDeep = 1,           // a container nested past the depth limit
  NumberOutOfRange = 2,  // a number no double holds (1e999)
  BadString = 3,         // a string with invalid UTF-8, a raw control byte or a bad escape
};

// One value of a text that breaks a rule of its own while the text around it
// is sound JSON.
struct JsonFlaw {
  std::size_t begin = 0, end = 0;  // its bytes in the text
  JsonFlawKind kind{};
  const char* why = "";            // for a BadString, what is wrong with it
  // Its place among the `null`s of the text in which every flaw is replaced by
  // `null` (0 for the first): how a reader of that text finds it again.
  std::size_t nullOrdinal = 0;
};

struct JsonScan {
  // One value and nothing after it but blanks, once every flaw stands for a
  // null. A leading UTF-8 byte order mark is passed over.
  bool document = false;
  std::vector<JsonFlaw> flaws;  // in text order; none inside another
  bool tooManyFlaws = false;    // the pass ended at the flaw past `maxFlaws`
};

// Containers deeper than `maxDepth` levels (a text of 64 nested arrays has 64)
// are flaws. A key that is not a valid string makes the text no document, and
// so does a flaw past the first `maxFlaws` (the pass ends there: a reader that
// refuses a text at its first flaw need not read on). kEveryFlaw keeps them all.
inline constexpr std::size_t kEveryFlaw = static_cast<std::size_t>(-1);
JsonScan scanJson(std::string_view text, std::size_t maxDepth, std::size_t maxFlaws);

}  // namespace livanto
