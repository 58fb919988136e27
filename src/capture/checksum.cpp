/*
 * Builds checksum text from a pattern with printf-like verbs and a list of typed arguments. One
 * pass copies the plain text and lets each verb take the next argument in order. A mismatch
 * between pattern and arguments raises no error: it is written into the result as a "%!" marker.
 * Numbers go through to_chars, so the same values give the same text under any locale.
 */
#include "capture/checksum.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace livanto {

namespace {

std::string_view nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// The case numbers follow the order of the alternatives in the argument's variant; a new order
// there must be repeated here, or the markers name the wrong type.
const char* typeName(const ChecksumArg& a) {
  switch (a.value().index()) {
    case 0: return "string";
    case 1: return "bool";
    case 2: return "int64";
    default: return "float64";
  }
}

// Uses the fewest digits that read back as the same double. The exponent of the scientific form
// picks the layout: 123456 has exponent 5 and is written "123456", while 1000000 has 6 and stays
// "1e+06".
void appendShortestG(std::string& out, double v) {
  if (!std::isfinite(v)) return void(out.append(nonFinite(v)));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  int exp = 0;
  auto e = sci.find('e');
  // from_chars accepts a minus sign but no plus, so a plus is stepped over first.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return void(out.append(sci));
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void appendFixed(std::string& out, double v, int decimals) {
  if (!std::isfinite(v)) return void(out.append(nonFinite(v)));
  // to_chars with a precision is exact: the nearest decimal of the binary value,
  // ties to even, independent of the locale.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

void appendPlain(std::string& out, const ChecksumArg& a) {
  const auto& v = a.value();
  if (auto* s = std::get_if<std::string_view>(&v)) out.append(*s);
  else if (auto* b = std::get_if<bool>(&v)) out.append(*b ? "true" : "false");
  else if (auto* i = std::get_if<std::int64_t>(&v)) appendDecimal(out, *i);
  else appendShortestG(out, std::get<double>(v));
}

// The verb keeps its precision in the marker: "%.2f" given the integer 7 yields "%!.2f(int64=7)".
void appendBadVerb(std::string& out, std::string_view verb, const ChecksumArg& a) {
  out.append("%!").append(verb).append("(").append(typeName(a)).append("=");
  appendPlain(out, a);
  out.append(")");
}

}  // namespace

std::string formatShortestG(double v) {
  std::string out;
  appendShortestG(out, v);
  return out;
}

std::string formatFixed(double v, int decimals) {
  std::string out;
  appendFixed(out, v, decimals);
  return out;
}

// Written straight into one string: a loader formats one for every row it reads.
std::string formatChecksum(std::string_view pattern, std::initializer_list<ChecksumArg> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  auto next = args.begin();
  std::size_t i = 0;
  while (i < pattern.size()) {
    // The text up to the next verb, whole.
    const std::size_t pct = std::min(pattern.find('%', i), pattern.size());
    if (pct > i) {
      out.append(pattern.substr(i, pct - i));
      i = pct;
      continue;
    }
    // A lone percent sign at the end of the pattern stands for itself.
    if (i + 1 >= pattern.size()) {
      out += '%';
      ++i;
      continue;
    }
    if (pattern[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    // A verb: an optional ".N" precision, then one letter.
    std::size_t j = i + 1;
    // -1 means no precision was given, which for 'f' becomes 6 decimals; "%.f" has a point without
    // digits and gets 0.
    int precision = -1;
    if (pattern[j] == '.') {
      ++j;
      precision = 0;
      while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') precision = precision * 10 + (pattern[j++] - '0');
    }
    // The pattern ended before a verb letter, as in "%.2": the rest is copied as it stands and no
    // argument is used up.
    if (j >= pattern.size()) {
      out.append(pattern.substr(i));
      break;
    }
    char verb = pattern[j];
    std::string_view verbText = pattern.substr(i + 1, j - i);
    i = j + 1;
    if (next == args.end()) {
      out.append("%!").append(verbText).append("(MISSING)");
      continue;
    }
    // The argument is consumed even if its type doesn't fit the verb, so later verbs still meet
    // their own arguments.
    const ChecksumArg& a = *next++;
    const auto& v = a.value();
    switch (verb) {
      case 's':
        if (auto* s = std::get_if<std::string_view>(&v)) out.append(*s);
        else appendBadVerb(out, verbText, a);
        break;
      case 'd':
        if (auto* n = std::get_if<std::int64_t>(&v)) appendDecimal(out, *n);
        else appendBadVerb(out, verbText, a);
        break;
      case 'v':
        appendPlain(out, a);
        break;
      case 't':
        if (auto* b = std::get_if<bool>(&v)) out.append(*b ? "true" : "false");
        else appendBadVerb(out, verbText, a);
        break;
      case 'f':
        if (auto* d = std::get_if<double>(&v)) appendFixed(out, *d, precision < 0 ? 6 : precision);
        else appendBadVerb(out, verbText, a);
        break;
      default:
        appendBadVerb(out, verbText, a);
    }
  }
  // Arguments left over are listed with their types, so they still change the text: a spare 5 and
  // true add "%!(EXTRA int64=5, bool=true)".
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out.append(typeName(*next)).append("=");
      appendPlain(out, *next);
    }
    out += ")";
  }
  return out;
}

}  // namespace livanto
