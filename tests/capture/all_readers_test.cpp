#include "capture/readers/registry.h"

#include <gtest/gtest.h>

#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "capture/poll_changes.h"
#include "support/temp_store.h"

namespace livanto {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Once every reader is registered, no entity type may fall through to "initial
// load not implemented" and no poll step may be passed over.
TEST(AllReaders, EveryEntityTypeHasALoaderAndEveryPollStepRunsInOrder) {
  testsupport::TempStore ts;
  CDCEngine engine(ts.store(), ts.logger());
  ASSERT_TRUE(engine.SetupCDCTables());
  ChangePoller poller(engine, ReaderEnv{ts.store(), ts.logger(), engine.queue(), engine.pictures()}, PollChecks{});
  registerReaders(engine, poller);

  // The 26 entity types in tick order (entity_types_test holds the list).
  const std::vector<std::string> entities(allEntityTypes().begin(), allEntityTypes().end());

  // The tick runs every entity's step in the same order, then the deletion drain.
  std::vector<std::string> steps = entities;
  steps.push_back("quarn_deletions");
  std::vector<std::string> stepNames;
  for (const auto& s : poller.pollSteps()) stepNames.push_back(s.name);
  ASSERT_EQ(stepNames, steps);

  // A type without its loader would fall through to "initial load not
  // implemented", and a step without its body would be passed over by every tick.
  std::vector<std::string> missingLoaders, missingSteps;
  for (const auto& e : entities)
    if (!engine.loaders().Has(e)) missingLoaders.push_back(e);
  for (const auto& s : poller.pollSteps())
    if (!s.run) missingSteps.push_back(s.name);
  EXPECT_TRUE(missingLoaders.empty()) << "entity types without a loader: " << joined(missingLoaders);
  EXPECT_TRUE(missingSteps.empty()) << "poll steps without a body: " << joined(missingSteps);
}

}  // namespace
}  // namespace livanto
