/*
 * Runs the listener's life cycle: bind, accept loop, I/O threads, and an orderly stop that waits
 * for work in progress. Listen must succeed before Serve, which lends its calling thread to the
 * I/O context and returns once Shutdown has set finished_. Accepted sockets become Sessions, which
 * report back through track, beginBusy and their counterparts. That bookkeeping sits under mu_,
 * and cv_ signals its changes to the waits in Shutdown and Serve. The acceptor has its own strand,
 * where accepting, retrying and closing while serving take turns.
 */
#include "admin/http_server.h"

#include <future>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "admin/http_session.h"
#include "admin/http_stream_session.h"
#include "admin/worker_pool.h"
#include "host/agent_server.h"
#include "base/logger.h"

namespace livanto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct HttpServer::Net {
  explicit Net(int ioThreads)
      : ioc(std::max(1, ioThreads)), acceptor(asio::make_strand(ioc)), guard(asio::make_work_guard(ioc)) {}
  // Declared first so that it is destroyed last: the acceptor and the guard both refer to it.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  // Keeps the I/O threads running while nothing is pending; reset to let them end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

HttpServer::HttpServer(Logger& logger, Handle handle) : HttpServer(logger, std::move(handle), Options{}) {}

HttpServer::HttpServer(Logger& logger, Handle handle, Options opts)
    : logger_(logger),
      handle_(std::move(handle)),
      opts_(opts),
      net_(std::make_unique<Net>(opts.ioThreads)),
      pool_(std::make_unique<WorkerPool>(logger, WorkerPool::Options{
          .core = static_cast<std::size_t>(std::max(1, opts.workers)),
          .max = static_cast<std::size_t>(std::max(opts.workers, opts.maxWorkers)),
      })),
      wakeGate_(std::make_shared<WakeGate>()) {}

HttpServer::~HttpServer() {
  if (serving_.load()) {
    bool done;
    {
      std::lock_guard lk(mu_);
      done = finished_;
    }
    if (!done) (void)Shutdown(std::chrono::milliseconds(0));
  }
  pool_.reset();  // runs what is queued, waits for running handlers
  {
    std::lock_guard lk(wakeGate_->mu);
    wakeGate_->open = false;
  }
  net_->guard.reset();
  net_.reset();  // the acceptor, then the I/O context
}

asio::io_context& HttpServer::ioContext() { return net_->ioc; }

// The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080"; the brackets are
// then stripped, as the resolver takes a bare "::1". The port must be a number, and only the first
// resolved address is bound.
Result<> HttpServer::Listen(const std::string& addr) {
  if (stopping_.load()) return fail(Error("http: Server closed", std::string(kErrServerClosed)));
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(errorf("listen tcp {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::resolver resolver(net_->ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail(errorf("listen tcp {}: {}", addr, ec ? ec.message() : "no address"));
  tcp::endpoint ep = results.begin()->endpoint();
  net_->acceptor.open(ep.protocol(), ec);
  // Must precede bind to have an effect; it lets a restarted process take the port while old
  // connections linger in TIME_WAIT.
  if (!ec) net_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) net_->acceptor.bind(ep, ec);
  // Catches a failure of any step above, since each runs only if the one before succeeded. Closing
  // leaves the acceptor not open, which Serve checks.
  if (ec) {
    beast::error_code ignore;
    net_->acceptor.close(ignore);
    return fail(errorf("listen tcp {}: bind: {}", addr, ec.message()));
  }
  net_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("listen tcp {}: listen: {}", addr, ec.message()));
  // Asked back from the socket because port 0 leaves the choice to the system.
  port_ = net_->acceptor.local_endpoint(ec).port();
  return {};
}

// One accept is pending at a time, and its handler starts the next. Each connection gets its own
// strand, so its handlers do not overlap even with several I/O threads.
void HttpServer::accept() {
  net_->acceptor.async_accept(asio::make_strand(net_->ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !net_->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      logger_.warn("[http] accept: {}", ec.message());
      // The handler holds the timer, which would otherwise be destroyed on return and cancel the
      // wait. The acceptor may be closed during those 100 ms, hence the second is_open() check.
      auto t = std::make_shared<asio::steady_timer>(net_->acceptor.get_executor(), std::chrono::milliseconds(100));
      t->async_wait([this, t](beast::error_code) {
        if (net_->acceptor.is_open()) accept();
      });
      return;
    }
    // An accept can complete after stopping_ is set but before the posted close runs; that
    // connection is dropped and no new accept is started.
    if (stopping_.load()) {
      beast::error_code ignore;
      sock.close(ignore);
      return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto s = std::make_shared<Session>(*this, std::move(sock));
    track(s);
    s->start();
    accept();
  });
}

Result<> HttpServer::Serve() {
  const Error closed("http: Server closed", std::string(kErrServerClosed));
  if (stopping_.load() || !net_->acceptor.is_open()) {
    if (!stopping_.load()) return fail("http: Server not listening");
    return fail(closed);
  }
  serving_ = true;
  asio::post(net_->acceptor.get_executor(), [this] { accept(); });
  auto body = [this] {
    // An exception thrown by a handler leaves run(), which may simply be entered again; a normal
    // return means the context was stopped.
    for (;;) {
      try {
        net_->ioc.run();
        return;
      } catch (const std::exception& e) {
        logger_.error("[http] I/O thread: {}", e.what());
      } catch (...) {
        logger_.error("[http] I/O thread: exceção desconhecida");
      }
    }
  };
  std::vector<std::thread> extra;
  // Counts from 1 because the calling thread is an I/O thread too: ioThreads = 2 starts one extra.
  for (int i = 1; i < std::max(1, opts_.ioThreads); ++i) extra.emplace_back(body);
  body();
  for (auto& t : extra) t.join();
  std::unique_lock lk(mu_);
  // Shutdown stops the context before it sets finished_, so the threads can be joined while it is
  // still at work.
  cv_.wait(lk, [&] { return finished_; });
  return fail(closed);
}

Result<> HttpServer::Shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A second call returns success at once, without waiting for the first to finish.
  if (stopping_.exchange(true)) return {};
  {
    // Shared with the posted handler, which may run after the wait below has timed out and this
    // block is gone.
    auto closedAcceptor = std::make_shared<std::promise<void>>();
    auto f = closedAcceptor->get_future();
    if (serving_.load()) {
      asio::post(net_->acceptor.get_executor(), [this, closedAcceptor] {
        beast::error_code ec;
        net_->acceptor.close(ec);
        closedAcceptor->set_value();
      });
      f.wait_for(limit);  // the I/O threads run it at once
    } else {
      beast::error_code ec;
      net_->acceptor.close(ec);
    }
  }
  // Strong references are collected under mu_ but used after it is released: dropping the last one
  // runs ~Session, which locks mu_ again in untrack().
  auto sessions = [this] {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lk(mu_);
    for (auto& [_, w] : sessions_)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  };
  auto streams = [this] {
    std::vector<std::shared_ptr<StreamSession>> out;
    std::lock_guard lk(mu_);
    for (auto& [_, w] : streams_)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  };
  // Closes connections with no request in a handler or being answered, including those still
  // sending a head or body.
  for (auto& s : sessions()) s->closeIdle();
  for (auto& s : streams()) s->end();

