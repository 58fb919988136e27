#pragma once
// At start, before the poll loop: every initial-load run that a stop of the agent
// cut (its start row in the upload log has no end row) is closed as "interrupted",
// and when its integration is still active a run of the same kind starts again.
// A cut activation load is resumed as one: what it had queued or sent is skipped
// by the queue's duplicate rule, so the new run adds what the cut one had not
// reached. A cut full resync is resumed as a full resync: every entity's rows are
// replaced again, so every row is sent once more. A cut forced re-read of one
// entity type (its start in the log has no end) is closed "interrompida" and done
// again, its rows replaced, once the runs are queued, for any integration still
// there. An integration deleted or
// inactive since gets no new run (an inactive one's rows are not sent, so the run
// could never end): activating it again starts one.
//
// Threads: Start closes the cut runs and reserves their resumption on the
// caller's thread (so the poll never reads an integration before its resumed run
// is registered), then opens each ERP and queues on a thread of its own. Stop
// (and the destructor) waits for that thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "base/error.h"
#include "erp/erp.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"

namespace livanto {

class InitialLoadRuns;
class Logger;
class SyncLogger;

struct RunResumerDeps {
  Logger& log;
  SyncLogger& syncLogger;
  InitialLoadRuns& runs;
  std::function<Result<Integration>(std::string_view id)> getIntegration;
  std::function<Result<Connection>(std::string_view id)> getConnection;
  std::function<Result<std::shared_ptr<erp::DB>>(const Connection&, std::string_view database)> openErp;
};

class RunResumer : public Dispatcher {
 public:
  explicit RunResumer(RunResumerDeps deps);
  ~RunResumer() override;
  RunResumer(const RunResumer&) = delete;
  RunResumer& operator=(const RunResumer&) = delete;

  void Start() override;
  // Waits for the resumed runs to be queued.
  void Stop();

 private:
  struct Resumed {
    std::string integrationId;
    bool fullResync = false;
  };
  struct Reread {
    std::string integrationId;
    std::string entity;
  };
  void resume(const std::vector<Resumed>& runs);
  void resumeOne(const std::string& integrationId, bool fullResync);
  void reread(const std::vector<Reread>& rereads);
  // The integration's ERP, or null (logged, naming `what` was not resumed).
  std::shared_ptr<erp::DB> openErpOf(const std::string& integrationId, std::string_view what);

  RunResumerDeps deps_;
  std::jthread thread_;
};

}  // namespace livanto
