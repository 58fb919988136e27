/*
 * Runs a reconcile pass that makes the worker sets in running_ match the integrations that are
 * active and have credentials. The pass first retires sets that no longer belong, ended by
 * themselves or were built from old settings, then calls start(), which loads the settings, opens
 * an ERP handle and hands both to the concrete dispatcher's launch(). A launched WorkerSet owns
 * its threads, one stop source and the objects those threads use. Retired sets wait in retiring_,
 * which mu_ guards together with running_, and are joined before a set for the same id is
 * launched.
 */
#include "inbound/inbound_dispatchers.h"

#include <algorithm>
#include <condition_variable>
#include <set>

#include <openssl/evp.h>

#include "erp/erp_opener.h"
#include "base/logger.h"
#include "inbound/channel_pusher.h"
#include "inbound/customer_pusher.h"
#include "inbound/entity_sync_recorder.h"
#include "inbound/nf_confirmation_puller.h"
#include "inbound/norvix_erp_adapter.h"
#include "inbound/pending_invoices.h"
#include "inbound/sales_puller.h"

namespace livanto::inbound {
namespace {

// Prefix for failures to open the ERP, and also for integration and connection lookups where
// Spec::wrapLookups is set.
constexpr std::string_view kNoERP = "sem conexão com o ERP do cliente";

// A digest of everything a worker set reads once at its start, so a change is
// seen without keeping a second copy of the key and the password around.
std::string fingerprintOf(const Credentials& c, const Integration& i, const Connection& conn) {
  // The 0x1f separator keeps neighbouring fields apart: without it "ab" then "c" would hash like
  // "a" then "bc". The effective base URL goes in, so an empty stored URL and the spelled-out
  // default count as equal. A new setting that workers read at start has to be added here, or
  // changing it restarts nothing.
  const std::string text = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", c.WorkerID,
                                       c.APIKey, workerBaseURL(c), i.ConnectionID, i.Database, conn.Type, conn.Host,
                                       conn.Port, conn.Database, conn.Username, conn.Password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte with a leading zero, so the byte 10 becomes "0a" and the 32 bytes of
  // SHA-256 give 64 characters.
  for (unsigned int k = 0; k < n; ++k) hex += fmt::format("{:02x}", md[k]);
  return hex;
}

// The ERP writer's ping retries wait here, so a stop cuts them short.
PingWaiter stoppableWait(std::stop_token st) {
  // The token is captured by value, so the returned function can outlive this call. Mutex and
  // condition variable are local to each wait because nobody notifies them; they exist to make the
  // sleep interruptible by the token.
  return [st](std::chrono::milliseconds d) -> Result<> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is constantly false, so wait_for returns false both on timeout and on stop.
    // The stop_requested() check is what tells them apart, and a stop that arrives just as the
    // time runs out still counts as canceled.
    if (cv.wait_for(lk, st, d, [] { return false; }) || st.stop_requested())
      return fail(Error("context canceled", std::string(kErrCanceled)));
    return {};
  };
}

// The settings every worker reads from its credentials.
WorkerConfig workerConfig(const Credentials& creds, std::chrono::seconds interval, Logger& logger) {
  // BatchLimit is not set here; the launch() methods that want a specific one set it afterwards.
  // The config holds a plain pointer to the logger, so the logger must outlive the workers.
  WorkerConfig cfg;
  cfg.APIBaseURL = workerBaseURL(creds);
  cfg.WorkerID = creds.WorkerID;
  cfg.WorkerKey = creds.APIKey;
  cfg.Interval = interval;
  cfg.Log = &logger;
  return cfg;
}

}  // namespace

// Used both for the worker configuration and for the fingerprint, so the two agree on which URL is
// in effect.
std::string workerBaseURL(const Credentials& c) {
  return c.CentralAPIURL.empty() ? std::string("http://127.0.0.1:3090") : c.CentralAPIURL;
}

// ---- WorkerSet -------------------------------------------------------------------

