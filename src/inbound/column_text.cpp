/*
 * Makes text storable in an ERP column by checking each character against the column's character
 * set. ColumnCharsets reads the sets of a table from the schema once and keeps the rooms it hands
 * out; TextFitter passes a column's room to fitText and gathers the changes of several fields into
 * one warning. Tables must be loaded before fitting: without a room, only control characters and
 * malformed bytes are acted on.
 */
#include "inbound/column_text.h"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/uset.h>
#include <unicode/utf8.h>

#include "base/text.h"

namespace livanto::inbound {
namespace {

struct EveryCharacter final : CharsetRoom {
  bool holds(char32_t) const override { return true; }
};

// utf8mb3: at most three bytes of UTF-8 a character.
struct BasicPlane final : CharsetRoom {
  bool holds(char32_t c) const override { return c <= 0xFFFF; }
};

// The server's latin1 is Windows cp1252, with the five places cp1252 leaves
// empty (0x81, 0x8D, 0x8F, 0x90, 0x9D) holding the C1 controls of their numbers.
struct Latin1 final : CharsetRoom {
  bool holds(char32_t c) const override {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return true;
    // Has to stay in ascending order for the binary search. Values from 0x80 to 0x9F that are not
    // listed are refused: 0x0081 is held, 0x0085 is not.
    static constexpr char32_t kHigh[] = {0x0081, 0x008D, 0x008F, 0x0090, 0x009D, 0x0152, 0x0153, 0x0160, 0x0161,
                                         0x0178, 0x017D, 0x017E, 0x0192, 0x02C6, 0x02DC, 0x2013, 0x2014, 0x2018,
                                         0x2019, 0x201A, 0x201C, 0x201D, 0x201E, 0x2020, 0x2021, 0x2022, 0x2026,
                                         0x2030, 0x2039, 0x203A, 0x20AC, 0x2122};
    return std::binary_search(std::begin(kHigh), std::end(kHigh), c);
  }
};

// What ICU's converter of the same name maps both ways.
class ConverterRoom final : public CharsetRoom {
 public:
  // Takes over the set and closes it in the destructor, so one set must not be given to two rooms.
  explicit ConverterRoom(USet* set) : set_(set) {}
  ~ConverterRoom() override { uset_close(set_); }
  bool holds(char32_t c) const override { return uset_contains(set_, static_cast<UChar32>(c)); }

 private:
  USet* set_;
};

std::unique_ptr<CharsetRoom> converterRoom(const std::string& name) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name.c_str(), &st);
  if (U_FAILURE(st) || !conv) return nullptr;
  USet* set = uset_openEmpty();
  // Only characters that survive the trip there and back count, so one the converter merely
  // approximates is not held. The set does not depend on the converter, which is closed before the
  // check so that both outcomes release it.
  ucnv_getUnicodeSet(conv, set, UCNV_ROUNDTRIP_SET, &st);
  ucnv_close(conv);
  if (U_FAILURE(st)) {
    uset_close(set);
    return nullptr;
  }
  return std::make_unique<ConverterRoom>(set);
}

// NUL and the C0 controls but tab, line feed and carriage return.
bool dropped(UChar32 c) { return c >= 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

}  // namespace

std::unique_ptr<CharsetRoom> CharsetRoom::Of(std::string_view charset) {
  const std::string name = asciiLower(charset);
  if (name == "utf8mb3" || name == "utf8" || name == "ucs2") return std::make_unique<BasicPlane>();
  if (name == "latin1") return std::make_unique<Latin1>();
  if (name.empty() || name == "utf8mb4" || name == "binary" || name.starts_with("utf16") || name.starts_with("utf32"))
    return std::make_unique<EveryCharacter>();
  if (auto room = converterRoom(name)) return room;
  // A character set ICU cannot open is taken to hold everything, so its text is not replaced on a
  // guess.
  return std::make_unique<EveryCharacter>();
}

