#pragma once
// At start, before the poll loop: every initial-load run that a stop of the agent
// cut (its start row in the upload log has no end row) is closed as "interrupted",
// and when its integration is still active its initial load starts again. What
// the cut run had queued or sent is skipped by the queue's duplicate rule, so the
// new run adds what the cut one had not reached. An integration deleted or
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
  void resume(const std::vector<std::string>& integrationIds);
  void resumeOne(const std::string& integrationId);

  RunResumerDeps deps_;
  std::jthread thread_;
};

}  // namespace livanto
