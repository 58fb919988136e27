/*
 * Speaks HTTP/1.1 to a loopback port over one blocking connection, which stays open across
 * requests so tests can check keep-alive and closing. Requests go out through send or as raw bytes
 * through sendRaw, whose answer is then fetched with readResponse or readUntilClosed. Those two
 * share one buffer, since a read may take in bytes beyond the current response.
 */
#include "support/http_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace livanto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string ClientResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// The socket is built from ioc, so ioc must stay declared before it.
struct HttpTestClient::Impl {
  asio::io_context ioc;
  asio::ip::tcp::socket sock{ioc};
  beast::flat_buffer buf;
};

HttpTestClient::HttpTestClient(unsigned short port) : impl_(std::make_unique<Impl>()), port_(port) {
  impl_->sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

HttpTestClient::~HttpTestClient() {
  beast::error_code ec;
  impl_->sock.close(ec);
}

ClientResponse HttpTestClient::send(const std::string& method, const std::string& target, const Headers& headers,
                                    const std::string& body) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool host = false;
  for (auto& [k, v] : headers) {
    // insert keeps repeated names as separate fields, so a test can send duplicate headers.
    req.insert(k, v);
    if (beast::iequals(k, "Host")) host = true;
  }
  if (!host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  req.body() = body;
  // An empty POST or PUT still announces Content-Length: 0, while an empty GET carries no length.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  bhttp::write(impl_->sock, req);
  return readResponse();
}

void HttpTestClient::sendRaw(const std::string& bytes) { asio::write(impl_->sock, asio::buffer(bytes)); }

ClientResponse HttpTestClient::readResponse() {
  bhttp::response_parser<bhttp::string_body> p;
  // Raises the parser's default body limit, so that large answers do not fail the read.
  p.body_limit(64 * 1024 * 1024);
  bhttp::read(impl_->sock, impl_->buf, p);
  auto& res = p.get();
  ClientResponse out;
  out.status = static_cast<int>(res.result_int());
  for (auto& f : res) out.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  out.keepAlive = res.keep_alive();
  return out;
}

// Starts with bytes left over from an earlier readResponse. `max` is checked only between reads,
// so the result can exceed it by up to 4095 bytes.
std::string HttpTestClient::readUntilClosed(std::size_t max) {
  std::string out(static_cast<const char*>(impl_->buf.data().data()), impl_->buf.size());
  impl_->buf.consume(impl_->buf.size());
  char tmp[4096];
  while (out.size() < max) {
    beast::error_code ec;
    std::size_t n = impl_->sock.read_some(asio::buffer(tmp), ec);
    out.append(tmp, n);
    if (ec) break;
  }
  return out;
}

// Blocks until the peer sends or closes. A byte that arrives means false and is consumed, so call
// it when no more data is expected.
bool HttpTestClient::closedByPeer() {
  char c;
  beast::error_code ec;
  impl_->sock.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Port 0 lets the kernel choose; the acceptor closes on return, leaving the port for the caller to
// bind.
unsigned short freeLoopbackPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace livanto::testing
