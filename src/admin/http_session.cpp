#include "admin/http_session.h"

#include <memory>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "admin/http_stream_session.h"
#include "admin/worker_pool.h"

namespace livanto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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
  r.upgrade = boost::beast::websocket::is_upgrade(breq);
  return r;
}

void copyHeaders(const Response& from, bhttp::fields& to) {
  for (const auto& [k, v] : from.headers) to.insert(k, v);
}

}  // namespace

HttpServer::Session::Session(HttpServer& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

HttpServer::Session::~Session() { srv_.untrack(this); }

void HttpServer::Session::start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
}

void HttpServer::Session::closeIdle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->busy_) self->close();
  });
}

void HttpServer::Session::forceClose() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
}

// A kept-alive connection between requests: it may stay quiet for the idle
// time; the head's own time starts with the first byte of the next request
// (bytes already buffered, a pipelined request, start it at once).
void HttpServer::Session::awaitNextRequest() {
  if (srv_.stopping()) return close();
  if (buf_.size() > 0) return readHeader();
  stream_.expires_after(srv_.opts_.idleTimeout);
  stream_.async_read_some(buf_.prepare(kFirstRead), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->close();  // idle too long, gone, or shut down
    self->buf_.commit(n);
    self->readHeader();
  });
}

// The head has headerTimeout from here, however its bytes trickle in: the
// stream's deadline is a point in time that every read of the head shares.
void HttpServer::Session::readHeader() {
  if (srv_.stopping()) return close();
  parser_.emplace();
  parser_->body_limit(srv_.opts_.bodyLimit);
  parser_->header_limit(static_cast<std::uint32_t>(srv_.opts_.headerLimit));
  stream_.expires_after(srv_.opts_.headerTimeout);
  bhttp::async_read_header(stream_, buf_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void HttpServer::Session::onHeader(beast::error_code ec) {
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

void HttpServer::Session::readBody() {
  stream_.expires_after(srv_.opts_.headerTimeout);
  bhttp::async_read(stream_, buf_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
}

void HttpServer::Session::onReadError(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) return answerAndClose(413, Response::message(413, "Request Entity Too Large"));
  if (ec == bhttp::error::header_limit)
    return answerAndClose(431, Response::message(431, "Request Header Fields Too Large"));
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message)
    return answerAndClose(400, Response::text(400, "400 Bad Request"));
  close();  // end of stream, time-out, reset, shutdown
}

void HttpServer::Session::answerAndClose(int status, Response r) {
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

void HttpServer::Session::onRequest(beast::error_code ec) {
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

Response HttpServer::Session::handle(Request& req) {
  try {
    return srv_.handle_(req);
  } catch (...) {
    // The recovery step normally catches first; this keeps a worker (or an I/O
    // thread) alive when the application was assembled without it.
    return Response::message(500, "Internal Server Error");
  }
}

void HttpServer::Session::onHandled(BeastRequest& breq, Response resp) {
  // A handler may take over only a connection whose client asked for it.
  if (resp.upgrade && !boost::beast::websocket::is_upgrade(breq)) resp = Response::message(500, "Internal Server Error");
  if (resp.upgrade) {
    auto up = std::move(resp.upgrade);
    busy_ = false;
    srv_.endBusy();
    up->start(stream_.release_socket(), std::move(breq), std::move(buf_));
    return;
  }
  if (resp.stream) {
    auto head = std::make_shared<StreamSession::Head>();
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

void HttpServer::Session::close() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

}  // namespace livanto::http