WorkerSet::~WorkerSet() {
  // The stop must come before the join, or the join would wait on workers nobody told to finish.
  // Joining here, before any member is destroyed, keeps logger_, prefix_ and kept_ valid for as
  // long as a thread can use them.
  requestStop();
  join();
}

// The thread captures `this` to reach logger_ and prefix_, which holds because the destructor
// joins it. threads_ has no lock of its own, so spawning and joining belong to the thread that is
// handling the set.
void WorkerSet::spawn(std::string who, std::function<Result<>(std::stop_token)> body) {
  threads_.emplace_back([this, who = std::move(who), body = std::move(body), st = stop_.get_token(),
                         shared = shared_] {
    std::string failure;
    try {
      // A canceled error is the normal answer to a stop and is not logged. A successful return
      // leaves failure empty too, but still counts as an ended worker below.
      if (auto r = body(st); !r && !r.error().is(kErrCanceled)) failure = r.error().message;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "exceção desconhecida";
    }
    if (!failure.empty()) {
      try {
        // An exception leaving a thread's function would terminate the process, so even a failure
        // while logging is swallowed.
        logger_.warn("{} {} encerrou com erro: {}", prefix_, who, failure);
      } catch (...) {
      }
    }
    // Counted last, after the body and its log line, so allEnded() turns true once nothing but the
    // thread's own exit remains. Success, error and exception all arrive here.
    shared->ended.fetch_add(1);
  });
}

// The joinable() test allows repeated calls: reconcile() joins a retired set and its destructor
// then joins it again.
void WorkerSet::join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

// One ended worker is enough. If the invoice confirmation of a sales pair ends while the puller
// runs on, ended is 1 and the whole set is replaced, not just the missing thread.
bool WorkerSet::endedOnItsOwn() const { return !stop_.stop_requested() && shared_->ended.load() > 0; }

// A set without threads counts as ended, since 0 equals 0.
bool WorkerSet::allEnded() const { return shared_->ended.load() == static_cast<int>(threads_.size()); }

// ---- the common pass -----------------------------------------------------------

InboundDispatcher::InboundDispatcher(InboundDeps deps, Spec spec) : d_(std::move(deps)), spec_(std::move(spec)) {
  // An opener supplied in the deps is kept; otherwise the default one is filled in, so start() can
  // call it without a check.
  if (!d_.openERP) d_.openERP = [](const Connection& c, std::string_view db) { return openClientConnection(c, db); };
}

InboundDispatcher::~InboundDispatcher() {
  // The loop must be gone before mu_ is taken, because a pass in progress needs that mutex to
  // finish and Stop() waits for the pass.
  Stop();
  std::lock_guard lk(mu_);
  // All sets are asked to stop before clear() joins the first one, so they wind down side by side
  // and the wait is about the slowest worker instead of the sum of them.
  for (auto& [id, set] : running_) set->requestStop();
  for (auto& [id, set] : retiring_) set->requestStop();
  running_.clear();
  retiring_.clear();
}

void InboundDispatcher::Start() {
  // The ticker has to be in place before the thread starts, because loop() dereferences it after
  // its first pass.
  d_.ticker = tickerOr(d_.ticker, spec_.period);
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void InboundDispatcher::Stop() {
  // After the join loop_ is no longer joinable, so the second call, from the base destructor after
  // the derived one, does nothing. It must not be called from the loop's own thread, which would
  // then wait for itself.
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void InboundDispatcher::loop(std::stop_token st) {
  // The body runs before the first wait, which gives the immediate first pass. Exceptions are
  // caught inside the loop, so a failed pass is logged and the next wake-up tries again.
  do {
    try {
      reconcile();
    } catch (const std::exception& e) {
      d_.logger.error("{} passada falhou: {}", spec_.tag, e.what());
    } catch (...) {
      d_.logger.error("{} passada falhou: exceção desconhecida", spec_.tag);
    }
  } while (d_.ticker->wait(st));
}

std::vector<std::string> InboundDispatcher::running() const {
  // Retired sets are left out, while a set whose workers have ended stays listed until a pass
  // notices it. The call waits for a running pass, which can take long while it joins or opens an
  // ERP.
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, set] : running_) ids.push_back(id);
  return ids;
}

