#pragma once
// A queued record and its canonical JSON bytes. The central service reads the
// record as JSON, but the bytes are what the dedupe compares and what the wire
// carries, so they are fixed here once for every reader: one compact object, keys
// in ascending byte order, HTML-safe string escapes, U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD, numbers in their shortest round-trip form
// (exponent form only below 1e-6 or from 1e21 up), integers in decimal.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace livanto {

// A list of texts is written as a JSON array of strings, in the given order.
using TextList = std::vector<std::string>;
class Record;
// A JSON array of records, as a record value (an order's items, say).
struct RecordList {
  std::shared_ptr<const std::vector<Record>> items;
};

using RecordValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, TextList, RecordList>;

// A record's key as a string literal, kept where it lies: every reader names its
// keys so, and a row of thirty keys would otherwise copy thirty texts. Taken at
// compile time only, so nothing but a text of static storage is kept by address;
// a key made at run time goes through Record::setOwned.
class RecordKey {
 public:
  template <std::size_t N>
  consteval RecordKey(const char (&literal)[N]) : text_(literal, N - 1) {}
  std::string_view view() const { return text_; }

 private:
  friend class Record;
  struct Owned {};
  RecordKey(Owned, std::string_view text) : text_(text) {}
  std::string_view text_;
};

class Record {
 public:
  // Sets (or replaces) one key. One overload per JSON type, so a literal never
  // silently becomes another type (a double truncated to int, a text to a bool).
  Record& set(RecordKey key, RecordValue v);
  Record& set(RecordKey key, std::nullptr_t) { return set(std::move(key), RecordValue(nullptr)); }
  Record& set(RecordKey key, bool b) { return set(std::move(key), RecordValue(b)); }
  Record& set(RecordKey key, int i) { return set(std::move(key), RecordValue(std::int64_t{i})); }
  Record& set(RecordKey key, std::int64_t i) { return set(std::move(key), RecordValue(i)); }
  Record& set(RecordKey key, double d) { return set(std::move(key), RecordValue(d)); }
  Record& set(RecordKey key, std::string s) { return set(std::move(key), RecordValue(std::move(s))); }
  Record& set(RecordKey key, std::string_view s) { return set(std::move(key), RecordValue(std::string(s))); }
  Record& set(RecordKey key, const char* s) { return set(std::move(key), RecordValue(std::string(s))); }
  Record& set(RecordKey key, TextList l) { return set(std::move(key), RecordValue(std::move(l))); }
  Record& set(RecordKey key, std::vector<Record> items);
  // set() with a key made at run time; the record keeps the text.
  Record& setOwned(std::string key, RecordValue v);

  // The canonical bytes; fails only for a number that is not finite, which JSON
  // cannot carry ("json: unsupported value: +Inf").
  Result<std::string> json() const;

 private:
  // The keys as they were set, a replaced key set again further on. A reader
  // builds one record per ERP row and writes it once, so the keys are put in
  // order only when it is written: a tree of nodes, one allocation each, cost a
  // loader more than the rest of its record.
  std::vector<std::pair<RecordKey, RecordValue>> fields_;
  // The texts of keys set with setOwned, shared by the copies of the record.
  std::vector<std::shared_ptr<const std::string>> ownedKeys_;
};

// One object written straight into canonical bytes, for rows too many to build
// as Records (an order's items): the same bytes a Record of these members gives,
// provided the members come in ascending byte order of their keys, which is the
// order a Record sorts them into. A key out of that order, or a number that is not
// finite, fails the object at close() (with Record::json's text for the number).
class CanonicalObject {
 public:
  // Appends '{' to `out`; close() appends the '}'.
  explicit CanonicalObject(std::string& out);
  CanonicalObject& text(std::string_view key, std::string_view v);
  CanonicalObject& integer(std::string_view key, std::int64_t v);
  CanonicalObject& number(std::string_view key, double v);
  CanonicalObject& null(std::string_view key);
  // A value already in canonical bytes (an array of CanonicalObjects, say); an
  // `error` of its making fails the object as if met at this key.
  CanonicalObject& raw(std::string_view key, std::string_view json, const std::optional<Error>& error = std::nullopt);
  Result<> close();

 private:
  void key(std::string_view k);
  std::string& out_;
  std::string_view last_;  // the keys are literals of the caller
  bool first_ = true;
  std::optional<Error> error_;
};

// Appends `s` as a JSON string literal with the escapes above.
void appendJsonString(std::string& out, std::string_view s);
// Appends a finite number in the record form (1e-7, 1e+21, 1500000, 0.5).
Result<> appendJsonNumber(std::string& out, double v);

}  // namespace livanto