  Result<> result;
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return busy_ == 0; })) {
    result = fail("context deadline exceeded");
    // streams() locks mu_ itself, so holding it here would deadlock.
    lk.unlock();
    for (auto& s : streams()) s->forceClose();
    lk.lock();
  }
  lk.unlock();
  // Answered connections were closed after their answer; drop what is left and
  // give the I/O threads a moment to finish those closes before they stop.
  for (auto& s : sessions()) s->forceClose();
  lk.lock();
  // With a limit of 0 this still allows up to 200 ms. The wait is bounded because a handler still
  // running keeps its Session, and so its map entry, alive.
  cv_.wait_until(lk, std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                 [&] { return sessions_.empty(); });
  lk.unlock();
  net_->guard.reset();
  // Needed besides dropping the guard: pending work, such as that of upgraded connections, would
  // otherwise keep run() from returning.
  net_->ioc.stop();
  lk.lock();
  finished_ = true;
  cv_.notify_all();
  return result;
}

// Called once a request is fully read. The mark is given back after the answer is written, at an
// upgrade, or by streamEnded().
void HttpServer::beginBusy() {
  std::lock_guard lk(mu_);
  ++busy_;
}

void HttpServer::endBusy() {
  std::lock_guard lk(mu_);
  --busy_;
  cv_.notify_all();
}

// Weak, so the map does not keep a connection alive; the raw pointer is the key because ~Session
// can no longer obtain a shared one.
void HttpServer::track(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  sessions_[s.get()] = s;
}

void HttpServer::untrack(Session* s) {
  std::lock_guard lk(mu_);
  sessions_.erase(s);
  cv_.notify_all();
}

// Leaves busy_ alone: the stream inherits the mark its request took in beginBusy().
void HttpServer::trackStream(const std::shared_ptr<StreamSession>& s) {
  std::lock_guard lk(mu_);
  streams_[s.get()] = s;
}

void HttpServer::streamEnded(StreamSession* s) {
  std::lock_guard lk(mu_);
  streams_.erase(s);
  --busy_;
  cv_.notify_all();
}

}  // namespace livanto::http