void InboundDispatcher::retire(const std::string& id) {
  auto it = running_.find(id);
  if (it == running_.end()) return;
  it->second->requestStop();
  // An older set of the same id still finishing is waited for first.
  retiring_.erase(id);
  // The erase above destroys an older set, which joins its threads, so retire() can block with mu_
  // held. Afterwards the slot is free and at most one retired set per id exists.
  retiring_[id] = std::move(it->second);
  running_.erase(it);
}

// Reads credentials and connection afresh. Nullopt means "cannot tell", and reconcile() then
// leaves the set running, so a short lookup failure does not restart healthy workers.
std::optional<std::string> InboundDispatcher::currentFingerprint(const Integration& integ) {
  auto creds = d_.credentials.LoadByIntegration(integ.ID);
  if (!creds || !*creds) return std::nullopt;
  auto conn = d_.connections.GetByID(integ.ConnectionID);
  if (!conn) return std::nullopt;
  return fingerprintOf(**creds, integ, *conn);
}

// Has three outcomes: a launched set, an error, or a null pointer without error when credentials
// are absent or the key is empty. The caller has to test both the Result and the pointer.
Result<std::unique_ptr<WorkerSet>> InboundDispatcher::start(const std::string& integrationID) {
  auto creds = d_.credentials.LoadByIntegration(integrationID);
  if (!creds) return fail(creds.error());
  if (!*creds || (*creds)->APIKey.empty()) return std::unique_ptr<WorkerSet>();
  // Applies to the integration and connection lookups; a credentials error above is returned as it
  // is, and a failed ERP opening below is wrapped in every case.
  auto lookupFailure = [&](const Error& e) { return spec_.wrapLookups ? wrap(kNoERP, e) : e; };
  auto integ = d_.integrations.GetByID(integrationID);
  if (!integ) return fail(lookupFailure(integ.error()));
  auto conn = d_.connections.GetByID(integ->ConnectionID);
  if (!conn) return fail(lookupFailure(conn.error()));
  auto erp = d_.openERP(*conn, integ->Database);
  if (!erp) return fail(wrap(kNoERP, erp.error()));
  auto set = launch(integrationID, **creds, std::move(*erp));
  // Taken from the same values the workers were built with, not from a new read. A setting changed
  // during the launch therefore differs on the next pass and causes a restart.
  set->fingerprint = fingerprintOf(**creds, *integ, *conn);
  return set;
}

// Takes mu_ twice and lists the integrations in between without it, so running() does not wait for
// that listing.
void InboundDispatcher::reconcile() {
  {
    std::lock_guard lk(mu_);
    std::erase_if(retiring_, [](const auto& kv) { return kv.second->allEnded(); });
    // While blocked, every set is retired and the pass ends before anything can start. The first
    // pass after the block is lifted finds running_ empty and starts the wanted ones again.
    if (d_.updates.Blocked()) {
      // Ids are copied first because retire() erases from running_, which would invalidate the
      // iterator and the key of a loop over the map.
      std::vector<std::string> ids;
      for (const auto& [id, set] : running_) ids.push_back(id);
      for (const auto& id : ids) retire(id);
      return;
    }
  }

  auto all = d_.integrations.GetAll();
  // A failed listing is not read as an empty one: the pass ends here and running sets stay
  // untouched.
  if (!all) {
    d_.logger.error("{} Falha ao listar integrações: {}", spec_.tag, all.error().message);
    return;
  }
  std::map<std::string, Integration> wanted;
  for (const auto& i : *all)
    if (i.Status == "active" && d_.credentials.HasCredentials(i.ID)) wanted.emplace(i.ID, i);

  std::lock_guard lk(mu_);
  std::vector<std::string> leaving;
  // The checks run from cheap to costly: the fingerprint, which reads credentials and connection,
  // is computed just for wanted sets whose workers are still going.
  for (const auto& [id, set] : running_) {
    auto w = wanted.find(id);
    if (w == wanted.end()) {
      d_.logger.info("{} {}: encerrando {} (integração inativa/sem credencial)", spec_.tag, id, spec_.noun);
      leaving.push_back(id);
    } else if (set->endedOnItsOwn()) {
      // Its end was logged by the worker itself; a fresh set starts below.
      leaving.push_back(id);
    } else if (auto fp = currentFingerprint(w->second); fp && *fp != set->fingerprint) {
      d_.logger.info("{} {}: reiniciando {} (credenciais, conexão ou banco alterados)", spec_.tag, id, spec_.noun);
      leaving.push_back(id);
    }
  }
  for (const auto& id : leaving) retire(id);

  for (const auto& [id, integ] : wanted) {
    // Sets that stayed are skipped; those retired above are out of running_ by now and so get
    // their replacement in this same pass.
    if (running_.count(id)) continue;
    // The cancelled set must be gone before its successor takes the same batch.
    if (auto old = retiring_.find(id); old != retiring_.end()) {
      // The stop was requested in retire(), so this waits for the workers to wind down, with mu_
      // held.
      old->second->join();
      retiring_.erase(old);
    }
    auto set = start(id);
    // The id stays out of running_, so the next pass tries again, and one integration's failure
    // does not keep the others from starting.
    if (!set) {
      d_.logger.warn("{} {}: falha ao iniciar {}: {}", spec_.tag, id, spec_.noun, set.error().message);
      continue;
    }
    // A null set means no usable key. It is not stored, so the id is tried again on each pass
    // without a log line.
    if (*set) running_[id] = std::move(*set);
  }
}