// Works in two passes. The first drops controls and tests every character; if all fit, the
// remaining bytes are returned as they came, without normalization. Otherwise the second composes
// the text and puts "?" for what still does not fit. For latin1, "e" followed by U+0301 fails the
// first pass, becomes U+00E9 and is kept with no "?".
FittedText fitText(std::string_view utf8, const CharsetRoom* room) {
  FittedText out;
  out.text.reserve(utf8.size());
  bool fits = true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (dropped(c)) {
      out.removedControls = true;
      continue;
    }
    // Malformed bytes, for which c is negative, are copied too, so the second pass can turn them
    // into a visible "?" instead of losing them.
    out.text.append(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    if (c < 0 || (room && !room->holds(static_cast<char32_t>(c)))) fits = false;
  }
  if (fits) return out;

  // Composed first: a letter and its accent may be one character the column holds.
  UErrorCode st = U_ZERO_ERROR;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(out.text);  // a bad byte reads as U+FFFD
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(st);
  if (U_SUCCESS(st)) {
    icu::UnicodeString composed = nfc->normalize(text, st);
    if (U_SUCCESS(st)) text = composed;
  }
  icu::UnicodeString kept;
  for (std::int32_t i = 0; i < text.length();) {
    // Reads and steps over a surrogate pair as one character, so U+1F600 in a utf8mb3 column
    // becomes a single "?", not two.
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    // U+FFFD is refused even when the room holds it, because malformed bytes have become that
    // character by now.
    if (c != 0xFFFD && (!room || room->holds(static_cast<char32_t>(c)))) {
      kept.append(c);
    } else {
      kept.append(static_cast<UChar32>('?'));
      out.replaced = true;
    }
  }
  out.text.clear();
  kept.toUTF8String(out.text);
  return out;
}

ColumnCharsets::ColumnCharsets() = default;
ColumnCharsets::~ColumnCharsets() = default;

// Returns true when it had to query the schema and false when every table was already known, so
// calling it before each write costs a query only the first time.
Result<bool> ColumnCharsets::load(erp::Querier& db, std::initializer_list<std::string_view> tables) {
  erp::Args missing;
  std::string marks;
  for (std::string_view t : tables) {
    if (tables_.count(t)) continue;
    missing.emplace_back(std::string(t));
    marks += marks.empty() ? "?" : ", ?";
  }
  if (missing.empty()) return false;
  auto rows = db.query("SELECT TABLE_NAME, COLUMN_NAME, CHARACTER_SET_NAME FROM information_schema.COLUMNS"
                       " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (" + marks + ")",
                       missing);
  if (!rows) return fail(wrap("ler conjuntos de caracteres do ERP", rows.error()));
  std::map<std::string, std::map<std::string, const CharsetRoom*>, std::less<>> read;
  while ((*rows)->next()) {
    const erp::Row& r = (*rows)->row();
    const std::string charset = r.text(2).value_or("");
    // Columns without a character set get no entry, and of() then answers nullptr for them.
    if (charset.empty()) continue;
    auto room = rooms_.find(charset);
    // Columns of the same character set share one room. The map entries hold plain pointers, so a
    // room has to stay in rooms_ as long as tables_ refers to it.
    if (room == rooms_.end()) room = rooms_.emplace(charset, CharsetRoom::Of(charset)).first;
    read[r.text(0).value_or("")][asciiLower(r.text(1).value_or(""))] = room->second.get();
  }
  // Checked before tables_ is touched: a read that broke off halfway is not remembered, and the
  // next call queries those tables again.
  if (auto e = (*rows)->err(); !e) return fail(wrap("ler conjuntos de caracteres do ERP", e.error()));
  for (const auto& t : missing) {
    const std::string& name = std::get<std::string>(t);
    // A table the schema did not list is stored with no columns, which marks it as loaded and
    // keeps it from being queried again.
    tables_[name] = std::move(read[name]);
  }
  return true;
}

// Column names are lowered here as they were in load(), so their case does not matter. An unloaded
// table and an unlisted column both give nullptr, which fitText reads as no limit.
const CharsetRoom* ColumnCharsets::of(std::string_view table, std::string_view column) const {
  auto t = tables_.find(table);
  if (t == tables_.end()) return nullptr;
  auto c = t->second.find(asciiLower(column));
  return c == t->second.end() ? nullptr : c->second;
}

void TextFitter::fit(std::string_view table, std::string_view column, std::string& text) {
  FittedText f = fitText(text, charsets_.of(table, column));
  if (!f.changed()) return;
  std::string field = std::string(table) + "." + std::string(column);
  // A field may be fitted more than once, as the person's name is, but is listed once, in the
  // order of first change.
  if (std::find(fields_.begin(), fields_.end(), field) == fields_.end()) fields_.push_back(std::move(field));
  // The flags cover all fields together, so the warning tells what kinds of change were made but
  // not which field had which.
  replaced_ = replaced_ || f.replaced;
  removedControls_ = removedControls_ || f.removedControls;
  text = std::move(f.text);
}

std::string TextFitter::warning() const {
  if (fields_.empty()) return {};
  std::string out;
  for (const auto& f : fields_) out += (out.empty() ? "" : ", ") + f;
  out += ": ";
  if (replaced_) out += "caracteres que a coluna não guarda trocados por \"?\"";
  if (replaced_ && removedControls_) out += " e ";
  if (removedControls_) out += "caracteres de controle removidos";
  return out;
}

}  // namespace livanto::inbound
