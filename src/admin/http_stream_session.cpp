#include "admin/http_stream_session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/logger.h"

namespace livanto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

HttpServer::StreamSession::StreamSession(HttpServer& srv, tcp::socket sock, std::shared_ptr<Head> head,
                                         std::shared_ptr<StreamSource> source)
    : srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()), head_(std::move(head)), source_(std::move(source)) {}

HttpServer::StreamSession::~StreamSession() { release(); }

void HttpServer::StreamSession::start() {
  serializer_.emplace(*head_);
  bhttp::async_write_header(sock_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->finish();
    self->begin();
  });
}

void HttpServer::StreamSession::end() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    self->ending_ = true;
    self->pump();
  });
}

void HttpServer::StreamSession::forceClose() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->finish(); });
}

// Runs a call into the source; a throw is logged and ends the stream.
template <class F>
bool HttpServer::StreamSession::guarded(const char* what, F&& f) {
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

void HttpServer::StreamSession::begin() {
  if (srv_.stopping()) ending_ = true;
  std::weak_ptr<StreamSession> weak = weak_from_this();
  auto gate = srv_.wakeGate_;
  auto pending = wakePending_;
  // The I/O context's own executor, not the socket's strand: a source may keep
  // `wake` after the listener is gone, and a strand's executor would then
  // release its state into the context's destroyed strand service. The strand is
  // reached from the I/O thread, through the session while it lives.
  auto exec = srv_.ioContext().get_executor();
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
void HttpServer::StreamSession::pump() {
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
void HttpServer::StreamSession::watch() {
  sock_.async_read_some(asio::buffer(readBuf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->finish();
    self->watch();
  });
}

void HttpServer::StreamSession::armTick() {
  timer_.expires_after(source_->tickPeriod());
  timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onTick();
  });
}

void HttpServer::StreamSession::onTick() {
  if (done_) return;
  // A write that has not finished in a whole period: the client takes nothing.
  if (writing_ && writes_ == writesAtTick_) return finish();
  writesAtTick_ = writes_;
  tickDue_ = true;
  pump();
  armTick();
}

void HttpServer::StreamSession::finish() {
  if (done_) return;
  beast::error_code ec;
  timer_.cancel();
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  release();
}

// Ends the stream's hold on the source and the listener, once.
void HttpServer::StreamSession::release() {
  if (done_) return;
  done_ = true;
  try {
    source_->finish();
  } catch (...) {
    srv_.logger_.error("[http] stream finish failed");
  }
  srv_.streamEnded(this);
}

}  // namespace livanto::http