// ---- sales -----------------------------------------------------------------------

namespace {

NorvixErpAdapter::Options adapterOptions(std::stop_token st) {
  NorvixErpAdapter::Options o;
  o.wait = stoppableWait(st);
  return o;
}

// Everything one integration's order puller and invoice confirmation use, built
// once and kept until both threads have ended. The one watch list of the pair is
// built here and handed to both: the puller adds to it, the confirmation works it off.
struct SalesWorkers {
  // Members are built in declaration order, whatever the list says: the handle, adapter and watch
  // list must be declared before the two workers that receive them. Those workers are then also
  // destroyed first. The recorder and watch list are passed by address, so the object must stay
  // where it was created, which the shared_ptr in launch() ensures.
  SalesWorkers(std::shared_ptr<erp::DB> erp, Store& store, WorkerConfig cfg, const std::string& integrationID,
               std::stop_token st)
      : db(std::move(erp)),
        adapter(db, adapterOptions(st)),
        recorder(store),
        watch(store),
        puller(cfg, adapter, integrationID),
        nf(db, watch, cfg, integrationID) {
    puller.WithRecorder(&recorder).WithWatchlist(&watch);
    nf.WithRecorder(&recorder);
  }
  std::shared_ptr<erp::DB> db;
  NorvixErpAdapter adapter;
  EntitySyncRecorder recorder;
  PendingInvoiceStore watch;
  Puller puller;
  NFConfirmationPuller nf;
};

}  // namespace

// The 30 s here is the time between passes; the workers' own interval is set separately in
// launch(). The final true puts the missing-ERP prefix on lookup failures.
SalesPullerDispatcher::SalesPullerDispatcher(InboundDeps deps)
    : InboundDispatcher(std::move(deps), Spec{"[SalesLoop]", "puller", std::chrono::seconds(30), true}) {}

std::unique_ptr<WorkerSet> SalesPullerDispatcher::launch(const std::string& integrationID, const Credentials& creds,
                                                         std::shared_ptr<erp::DB> erp) {
  auto set = std::make_unique<WorkerSet>(d_.logger, fmt::format("{} {}:", spec_.tag, integrationID));
  auto cfg = workerConfig(creds, std::chrono::seconds(30), d_.logger);
  cfg.BatchLimit = 50;
  // The set's own token goes into the adapter, so one requestStop() ends both the threads and a
  // ping retry they may be waiting in.
  auto w = std::make_shared<SalesWorkers>(std::move(erp), d_.store, cfg, integrationID, set->token());
  // Held by the set as well as by each thread's function, so the shared objects last until the set
  // itself is destroyed.
  set->keep(w);
  d_.logger.info("{} {}: salespuller iniciado (worker={}, adapter={})", spec_.tag, integrationID, creds.WorkerID,
                 w->adapter.Name());
  set->spawn("nf-puller", [w](std::stop_token st) { return w->nf.Run(st); });
  d_.logger.info("{} {}: nf-puller iniciado", spec_.tag, integrationID);
  set->spawn("puller", [w](std::stop_token st) { return w->puller.Run(st); });
  return set;
}

