#pragma once
// A plain HTTP/1.1 client for tests of the admin listener: one kept-alive
// connection to 127.0.0.1, requests with any method, headers and body (or raw
// bytes), answers with status, headers and body. Blocking; one thread at a time.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/http.h"

namespace livanto::testing {

struct ClientResponse {
  int status = 0;
  std::multimap<std::string, std::string, http::CaseLess> headers;
  std::string body;
  bool keepAlive = false;

  std::string header(const std::string& name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it soon after).
unsigned short freeLoopbackPort();

class HttpTestClient {
 public:
  explicit HttpTestClient(unsigned short port);
  ~HttpTestClient();

  // Sends and reads the answer. A Host of "127.0.0.1:<port>" is added unless given.
  // Throws when the connection fails or closes before an answer.
  ClientResponse send(const std::string& method, const std::string& target, const Headers& headers = {},
                      const std::string& body = "");
  ClientResponse get(const std::string& target, const Headers& headers = {}) { return send("GET", target, headers); }

  // Writes bytes as they are; then readResponse() or readRaw().
  void sendRaw(const std::string& bytes);
  ClientResponse readResponse();
  // Reads until the peer closes (or `max` bytes).
  std::string readUntilClosed(std::size_t max = 1 << 20);
  // True when the server has closed this connection (a read sees the end).
  bool closedByPeer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_;
};

}  // namespace livanto::testing
