#include "capture/checksum.h"

#include <charconv>
#include <cmath>

namespace livanto {

namespace {

std::string nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

const char* typeName(const ChecksumArg& a) {
  switch (a.value().index()) {
    case 0: return "string";
    case 1: return "bool";
    case 2: return "int64";
    default: return "float64";
  }
}

std::string plain(const ChecksumArg& a) {
  const auto& v = a.value();
  if (auto* s = std::get_if<std::string_view>(&v)) return std::string(*s);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return formatShortestG(std::get<double>(v));
}

std::string badVerb(std::string_view verb, const ChecksumArg& a) {
  return "%!" + std::string(verb) + "(" + typeName(a) + "=" + plain(a) + ")";
}

}  // namespace

std::string formatShortestG(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  int exp = 0;
  auto e = sci.find('e');
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string formatFixed(double v, int decimals) {
  if (!std::isfinite(v)) return nonFinite(v);
  // to_chars with a precision is exact: the nearest decimal of the binary value,
  // ties to even, independent of the locale.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string formatChecksum(std::string_view pattern, std::initializer_list<ChecksumArg> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  auto next = args.begin();
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c != '%' || i + 1 >= pattern.size()) {
      out += c;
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
    int precision = -1;
    if (pattern[j] == '.') {
      ++j;
      precision = 0;
      while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') precision = precision * 10 + (pattern[j++] - '0');
    }
    if (j >= pattern.size()) {
      out.append(pattern.substr(i));
      break;
    }
    char verb = pattern[j];
    std::string_view verbText = pattern.substr(i + 1, j - i);
    i = j + 1;
    if (next == args.end()) {
      out += "%!" + std::string(verbText) + "(MISSING)";
      continue;
    }
    const ChecksumArg& a = *next++;
    const auto& v = a.value();
    switch (verb) {
      case 's':
        if (auto* s = std::get_if<std::string_view>(&v)) out.append(*s);
        else out += badVerb(verbText, a);
        break;
      case 'd':
        if (auto* n = std::get_if<std::int64_t>(&v)) out += std::to_string(*n);
        else out += badVerb(verbText, a);
        break;
      case 'v':
        out += plain(a);
        break;
      case 't':
        if (auto* b = std::get_if<bool>(&v)) out += *b ? "true" : "false";
        else out += badVerb(verbText, a);
        break;
      case 'f':
        if (auto* d = std::get_if<double>(&v)) out += formatFixed(*d, precision < 0 ? 6 : precision);
        else out += badVerb(verbText, a);
        break;
      default:
        out += badVerb(verbText, a);
    }
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += std::string(typeName(*next)) + "=" + plain(*next);
    }
    out += ")";
  }
  return out;
}

}  // namespace livanto
