#include "admin/http_server.h"

#include <array>
#include <atomic>
#include <future>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "admin/worker_pool.h"
#include "host/agent_server.h"
#include "base/logger.h"

namespace livanto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Work {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

struct HttpServer::WakeGate {
  std::mutex mu;
  bool open = true;
};

namespace {

Request toRequest(BeastRequest& breq, const std::string& remote) {
  Request r;
  r.method = std::string(breq.method_string());
  r.target = std::string(breq.target());
  std::string_view t = r.target;
  auto q = t.find('?');
  r.rawPath = std::string(t.substr(0, q));
  r.path = percentDecode(r.rawPath, false);
  if (q != std::string_view::npos) r.query = parseQuery(t.substr(q + 1));
  // A repeated field is joined into one value with ", " (the list form HTTP gives
  // repeated fields): nothing the client sent is dropped, and a second Host or
  // Origin makes a value that no check accepts.
  for (const auto& f : breq) {
    auto [it, fresh] = r.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    if (!fresh) it->second.append(", ").append(f.value());
  }
  r.body = std::move(breq.body());
  r.remoteAddr = remote;
  return r;
}

void copyHeaders(const Response& from, bhttp::fields& to) {
  for (const auto& [k, v] : from.headers) to.insert(k, v);
}

}  // namespace

// A streamed answer on the socket it took over from its session. Everything below
// runs on the socket's strand; other threads reach it through post() only.
class HttpServer::StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(HttpServer& srv, tcp::socket sock, std::shared_ptr<bhttp::response<bhttp::empty_body>> head,
                std::shared_ptr<StreamSource> source)
      : srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()), head_(std::move(head)), source_(std::move(source)) {}
  ~StreamSession() { release(); }

  void start() {
    serializer_.emplace(*head_);
    bhttp::async_write_header(sock_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->begin();
    });
  }

  // From any thread: the last chunk after what is being written, then close.
  void end() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->ending_ = true;
      self->pump();
    });
  }
  void forceClose() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

 private:
  void begin() {
    if (srv_.stopping()) ending_ = true;
    std::weak_ptr<StreamSession> weak = weak_from_this();
    auto gate = srv_.wakeGate_;
    auto pending = wakePending_;
    // The I/O context's own executor, not the socket's strand: a source may keep
    // `wake` after the listener is gone, and a strand's executor would then
    // release its state into the context's destroyed strand service. The strand is
    // reached from the I/O thread, through the session while it lives.
    auto exec = srv_.ioc_->get_executor();
    // Called on any thread (a logging one, say): only schedules, never touches the
    // session, so it can neither block the caller nor drop its last reference there.
    auto wake = [gate, weak, pending, exec] {
      std::lock_guard lk(gate->mu);
      if (!gate->open || pending->exchange(true)) return;
      asio::post(exec, [weak, pending] {
        auto self = weak.lock();
        if (!self) return pending->store(false);
        asio::post(self->sock_.get_executor(), [self, pending] {
          pending->store(false);
          self->pump();
        });
      });
    };
    if (!guarded("start", [&] { source_->start(std::move(wake)); })) return;
    started_ = true;
    watch();
    armTick();
    pump();
  }

  // Writes the next bytes when no write is under way.
  void pump() {
    if (done_ || writing_ || !started_) return;
    std::string bytes;
    if (ending_) {
      out_ = "0\r\n\r\n";
      writing_ = true;
      asio::async_write(sock_, asio::buffer(out_),
                        [self = shared_from_this()](beast::error_code, std::size_t) { self->finish(); });
      return;
    }
    if (tickDue_) {
      tickDue_ = false;
      if (!guarded("tick", [&] { bytes = source_->tick(); })) return;
    }
    if (bytes.empty()) {
      std::optional<std::string> next;
      if (!guarded("next", [&] { next = source_->next(); })) return;
      if (!next) {
        ending_ = true;
        return pump();
      }
      bytes = std::move(*next);
    }
    if (bytes.empty()) return;
    out_ = fmt::format("{:x}\r\n", bytes.size());
    out_.append(bytes).append("\r\n");
    writing_ = true;
    ++writes_;
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->finish();
      self->pump();
    });
  }

  // The client sends nothing on a stream; a read ends when it goes away.
  void watch() {
    sock_.async_read_some(asio::buffer(readBuf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->watch();
    });
  }

  void armTick() {
    timer_.expires_after(source_->tickPeriod());
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->onTick();
    });
  }

  void onTick() {
    if (done_) return;
    // A write that has not finished in a whole period: the client takes nothing.
    if (writing_ && writes_ == writesAtTick_) return finish();
    writesAtTick_ = writes_;
    tickDue_ = true;
    pump();
    armTick();
  }

  // Runs a call into the source; a throw is logged and ends the stream.
  template <class F>
  bool guarded(const char* what, F&& f) {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      srv_.logger_.error("[http] stream {} failed: {}", what, e.what());
    } catch (...) {
      srv_.logger_.error("[http] stream {} failed", what);
    }
    finish();
    return false;
  }

  void finish() {
    if (done_) return;
    beast::error_code ec;
    timer_.cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    release();
  }

  // Ends the stream's hold on the source and the listener, once.
  void release() {
    if (done_) return;
    done_ = true;
    try {
      source_->finish();
    } catch (...) {
      srv_.logger_.error("[http] stream finish failed");
    }
    srv_.streamEnded(this);
  }

  HttpServer& srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::shared_ptr<bhttp::response<bhttp::empty_body>> head_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer_;
  std::shared_ptr<StreamSource> source_;
  std::shared_ptr<std::atomic<bool>> wakePending_ = std::make_shared<std::atomic<bool>>(false);
  std::string out_;
  std::array<char, 256> readBuf_{};
  bool started_ = false;
  bool writing_ = false;
  bool ending_ = false;
  bool tickDue_ = false;
  bool done_ = false;
  std::uint64_t writes_ = 0;
  std::uint64_t writesAtTick_ = 0;
};

