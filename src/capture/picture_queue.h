#pragma once
// PictureQueue: the readers' side of the picture upload queue `image_uploads`
// (the uploader's side is ImageUploadQueue): a picture guid met in a row is put
// into the queue once, through the reader's own transaction so that it commits
// with the reader's rows. A failure to queue a picture is only a warning: the row
// that carries it is queued all the same.
#include <memory>
#include <string_view>

namespace SQLite {
class Database;
class Statement;
}

namespace livanto {

class Logger;
class Store;

class PictureQueue {
 public:
  PictureQueue(Store& store, Logger& logger) : store_(store), logger_(logger) {}

  // Puts a picture into the upload queue (a guid already queued is left alone),
  // through `tx` when given, else on a lease of the store's connection (never
  // while the caller holds one). Does nothing for an empty guid, table or
  // integration; a failure is only logged at warn level.
  void queueImageUpload(SQLite::Database* tx, std::string_view integrationId, std::string_view table,
                        std::string_view guid);

  // queueImageUpload on one caller's transaction through one insert, prepared at
  // its first picture, for every picture of a reader call. Destroy it before the
  // transaction ends; a failed preparation is that picture's warning and is tried
  // again at the next.
  class Writer {
   public:
    Writer(PictureQueue& queue, SQLite::Database& tx);
    Writer(Writer&&) noexcept;
    ~Writer();
    void put(std::string_view integrationId, std::string_view table, std::string_view guid);

   private:
    PictureQueue* queue_;
    SQLite::Database* db_;
    std::unique_ptr<SQLite::Statement> insert_;
  };

 private:
  Store& store_;
  Logger& logger_;
};

}  // namespace livanto
