#include "base/json_check.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace livanto {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class Verdict { Good, Flawed, Broken };

// One pass over a text. Checker<false> answers isJsonDocument: the first fault
// of any kind ends it. Checker<true> reads a text from outside: a value that
// breaks a rule of its own (a container past the depth limit, a number out of
// range, a string with bad bytes in it) is noted as a flaw and the pass goes on
// behind it; only a fault of the grammar around the values ends it.
template <bool Collect>
class Checker {
 public:
  Checker(std::string_view text, std::size_t maxDepth, std::size_t maxFlaws)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth),
        maxFlaws_(maxFlaws) {}

  // One value and nothing after it but white space. Containers are tracked on a
  // stack of their opening brackets, so nesting depth costs no native stack.
  bool document() {
    std::vector<char> open;
    // Collecting: the start of the container past the depth limit that the pass
    // is inside, if any. Its contents are checked, but nothing in it is noted.
    bool deep = false;
    const char* deepStart = nullptr;
    if constexpr (Collect) {
      if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    }
    blanks();
    for (;;) {
      // A value starts here.
      if (p_ == end_ || tooMany) return false;
      const char* start = p_;
      switch (*p_) {
        case '{':
        case '[': {
          const char bracket = *p_++;
          bool opensDeep = false;
          if constexpr (Collect) {
            if (!deep && open.size() >= maxDepth_) opensDeep = deep = true, deepStart = start;
          }
          blanks();
          if (p_ < end_ && *p_ == closing(bracket)) {
            ++p_;
            if (opensDeep) {
              deep = false;
              note(deepStart, JsonFlawKind::TooDeep);
            }
            break;
          }
          if (bracket == '{' && !member()) return false;
          open.push_back(bracket);
          continue;
        }
        case '"': {
          const Verdict v = string();
          if (v == Verdict::Broken) return false;
          if (v == Verdict::Flawed && !deep) note(start, JsonFlawKind::BadString);
          break;
        }
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          if (!deep) ++nulls_;
          break;
        default: {
          const Verdict v = number();
          if (v == Verdict::Broken) return false;
          if (v == Verdict::Flawed && !deep) note(start, JsonFlawKind::NumberOutOfRange);
          break;
        }
      }
      // A value ended: it closes containers, or a comma leads to the next one.
      for (;;) {
        blanks();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ',') {
          blanks();
          if (open.back() == '{' && !member()) return false;
          break;
        }
        if (c != closing(open.back())) return false;
        open.pop_back();
        if (deep && open.size() == maxDepth_) {
          deep = false;
          note(deepStart, JsonFlawKind::TooDeep);
        }
      }
    }
  }

  std::vector<JsonFlaw> flaws;
  bool tooMany = false;

 private:
  static char closing(char bracket) { return bracket == '{' ? '}' : ']'; }

  // The value from `start` to here is a flaw; it stands for one null.
  void note(const char* start, JsonFlawKind kind) {
    if constexpr (Collect) {
      if (flaws.size() == maxFlaws_) {
        tooMany = true;
        return;
      }
      flaws.push_back(JsonFlaw{static_cast<std::size_t>(start - begin_), static_cast<std::size_t>(p_ - begin_), kind,
                               kind == JsonFlawKind::BadString ? why_ : "", nulls_});
      ++nulls_;
    }
  }

  void blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A key, its colon and the blanks before its value. A key must be a sound string.
  bool member() {
    if (p_ == end_ || *p_ != '"' || string() != Verdict::Good) return false;
    blanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    blanks();
    return true;
  }

  // Flawed: the string ends where a backslash does not hide its quote, but a byte
  // or an escape inside it is not allowed (why_ says which, for the first).
  Verdict string() {
    ++p_;  // the opening quote
    Verdict v = Verdict::Good;
    const auto bad = [&](const char* why) {
      if (v == Verdict::Good) v = Verdict::Flawed, why_ = why;
    };
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return v;
      }
      if (c == '\\') {
        ++p_;
        if (!escape()) {
          if constexpr (!Collect) return Verdict::Broken;
          bad("invalid string: forbidden character after backslash");
        }
      } else if (c < 0x20) {
        if constexpr (!Collect) return Verdict::Broken;  // control characters must be escaped
        bad("invalid string: control character must be escaped");
        ++p_;
      } else if (c < 0x80) {
        ++p_;
      } else if (!multiByte()) {
        if constexpr (!Collect) return Verdict::Broken;
        bad("invalid string: ill-formed UTF-8 byte");
        ++p_;
      }
    }
    return Verdict::Broken;
  }

  bool hex4(int& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (!isHex(p_[i])) return false;
      value = value * 16 + hexValue(p_[i]);
    }
    p_ += 4;
    return true;
  }

  // After the backslash. A \u escape of a UTF-16 high surrogate must be followed
  // by one of a low surrogate; a low surrogate alone is refused. A failed escape
  // has taken the byte after the backslash at least, so a \" never ends a string.
  bool escape() {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        int unit = 0;
        if (!hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        int low = 0;
        return hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  // One UTF-8 sequence of two to four bytes (RFC 3629: no overlong forms, no
  // surrogates, nothing past U+10FFFF).
  bool multiByte() {
    const auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    const unsigned char lead = at(0);
    const std::ptrdiff_t left = end_ - p_;
    int length = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (in(lead, 0xC2, 0xDF)) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, lo = 0xA0;
    } else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3, hi = 0x9F;
    } else if (lead == 0xF0) {
      length = 4, lo = 0x90;
    } else if (in(lead, 0xF1, 0xF3)) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4, hi = 0x8F;
    } else {
      return false;
    }
    if (left < length || !in(at(1), lo, hi)) return false;
    for (int i = 2; i < length; ++i)
      if (!in(at(i), 0x80, 0xBF)) return false;
    p_ += length;
    return true;
  }

  // RFC 8259's number. One with an exponent, or too long to be sure of, is also
  // read as a double, which must be finite (1e400 is not a JSON number a reader
  // can hold): Flawed when it is not. The process keeps the C locale, so strtod
  // reads '.' as the point.
  Verdict number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return Verdict::Broken;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return Verdict::Broken;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return Verdict::Broken;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    bool exponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return Verdict::Broken;
      while (p_ < end_ && isDigit(*p_)) ++p_;
      exponent = true;
    }
    if (exponent || p_ - start > 300) {
      const std::string token(start, p_);
      if (!std::isfinite(std::strtod(token.c_str(), nullptr))) return Collect ? Verdict::Flawed : Verdict::Broken;
    }
    return Verdict::Good;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const std::size_t maxDepth_;
  const std::size_t maxFlaws_;
  std::size_t nulls_ = 0;  // nulls so far, flaws counted as one each
  const char* why_ = "";
};

}  // namespace

bool isJsonDocument(std::string_view text) { return Checker<false>(text, 0, 0).document(); }

JsonScan scanJson(std::string_view text, std::size_t maxDepth, std::size_t maxFlaws) {
  Checker<true> c(text, maxDepth, maxFlaws);
  JsonScan out;
  out.document = c.document();
  out.flaws = std::move(c.flaws);
  out.tooManyFlaws = c.tooMany;
  return out;
}

}  // namespace livanto
