#pragma once
// The hand-over of a connection from the admin listener to a protocol of its own
// (the WebSocket feed). Only the few admin files that speak Beast include this.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace livanto::http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Takes over a connection (WebSocket). start() runs on an I/O thread and must not
// block: it keeps the socket alive through its own asynchronous work. `buffer`
// holds bytes the client sent after the request, if any.
class Upgrade {
 public:
  virtual ~Upgrade() = default;
  virtual void start(boost::asio::ip::tcp::socket socket, BeastRequest req, boost::beast::flat_buffer buffer) = 0;
};

}  // namespace livanto::http
