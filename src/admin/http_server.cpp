#include "admin/http_server.h"

#include <future>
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

struct HttpServer::Work {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

HttpServer::HttpServer(Logger& logger, Handle handle) : HttpServer(logger, std::move(handle), Options{}) {}

HttpServer::HttpServer(Logger& logger, Handle handle, Options opts)
    : logger_(logger),
      handle_(std::move(handle)),
      opts_(opts),
      ioc_(std::make_unique<asio::io_context>(std::max(1, opts.ioThreads))),
      acceptor_(std::make_unique<tcp::acceptor>(asio::make_strand(*ioc_))),
      pool_(std::make_unique<WorkerPool>(logger, WorkerPool::Options{
          .core = static_cast<std::size_t>(std::max(1, opts.workers)),
          .max = static_cast<std::size_t>(std::max(opts.workers, opts.maxWorkers)),
      })),
      work_(std::make_unique<Work>(Work{asio::make_work_guard(*ioc_)})),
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
  work_.reset();
  acceptor_.reset();
  ioc_.reset();
}

Result<> HttpServer::Listen(const std::string& addr) {
  if (stopping_.load()) return fail(Error("http: Server closed", std::string(kErrServerClosed)));
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(errorf("listen tcp {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::resolver resolver(*ioc_);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail(errorf("listen tcp {}: {}", addr, ec ? ec.message() : "no address"));
  tcp::endpoint ep = results.begin()->endpoint();
  acceptor_->open(ep.protocol(), ec);
  if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(ep, ec);
  if (ec) {
    beast::error_code ignore;
    acceptor_->close(ignore);
    return fail(errorf("listen tcp {}: bind: {}", addr, ec.message()));
  }
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("listen tcp {}: listen: {}", addr, ec.message()));
  port_ = acceptor_->local_endpoint(ec).port();
  return {};
}

void HttpServer::accept() {
  acceptor_->async_accept(asio::make_strand(*ioc_), [this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      logger_.warn("[http] accept: {}", ec.message());
      auto t = std::make_shared<asio::steady_timer>(acceptor_->get_executor(), std::chrono::milliseconds(100));
      t->async_wait([this, t](beast::error_code) {
        if (acceptor_->is_open()) accept();
      });
      return;
    }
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
  if (stopping_.load() || !acceptor_->is_open()) {
    if (!stopping_.load()) return fail("http: Server not listening");
    return fail(closed);
  }
  serving_ = true;
  asio::post(acceptor_->get_executor(), [this] { accept(); });
  auto body = [this] {
    for (;;) {
      try {
        ioc_->run();
        return;
      } catch (const std::exception& e) {
        logger_.error("[http] I/O thread: {}", e.what());
      } catch (...) {
        logger_.error("[http] I/O thread: exceção desconhecida");
      }
    }
  };
  std::vector<std::thread> extra;
  for (int i = 1; i < std::max(1, opts_.ioThreads); ++i) extra.emplace_back(body);
  body();
  for (auto& t : extra) t.join();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return finished_; });
  return fail(closed);
}

Result<> HttpServer::Shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (stopping_.exchange(true)) return {};
  {
    auto closedAcceptor = std::make_shared<std::promise<void>>();
    auto f = closedAcceptor->get_future();
    if (serving_.load()) {
      asio::post(acceptor_->get_executor(), [this, closedAcceptor] {
        beast::error_code ec;
        acceptor_->close(ec);
        closedAcceptor->set_value();
      });
      f.wait_for(limit);  // the I/O threads run it at once
    } else {
      beast::error_code ec;
      acceptor_->close(ec);
    }
  }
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
  for (auto& s : sessions()) s->closeIdle();
  for (auto& s : streams()) s->end();

  Result<> result;
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return busy_ == 0; })) {
    result = fail("context deadline exceeded");
    lk.unlock();
    for (auto& s : streams()) s->forceClose();
    lk.lock();
  }
  lk.unlock();
  // Answered connections were closed after their answer; drop what is left and
  // give the I/O threads a moment to finish those closes before they stop.
  for (auto& s : sessions()) s->forceClose();
  lk.lock();
  cv_.wait_until(lk, std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                 [&] { return sessions_.empty(); });
  lk.unlock();
  work_.reset();
  ioc_->stop();
  lk.lock();
  finished_ = true;
  cv_.notify_all();
  return result;
}

void HttpServer::beginBusy() {
  std::lock_guard lk(mu_);
  ++busy_;
}

void HttpServer::endBusy() {
  std::lock_guard lk(mu_);
  --busy_;
  cv_.notify_all();
}

void HttpServer::track(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  sessions_[s.get()] = s;
}

void HttpServer::untrack(Session* s) {
  std::lock_guard lk(mu_);
  sessions_.erase(s);
  cv_.notify_all();
}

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