// ---- customers -------------------------------------------------------------------

namespace {

// As with the sales pair, declaration order matters: the pusher is built last and destroyed first,
// because it is given the adapter and the recorder's address.
struct CustomerWorkers {
  CustomerWorkers(std::shared_ptr<erp::DB> erp, Store& store, WorkerConfig cfg,
                  const std::string& integrationID)
      : db(std::move(erp)), adapter(db), recorder(store), pusher(std::move(cfg), adapter, integrationID) {
    pusher.WithRecorder(&recorder);
  }
  std::shared_ptr<erp::DB> db;
  NorvixCustomerAdapter adapter;
  EntitySyncRecorder recorder;
  CustomerPusher pusher;
};

// Has no recorder, and hence needs neither the store nor the integration id.
struct ChannelWorkers {
  ChannelWorkers(std::shared_ptr<erp::DB> erp, WorkerConfig cfg)
      : db(std::move(erp)), adapter(db), pusher(std::move(cfg), adapter) {}
  std::shared_ptr<erp::DB> db;
  NorvixChannelAdapter adapter;
  ChannelPusher pusher;
};

}  // namespace

// Lookup failures are passed on unwrapped here, so just a failed ERP opening carries the
// missing-ERP prefix.
CustomerPusherDispatcher::CustomerPusherDispatcher(InboundDeps deps)
    : InboundDispatcher(std::move(deps), Spec{"[CustomerLoop]", "pusher", std::chrono::seconds(60), false}) {}

std::unique_ptr<WorkerSet> CustomerPusherDispatcher::launch(const std::string& integrationID,
                                                            const Credentials& creds, std::shared_ptr<erp::DB> erp) {
  auto set = std::make_unique<WorkerSet>(d_.logger, fmt::format("{} {}:", spec_.tag, integrationID));
  auto cfg = workerConfig(creds, std::chrono::seconds(60), d_.logger);
  cfg.BatchLimit = 50;
  auto w = std::make_shared<CustomerWorkers>(std::move(erp), d_.store, std::move(cfg), integrationID);
  set->keep(w);
  d_.logger.info("{} {}: customerpusher iniciado (worker={})", spec_.tag, integrationID, creds.WorkerID);
  set->spawn("pusher", [w](std::stop_token st) { return w->pusher.Run(st); });
  return set;
}

ChannelPusherDispatcher::ChannelPusherDispatcher(InboundDeps deps)
    : InboundDispatcher(std::move(deps), Spec{"[ChannelLoop]", "pusher", std::chrono::seconds(30), false}) {}

// BatchLimit keeps its WorkerConfig default, unlike in the other two dispatchers, and the
// integration id serves the log lines alone.
std::unique_ptr<WorkerSet> ChannelPusherDispatcher::launch(const std::string& integrationID, const Credentials& creds,
                                                           std::shared_ptr<erp::DB> erp) {
  auto set = std::make_unique<WorkerSet>(d_.logger, fmt::format("{} {}:", spec_.tag, integrationID));
  auto cfg = workerConfig(creds, std::chrono::seconds(30), d_.logger);
  auto w = std::make_shared<ChannelWorkers>(std::move(erp), std::move(cfg));
  set->keep(w);
  d_.logger.info("{} {}: channelpusher iniciado (worker={})", spec_.tag, integrationID, creds.WorkerID);
  set->spawn("pusher", [w](std::stop_token st) { return w->pusher.Run(st); });
  return set;
}

}  // namespace livanto::inbound
