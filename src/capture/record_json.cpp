#include "capture/record_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace livanto {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there
// are not one (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

char* writeUnicodeEscape(char* p, unsigned cp) {
  *p++ = '\\';
  *p++ = 'u';
  *p++ = kHex[(cp >> 12) & 0xF];
  *p++ = kHex[(cp >> 8) & 0xF];
  *p++ = kHex[(cp >> 4) & 0xF];
  *p++ = kHex[cp & 0xF];
  return p;
}

// Printable ASCII that needs no escape; runs of it are copied whole, which is
// nearly every byte of codes, names and numbers. A table: every byte of every
// text a loader queues passes through here.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();
bool plainByte(unsigned char c) { return kPlain[c]; }

// The first eight bytes of a key as one big-endian number, zero-padded: ordering
// by it orders by those bytes, so most keys compare in one step.
std::uint64_t keyPrefix(std::string_view k) {
  std::uint64_t p = 0;
  if (!k.empty()) std::memcpy(&p, k.data(), std::min<std::size_t>(k.size(), sizeof p));
  if constexpr (std::endian::native == std::endian::little) p = __builtin_bswap64(p);
  return p;
}

}  // namespace

Record& Record::set(RecordKey key, RecordValue v) {
  // Room for the widest record a reader builds, so it never moves its fields.
  if (fields_.empty()) fields_.reserve(48);
  fields_.emplace_back(std::move(key), std::move(v));
  return *this;
}

Record& Record::setOwned(std::string key, RecordValue v) {
  ownedKeys_.push_back(std::make_shared<const std::string>(std::move(key)));
  return set(RecordKey(RecordKey::Owned{}, *ownedKeys_.back()), std::move(v));
}

Record& Record::set(RecordKey key, std::vector<Record> items) {
  return set(std::move(key), RecordValue(RecordList{std::make_shared<const std::vector<Record>>(std::move(items))}));
}

namespace {

// The most bytes one input byte can become: "\\u003c", or "\\ufffd" for an invalid one.
constexpr std::size_t kWorstExpansion = 6;

// Writes `s` as a JSON string literal from `p` on, which has room for
// kWorstExpansion * s.size() + 2 bytes; returns the end. The text is written
// straight into the room: a character appended at a time goes through the
// string's out-of-line growth check, a fifth of a loader's record.
char* writeJsonString(char* p, std::string_view s) {
  *p++ = '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      std::memcpy(p, s.data() + i, run - i);
      p += run - i;
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': *p++ = '\\'; *p++ = '"'; break;
        case '\\': *p++ = '\\'; *p++ = '\\'; break;
        case '\n': *p++ = '\\'; *p++ = 'n'; break;
        case '\r': *p++ = '\\'; *p++ = 'r'; break;
        case '\t': *p++ = '\\'; *p++ = 't'; break;
        case '<': case '>': case '&': p = writeUnicodeEscape(p, c); break;
        default:
          if (c < 0x20) p = writeUnicodeEscape(p, c);
          else *p++ = static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // One replacement per invalid byte, the way a lenient decoder resyncs.
      p = writeUnicodeEscape(p, 0xFFFD);
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9: valid JSON, but they end a line in
    // JavaScript, so they travel escaped.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      p = writeUnicodeEscape(p, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      std::memcpy(p, s.data() + i, n);
      p += n;
    }
    i += n;
  }
  *p++ = '"';
  return p;
}

// Appends `head`, `s` as a JSON string literal and `tail` in one growth of `out`.
void appendQuoted(std::string& out, std::string_view head, std::string_view s, std::string_view tail) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + head.size() + kWorstExpansion * s.size() + 2 + tail.size(),
                           [&](char* buf, std::size_t) {
                             // An empty view may hold no pointer at all: std::copy,
                             // unlike memcpy, takes an empty range of any kind.
                             char* p = std::copy(head.begin(), head.end(), buf + at);
                             p = writeJsonString(p, s);
                             p = std::copy(tail.begin(), tail.end(), p);
                             return static_cast<std::size_t>(p - buf);
                           });
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) { appendQuoted(out, {}, s, {}); }

