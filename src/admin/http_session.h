#pragma once
// One accepted connection of the admin listener (private to it). It reads one
// request at a time under the listener's Options: the head has headerTimeout from
// the connection's start or from the first byte of a kept-alive connection's next
// request, the body as long again; a kept-alive connection quiet for idleTimeout
// is closed. An oversized body or head is answered 413 or 431, a malformed
// request 400, and the connection closed. A whole request is handed to the
// listener's worker pool (or handled on the I/O thread when Options::runInline
// picks it; a handler that throws is answered 500) and holds the listener's busy
// mark until its answer is written, or until it is passed on: an Upgrade takes
// the socket, a StreamSession takes the socket and the busy mark. Whether a
// request asks for an upgrade is decided as it is read, before the handler runs
// (Request::upgrade); an Upgrade answer to a request that did not ask for one is
// answered 500 instead. Once the listener is stopping, an answer closes the
// connection.
//
// Every member is touched only on the connection's strand; closeIdle() and
// forceClose() are safe from any thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include "admin/http_server.h"
#include "admin/http_upgrade.h"

namespace livanto::http {

class HttpServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer& srv, boost::asio::ip::tcp::socket sock);
  ~Session();

  void start();
  // Graceful: only a connection waiting for its next request is closed now; a busy
  // one closes after its answer.
  void closeIdle();
  void forceClose();

 private:
  void awaitNextRequest();
  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void onReadError(boost::beast::error_code ec);
  void answerAndClose(int status, Response r);
  void onRequest(boost::beast::error_code ec);
  Response handle(Request& req);
  void onHandled(BeastRequest& breq, Response resp);
  void close();

  static constexpr std::size_t kFirstRead = 4096;

  HttpServer& srv_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::string remote_;
  bool busy_ = false;
};

}  // namespace livanto::http
