#pragma once
// The store file as a start finds it, judged before the store is opened on it.
//
// Every start reads the file's first 100 bytes and its size: a file of no bytes,
// one that does not begin as an SQLite database, or, with no write-ahead log
// beside it that may hold the rest, one shorter than the pages its header counts
// (or not a whole number of pages) is refused. Those cost nothing.
//
// Then the whole file is checked: read through once from start to end (a disk
// that cannot read a part fails here, not in SQLite), and PRAGMA quick_check runs
// on a read-only connection, which changes nothing in the file. Its cost is about
// one read of the file (bench/store_check: 1 GB beside a plain read of it), so a
// start after a clean stop gives it at most kCleanStopCheckBudget and, past that,
// goes on without its end. After a stop that was not clean it runs to its end,
// however long: the start places an in-use mark beside the file (StoreInUseMark)
// and the store's close removes it, so a mark found at a start tells of a crash, a
// kill or a power loss.
//
// A refused store is left as it was found: nothing is written to it, and the mark
// stays, so the next start checks it whole. The refusal is one line (kind
// kErrStoreDamaged): "armazenamento local danificado: <path> (<what>). Restaure o
// backup do arquivo, ou mova-o para outra pasta junto com <name>-wal e
// <name>-shm, se houver: no próximo início o agente cria um novo, vazio".
//
// Garbage in the write-ahead log is not a damaged store: SQLite checks each of the
// log's frames and takes the log only up to the last whole commit before the
// first frame that fails, as after a power loss; the store opens as it was then.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace livanto {

class Logger;

inline constexpr std::string_view kErrStoreDamaged = "store_damaged";

// The refusal of the store at `path` for `what`.
Error damagedStore(const std::string& path, std::string_view what);

// Whether a failure of opening or migrating the store is SQLite saying the file
// is damaged ("database disk image is malformed", "file is not a database").
bool isDamagedStoreError(const Error& e);

// The header and the size of the file at `path`; a missing file passes (the
// store creates it).
Result<> checkStoreHeader(const std::string& path);

// How long a start after a clean stop gives the whole-file check.
inline constexpr std::chrono::seconds kCleanStopCheckBudget{5};

// What the whole-file check cost, and whether it reached its end.
struct WholeStoreCheck {
  double readSeconds = 0;   // reading the file and its log through once
  double checkSeconds = 0;  // PRAGMA quick_check after that read
  std::uint64_t bytes = 0;  // of the file and its log read
  bool finished = true;     // false: the budget ran out first, nothing was found
};

// Reads the file (and its -wal) through, then runs PRAGMA quick_check on a
// read-only connection, both within `budget` when one is given. A finding, or
// SQLite refusing the file, is the refusal; a read failure of the disk too
// ("leitura de <file>: <reason>").
Result<WholeStoreCheck> checkWholeStore(const std::string& path,
                                        std::optional<std::chrono::milliseconds> budget = std::nullopt);

// The mark beside the store that it is in use: "<path>.em-uso", created (flushed
// to disk) before the store is opened, removed when the object goes.
class StoreInUseMark {
 public:
  static std::string PathFor(const std::string& storePath);
  // Whether the mark of the store at `storePath` is there: the last stop was not clean.
  static bool FoundFor(const std::string& storePath);
  // Places the mark (one already there is kept). The failure is the system's
  // reason; the store opens all the same.
  static Result<std::shared_ptr<StoreInUseMark>> Place(const std::string& storePath);

  // Leaves the mark in place when the object goes: a start that failed after
  // placing it has the next start check the whole file.
  void keep() { keep_ = true; }

  ~StoreInUseMark();
  StoreInUseMark(const StoreInUseMark&) = delete;
  StoreInUseMark& operator=(const StoreInUseMark&) = delete;

 private:
  explicit StoreInUseMark(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool keep_ = false;
};

// What InitDatabase runs before it opens the store: the header check, then the
// whole check, within `cleanStopBudget` unless the mark is found (then logging
// "[store] a última parada não foi limpa: verificando <path> (PRAGMA
// quick_check)" first). Its end is logged: "[store] <path> íntegro (PRAGMA
// quick_check): ..." or, when the budget ran out, "[store] verificação de <path>
// interrompida após ...".
Result<> checkStoreAtStart(const std::string& path, Logger& logger,
                           std::chrono::milliseconds cleanStopBudget = kCleanStopCheckBudget);

}  // namespace livanto
