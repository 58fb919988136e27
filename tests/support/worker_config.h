#pragma once
// The settings the inbound worker tests give their worker: worker 7 of the
// central-service fake, with its key, logging through the test's logger.
#include <string>

#include "inbound/worker_frame.h"
#include "support/central_fake.h"

namespace livanto::testing {

inline inbound::WorkerConfig fakeWorkerConfig(const CentralFake& fake, Logger& log,
                                              std::string key = "key-secret") {
  inbound::WorkerConfig c;
  c.APIBaseURL = fake.baseURL();
  c.WorkerID = 7;
  c.WorkerKey = std::move(key);
  c.Log = &log;
  return c;
}

}  // namespace livanto::testing
