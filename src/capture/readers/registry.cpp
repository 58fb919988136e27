#include "capture/readers/registry.h"

#include "capture/deletion_drain.h"
#include "capture/poll_changes.h"
#include "capture/readers/cities.h"
#include "capture/readers/companies.h"
#include "capture/readers/customers.h"
#include "capture/readers/external_employees.h"
#include "capture/readers/orders.h"
#include "capture/readers/products.h"

namespace livanto {

namespace {

using LoadFn = Result<> (*)(ReaderEnv&, std::string_view, erp::Querier&);
using PollFn = Result<std::int64_t> (*)(ReaderEnv&, std::string_view, erp::Querier&, const Since&);

// One line per entity: its initial load and, when it has one, its change poll
// (an entity without one is re-read whole at its step).
struct ReaderEntry {
  const char* entity;
  LoadFn load;
  PollFn poll;
};

constexpr ReaderEntry kReaders[] = {
    {"customers", queueInitialLoadCustomers, pollChangesCustomers},
    {"products", queueInitialLoadProducts, pollChangesProducts},
    {"external_employees", queueInitialLoadExternalEmployees, pollChangesExternalEmployees},
    {"companies", queueInitialLoadCompanies, nullptr},
    {"cities", queueInitialLoadCities, nullptr},
    {"orders", queueInitialLoadOrders, pollChangesOrders},
};

}  // namespace

void registerReaders(CDCEngine& engine, ChangePoller& poller) {
  ReaderEnv* env = &poller.env();
  for (const auto& r : kReaders) {
    InitialLoader loader = [env, load = r.load](erp::DB& erp, const std::string& integrationId) {
      return load(*env, integrationId, erp);
    };
    engine.RegisterInitialLoader(r.entity, loader);
    if (r.poll) {
      poller.SetStep(r.entity, [env, poll = r.poll](std::string_view integrationId, erp::DB& erp, const Since& since) {
        return poll(*env, integrationId, erp, since);
      });
    } else {
      poller.SetFullReRead(r.entity, loader);
    }
  }
  poller.SetStep("quarn_deletions", [&engine](std::string_view integrationId, erp::DB& erp, const Since&) {
    return drainQuarnDeletionLog(engine, integrationId, erp);
  });
}

}  // namespace livanto
