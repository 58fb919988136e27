#pragma once
// Text as an ERP column can hold it. The agent's sessions speak utf8mb4 and the
// server converts each text into its column's character set; a character that
// set has no room for fails the statement in strict mode (1366 "Incorrect string
// value"), which would cost a shop an order for an emoji in a name. So the
// writers fit their texts first, the way the server's own conversion does
// outside strict mode: each character the column cannot store becomes "?".
// Canonical composition (NFC) is tried first, so "e" + U+0301 is written "é"
// where the column holds "é". NUL and the C0 control characters other than tab,
// line feed and carriage return are removed whatever the column.
//
// The character sets known exactly: utf8mb4 (every character), utf8mb3 and
// utf8 (the Basic Multilingual Plane), latin1 (the server's: cp1252 and the five
// C1 controls it keeps). Any other is asked of ICU's converter of that name; one
// ICU does not know, and a column the catalogue names none for, only lose their
// control characters.
//
// ColumnCharsets reads each table's column character sets once from the ERP's
// catalogue; a writer keeps one for its life and uses it from its own thread.
// Keys (codigo_geral) are never fitted: they are compared, not shown.
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "erp/erp.h"

namespace livanto::inbound {

// Which characters one character set can store.
class CharsetRoom {
 public:
  // The room of the character set the catalogue names `charset` ("utf8mb4",
  // "latin1", ...).
  static std::unique_ptr<CharsetRoom> Of(std::string_view charset);
  virtual ~CharsetRoom() = default;
  virtual bool holds(char32_t c) const = 0;
};

// What fitting did to a text.
struct FittedText {
  std::string text;
  bool replaced = false;         // a character became "?"
  bool removedControls = false;  // a control character was taken out
  bool changed() const { return replaced || removedControls; }
};

// `utf8` as a column of `room` holds it; a null room holds every character, so
// only the controls go.
FittedText fitText(std::string_view utf8, const CharsetRoom* room);

class ColumnCharsets {
 public:
  ColumnCharsets();
  ~ColumnCharsets();
  ColumnCharsets(const ColumnCharsets&) = delete;
  ColumnCharsets& operator=(const ColumnCharsets&) = delete;

  // Reads, in one catalogue query of the current database, the tables of
  // `tables` not read before; true when it ran a query. A table the catalogue
  // does not know counts as read (its texts only lose their controls).
  Result<bool> load(erp::Querier& db, std::initializer_list<std::string_view> tables);
  // The room of table.column; null when the column has no character set or was
  // not read.
  const CharsetRoom* of(std::string_view table, std::string_view column) const;

 private:
  std::map<std::string, std::map<std::string, const CharsetRoom*>, std::less<>> tables_;
  std::map<std::string, std::unique_ptr<CharsetRoom>, std::less<>> rooms_;
};

// Fits the texts of one item, noting each field ("table.column") it changed.
class TextFitter {
 public:
  explicit TextFitter(const ColumnCharsets& charsets) : charsets_(charsets) {}

  // Fits `text` in place for `table`.`column`.
  void fit(std::string_view table, std::string_view column, std::string& text);

  // The item's one warning, "" when nothing changed: "orcamento.cliente_nome,
  // orcamento_item.descricao: caracteres que a coluna não guarda trocados por
  // \"?\" e caracteres de controle removidos".
  std::string warning() const;

 private:
  const ColumnCharsets& charsets_;
  std::vector<std::string> fields_;
  bool replaced_ = false, removedControls_ = false;
};

}  // namespace livanto::inbound