Result<> appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return fail(errorf("json: unsupported value: {}", v));
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci) {
    // to_chars pads the exponent to two digits ("1e-07"); the record form drops a
    // leading zero of a negative exponent ("1e-7") and keeps "1e+21".
    std::size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out += t[n - 1];
      return {};
    }
  }
  out.append(t);
  return {};
}

CanonicalObject::CanonicalObject(std::string& out) : out_(out) { out_ += '{'; }

void CanonicalObject::key(std::string_view k) {
  if (!first_ && !(last_ < k) && !error_) error_ = errorf("json: key {} out of order after {}", k, last_);
  if (!first_) out_ += ',';
  first_ = false;
  last_ = k;
  appendJsonString(out_, k);
  out_ += ':';
}

CanonicalObject& CanonicalObject::text(std::string_view k, std::string_view v) {
  key(k);
  appendJsonString(out_, v);
  return *this;
}

CanonicalObject& CanonicalObject::integer(std::string_view k, std::int64_t v) {
  key(k);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

CanonicalObject& CanonicalObject::number(std::string_view k, double v) {
  key(k);
  if (auto r = appendJsonNumber(out_, v); !r && !error_) error_ = r.error();
  return *this;
}

CanonicalObject& CanonicalObject::null(std::string_view k) {
  key(k);
  out_ += "null";
  return *this;
}

CanonicalObject& CanonicalObject::raw(std::string_view k, std::string_view json, const std::optional<Error>& error) {
  key(k);
  out_ += json;
  if (error && !error_) error_ = *error;
  return *this;
}

Result<> CanonicalObject::close() {
  out_ += '}';
  if (error_) return fail(*error_);
  return {};
}

Result<std::string> Record::json() const {
  // The fields in ascending byte order of their keys; of a key set more than once,
  // the last value set (equal keys stay in the order they were set).
  struct Slot {
    std::uint64_t prefix;
    std::size_t at;
  };
  std::vector<Slot> order;
  order.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) order.push_back({keyPrefix(fields_[i].first.view()), i});
  std::sort(order.begin(), order.end(), [this](const Slot& a, const Slot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (const int c = fields_[a.at].first.view().compare(fields_[b.at].first.view()); c != 0) return c < 0;
    return a.at < b.at;
  });
  std::string out;
  out.reserve(64 * fields_.size() + 2);
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string_view key = fields_[order[i].at].first.view();
    const RecordValue& value = fields_[order[i].at].second;
    if (i + 1 < order.size() && fields_[order[i + 1].at].first.view() == key) continue;
    // The separator, the key and its colon in one step; a string value with them.
    const std::string_view head = first ? "{" : ",";
    first = false;
    if (auto* text = std::get_if<std::string>(&value)) {
      appendQuoted(out, head, key, {});
      appendQuoted(out, ":", *text, {});
      continue;
    }
    appendQuoted(out, head, key, ":");
    if (std::holds_alternative<std::nullptr_t>(value)) {
      out.append("null");
    } else if (auto* b = std::get_if<bool>(&value)) {
      out.append(*b ? "true" : "false");
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
      appendDecimal(out, *i);
    } else if (auto* d = std::get_if<double>(&value)) {
      if (auto r = appendJsonNumber(out, *d); !r) return fail(r.error());
    } else if (auto* l = std::get_if<TextList>(&value)) {
      out += '[';
      for (std::size_t k = 0; k < l->size(); ++k) {
        if (k) out += ',';
        appendJsonString(out, (*l)[k]);
      }
      out += ']';
    } else if (auto* l = std::get_if<RecordList>(&value)) {
      out += '[';
      for (std::size_t k = 0; l->items && k < l->items->size(); ++k) {
        if (k > 0) out += ',';
        auto item = (*l->items)[k].json();
        if (!item) return fail(item.error());
        out += *item;
      }
      out += ']';
    }
  }
  out.append(first ? "{}" : "}");
  return out;
}

}  // namespace livanto