// One accepted connection. Every member is touched only on the connection's strand.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
  ~Session() { srv_.untrack(this); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }
  // Graceful: only a connection waiting for its next request is closed now; a busy
  // one closes after its answer.
  void closeIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }
  void forceClose() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  // A kept-alive connection between requests: it may stay quiet for the idle
  // time; the head's own time starts with the first byte of the next request
  // (bytes already buffered, a pipelined request, start it at once).
  void awaitNextRequest() {
    if (srv_.stopping()) return close();
    if (buf_.size() > 0) return readHeader();
    stream_.expires_after(srv_.opts_.idleTimeout);
    stream_.async_read_some(buf_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();  // idle too long, gone, or shut down
                              self->buf_.commit(n);
                              self->readHeader();
                            });
  }

  // The head has headerTimeout from here, however its bytes trickle in: the
  // stream's deadline is a point in time that every read of the head shares.
  void readHeader() {
    if (srv_.stopping()) return close();
    parser_.emplace();
    parser_->body_limit(srv_.opts_.bodyLimit);
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts_.headerLimit));
    stream_.expires_after(srv_.opts_.headerTimeout);
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    auto& req = parser_->get();
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec2, std::size_t) {
        if (ec2) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(srv_.opts_.headerTimeout);
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return answerAndClose(413, Response::message(413, "Request Entity Too Large"));
    if (ec == bhttp::error::header_limit)
      return answerAndClose(431, Response::message(431, "Request Header Fields Too Large"));
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message)
      return answerAndClose(400, Response::text(400, "400 Bad Request"));
    close();  // end of stream, time-out, reset, shutdown
  }

  void answerAndClose(int status, Response r) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    copyHeaders(r, *res);
    res->body() = std::move(r.body);
    res->keep_alive(false);
    res->prepare_payload();
    stream_.expires_after(std::chrono::seconds(5));
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) { self->close(); });
  }

  void onRequest(beast::error_code ec) {
    if (ec) return onReadError(ec);
    stream_.expires_never();
    busy_ = true;
    srv_.beginBusy();
    auto breq = std::make_shared<BeastRequest>(parser_->release());
    auto req = std::make_shared<Request>(toRequest(*breq, remote_));
    if (srv_.opts_.runInline && srv_.opts_.runInline(*req)) return onHandled(*breq, handle(*req));
    srv_.pool_->post([self = shared_from_this(), breq, req] {
      auto shared = std::make_shared<Response>(self->handle(*req));
      asio::post(self->stream_.get_executor(), [self, breq, shared] { self->onHandled(*breq, std::move(*shared)); });
    });
  }

  Response handle(Request& req) {
    try {
      return srv_.handle_(req);
    } catch (...) {
      // The recovery step normally catches first; this keeps a worker (or an I/O
      // thread) alive when the application was assembled without it.
      return Response::message(500, "Internal Server Error");
    }
  }

  void onHandled(BeastRequest& breq, Response resp) {
    if (resp.upgrade) {
      auto up = std::move(resp.upgrade);
      busy_ = false;
      srv_.endBusy();
      up->start(stream_.release_socket(), std::move(breq), std::move(buf_));
      return;
    }
    if (resp.stream) {
      auto head = std::make_shared<bhttp::response<bhttp::empty_body>>();
      head->version(breq.version());
      head->result(static_cast<unsigned>(resp.status));
      copyHeaders(resp, *head);
      head->keep_alive(false);
      head->chunked(true);
      auto ss = std::make_shared<StreamSession>(srv_, stream_.release_socket(), std::move(head), std::move(resp.stream));
      busy_ = false;  // the stream owns the busy mark now
      srv_.trackStream(ss);
      ss->start();
      return;
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(breq.version());
    res->result(static_cast<unsigned>(resp.status));
    copyHeaders(resp, *res);
    res->keep_alive(breq.keep_alive() && !srv_.stopping());
    if (breq.method() == bhttp::verb::head) {
      res->content_length(resp.body.size());
    } else {
      res->body() = std::move(resp.body);
      res->prepare_payload();
    }
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->busy_ = false;
      self->srv_.endBusy();
      if (ec || !res->keep_alive()) return self->close();
      self->awaitNextRequest();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  static constexpr std::size_t kFirstRead = 4096;

  HttpServer& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  bool busy_ = false;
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
