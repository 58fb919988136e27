#pragma once
// The admin API's HTTP/1.1 listener on Boost.Beast/Asio. I/O threads only accept,
// parse and write; every request is handed to a worker pool and answered when the
// handler returns, so a slow handler (SQLite, ERP, central service) never stalls
// the listener or other connections. The requests Options::runInline picks, whose
// handling never waits, are handled on the I/O thread instead. Keep-alive is
// honoured; request bodies are capped (413 {"message":"Request Entity Too Large"});
// malformed requests get 400 and the connection is closed. A connection costs
// little for little time: its request head has Options::headerTimeout to arrive
// (a head sent a byte at a time is cut when it runs out), and a kept-alive one that
// starts no next request within Options::idleTimeout is closed.
//
// A streamed response is written by the I/O threads, one chunk at a time, from its
// StreamSource; it needs no thread of its own. It counts as a request in progress
// until it ends: when its source ends it, the client goes (a read sees the end at
// once), a write fails or stays unfinished for a whole tick period, or Shutdown
// ends it (the last chunk, then close). An Upgrade response hands the socket over
// and the connection is no longer the listener's: a shutdown does not wait for it,
// and its asynchronous work ends when the I/O threads stop at the end of Shutdown.
//
// Listen, Serve and Shutdown may be called from different threads; each at most once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin/http.h"
#include "base/error.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace livanto {
class Logger;
}

namespace livanto::http {

class WorkerPool;

class HttpServer {
 public:
  struct Options {
    std::size_t bodyLimit = 16 * 1024 * 1024;
    std::size_t headerLimit = 64 * 1024;
    int ioThreads = 2;
    // Handler threads: `workers` always, more (up to `maxWorkers`) while handlers
    // block and requests wait (see WorkerPool).
    int workers = 4;
    int maxWorkers = 64;
    // A request head must be complete this long after the connection opened, or
    // after the first byte of a kept-alive connection's next request; a body gets
    // as long again once its head is in. Bytes that trickle in do not extend it.
    std::chrono::milliseconds headerTimeout{30000};
    // A kept-alive connection that sends nothing of its next request for this long is closed.
    std::chrono::milliseconds idleTimeout{60000};
    // Requests for which this answers true are handled on the I/O thread, sparing
    // them the trip to a worker and back. Only for requests whose whole handling
    // (middleware included) never waits: no store, ERP or central-service call.
    std::function<bool(const Request&)> runInline;
  };

  using Handle = std::function<Response(Request&)>;

  // `handle` is the whole application (middleware and routes); it runs on a worker
  // (or inline, see Options::runInline).
  HttpServer(Logger& logger, Handle handle);
  HttpServer(Logger& logger, Handle handle, Options opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port" (port 0 picks a free one). Fails at once on a
  // bad address or a port in use.
  Result<> Listen(const std::string& addr);
  // The bound port after a successful Listen.
  unsigned short port() const { return port_; }
  // Accepts and serves until Shutdown has finished; then fails with kind
  // kErrServerClosed ("http: Server closed").
  Result<> Serve();
  // Stops accepting, closes idle connections, ends streams (their last chunk),
  // lets requests in progress finish and closes their connections after the
  // answer. When some are still running at `limit`, closes every connection and
  // fails with "context deadline exceeded". Handlers still running then finish on
  // their worker; their answer is dropped.
  Result<> Shutdown(std::chrono::milliseconds limit);

  bool stopping() const { return stopping_.load(); }

 private:
  // One connection (admin/http_session.h) and one streamed answer
  // (admin/http_stream_session.h); both report to the bookkeeping below.
  class Session;
  class StreamSession;
  friend class Session;
  friend class StreamSession;

  void accept();
  boost::asio::io_context& ioContext();
  void beginBusy();
  void endBusy();
  void track(const std::shared_ptr<Session>& s);
  void untrack(Session* s);
  void trackStream(const std::shared_ptr<StreamSession>& s);
  // A stream has ended: forgets it and gives back its busy mark.
  void streamEnded(StreamSession* s);

  Logger& logger_;
  Handle handle_;
  Options opts_;

  // The I/O context, its work guard and the acceptor (kept out of this header, so
  // that what includes it compiles without Asio). Torn down by hand in the
  // destructor, pool first (its tasks post back to I/O strands), then the guard,
  // the acceptor and the I/O context, while the bookkeeping below that their
  // handlers' destructors touch is still alive.
  struct Net;
  std::unique_ptr<Net> net_;
  std::unique_ptr<WorkerPool> pool_;

  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
  bool finished_ = false;  // Shutdown done: Serve may return
  std::map<Session*, std::weak_ptr<Session>> sessions_;
  std::map<StreamSession*, std::weak_ptr<StreamSession>> streams_;
  // Streams' wake-ups post to the I/O context from other threads; the destructor
  // closes this gate before the context goes.
  struct WakeGate;
  std::shared_ptr<WakeGate> wakeGate_;
};

}  // namespace livanto::http
