#pragma once
// A blocking WebSocket client for tests of the event feed: connects to 127.0.0.1,
// reads text frames as JSON with a time limit, sends frames and closes with a code.
// One thread at a time.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace livanto::testing {

class WsTestClient {
 public:
  WsTestClient();
  ~WsTestClient();

  // The handshake; "" on success, else the error text (a refused upgrade included).
  std::string connect(unsigned short port, const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& target = "/api/v1/ws");
  // The next message as text; nullopt when the limit passed or the connection ended.
  std::optional<std::string> readText(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::optional<nlohmann::json> readJson(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Messages up to and including the first of `type`.
  std::vector<nlohmann::json> readUntilType(const std::string& type,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20));
  // False when the send failed, or when `limit` passed with the frame not yet
  // taken by the server (a peer that stopped reading and never closed); the
  // connection is then given up, so a test fails instead of waiting forever.
  bool sendText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // True once a send has run out of its limit.
  bool sendTimedOut() const { return sendTimedOut_; }
  // Sends a close frame with this code and waits for the server's answer.
  void close(unsigned short code);
  // The close code the server sent, once a read saw the connection end (0 if none).
  unsigned short closeCode() const { return closeCode_; }
  // The raw socket, for tests that stop reading.
  int fd() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short closeCode_ = 0;
  bool sendTimedOut_ = false;
};

// `n` clients past their greeting whose receive buffers are shrunk to 4 KiB, so
// that what they leave unread backs up into the server at once. Fails (throws)
// when one cannot connect.
std::vector<std::unique_ptr<WsTestClient>> connectNonReading(unsigned short port, int n);

}  // namespace livanto::testing
