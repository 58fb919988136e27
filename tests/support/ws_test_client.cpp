/*
 * Runs Beast's asynchronous reads and writes behind blocking calls, so a test can wait for a frame
 * with a time limit. Reads and sends both go through runFor, which turns the private io_context
 * until the operation completes or the limit passes. A client is used in order: connect, then
 * reads and sends, then close. A failed read, a passed limit or a close sets the dead flag, after
 * which reads and sends return at once without touching the socket. Connect and close use the
 * synchronous calls and take no limit.
 */
#include "support/ws_test_client.h"


#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <stdexcept>

namespace livanto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsTestClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  bool dead = false;

  // Runs the asynchronous operation `start` begins for at most `limit`: socket
  // time-outs do not bound Asio's blocking reads and writes, which poll again
  // after them. Its outcome, or nullopt when the limit passed first; the
  // operation is then cancelled and the connection given up.
  template <class Start>
  std::optional<beast::error_code> runFor(std::chrono::milliseconds limit, Start start) {
    bool done = false;
    beast::error_code ec;
    start([&](beast::error_code e, std::size_t) {
      done = true;
      ec = e;
    });
    // An io_context that has run out of work stays stopped, and run_for would then return at once;
    // restarting it lets the same context serve one operation after another.
    ioc.restart();
    ioc.run_for(limit);
    if (done) return ec;
    beast::error_code ignore;
    // The handler refers to done and ec in this stack frame, so the cancelled operation has to be
    // run to its end before returning; left pending, it would write into a frame that is gone.
    beast::get_lowest_layer(ws).cancel(ignore);
    ioc.restart();
    ioc.run();
    dead = true;
    return std::nullopt;
  }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}
WsTestClient::~WsTestClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).close(ec);
}

std::string WsTestClient::connect(unsigned short port, const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& target) {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(impl_->ws);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return ec.message();
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  impl_->ws.read_message_max(64 * 1024 * 1024);
  websocket::response_type res;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) return ec.message() + " (status " + std::to_string(res.result_int()) + ")";
  return {};
}

std::optional<std::string> WsTestClient::readText(std::chrono::milliseconds limit) {
  if (impl_->dead) return std::nullopt;
  // async_read appends to the buffer, so the previous message is dropped first or it would be
  // returned again in front of the new one.
  impl_->buf.consume(impl_->buf.size());
  auto ran = impl_->runFor(limit, [&](auto done) { impl_->ws.async_read(impl_->buf, done); });
  if (!ran) return std::nullopt;
  const beast::error_code ec = *ran;
  if (ec) {
    impl_->dead = true;
    // A reason exists when the peer closed with a close frame; after a reset or a plain end of
    // stream closeCode_ keeps its value.
    if (ec == websocket::error::closed) closeCode_ = static_cast<unsigned short>(impl_->ws.reason().code);
    return std::nullopt;
  }
  return beast::buffers_to_string(impl_->buf.data());
}

std::optional<nlohmann::json> WsTestClient::readJson(std::chrono::milliseconds limit) {
  auto t = readText(limit);
  if (!t) return std::nullopt;
  // With exceptions off, text that is not JSON comes back as a discarded value, not as nullopt.
  // readUntilType therefore keeps it and goes on reading.
  return nlohmann::json::parse(*t, nullptr, false);
}

std::vector<nlohmann::json> WsTestClient::readUntilType(const std::string& type, std::chrono::milliseconds limit) {
  std::vector<nlohmann::json> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The cast truncates, so less than a millisecond left would become 0; the floor of 1 ms still
    // gives the read a chance.
    auto j = readJson(std::max(left, std::chrono::milliseconds(1)));
    if (!j) break;
    out.push_back(*j);
    if (j->is_object() && j->value("type", "") == type) break;
  }
  return out;
}

bool WsTestClient::sendText(const std::string& text, std::chrono::milliseconds limit) {
  if (impl_->dead) return false;
  impl_->ws.text(true);
  // The buffer only refers to text, which is enough because runFor does not return before the
  // handler has run.
  auto ran = impl_->runFor(limit, [&](auto done) { impl_->ws.async_write(asio::buffer(text), done); });
  if (!ran) {
    sendTimedOut_ = true;
    return false;
  }
  return !*ran;
}

void WsTestClient::close(unsigned short code) {
  beast::error_code ec;
  impl_->ws.close(websocket::close_reason(code), ec);
  impl_->dead = true;
}

int WsTestClient::fd() const { return impl_->ws.next_layer().native_handle(); }

std::vector<std::unique_ptr<WsTestClient>> connectNonReading(unsigned short port, int n) {
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < n; ++i) {
    auto ws = std::make_unique<WsTestClient>();
    if (const std::string err = ws->connect(port); !err.empty() || !ws->readJson())
      throw std::runtime_error("WebSocket client " + std::to_string(i) + ": " + (err.empty() ? "no greeting" : err));
    int small = 4096;
    ::setsockopt(ws->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    clients.push_back(std::move(ws));
  }
  return clients;
}

}  // namespace livanto::testing
