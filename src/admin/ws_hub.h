#pragma once
// The dashboard's event feed: the WebSocket GET /api/v1/ws, the set of connected
// clients and the broadcaster that fans the uploader's events out to all of them.
//
// Events are offered to a queue of 1000 (and at most 8 MiB) without waiting (a
// full queue drops the newest); one broadcaster thread takes them in order and
// hands each to every client's own send queue, the encoded bytes shared by all
// of them. Each client writes on its own I/O strand, one message at a time, with a
// 10-second limit per write. A client whose send queue would pass 1000 messages
// or 1 MiB is warned about by its address, its queue emptied and the client
// closed with 1008 (policy violation); one whose write runs out of time is cut.
// So a client that stops reading never holds up the others, and what it costs
// stays bounded. At most 64 clients are served at once: the next upgrade is
// answered 503 {"error":"too many WebSocket clients"} until one goes, so all of
// them together hold at most 64 MiB of queued replies and events.
//
// Client messages are JSON objects {"type", "payload"}: "ping" is answered with
// "pong", "subscribe" with "subscribed" carrying the same payload; others are
// logged at debug level. A frame that is not such an object, or one over 64 KiB,
// closes the connection.
//
// Threads: offer/Broadcast from any thread; connections live on the listener's I/O
// threads. The shared state is held by the connections too, so the hub may go
// before the listener; events offered after it went are discarded.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/http.h"
#include "base/event_broadcaster.h"

namespace livanto {
class Logger;
}

namespace livanto::admin {

struct WSMessage {
  std::string type;
  nlohmann::json payload;  // null when absent
};
// One text frame: {"type":…,"payload":…} followed by a line feed.
std::string encodeWSMessage(const WSMessage& m);

class WsHub {
 public:
  struct Options {
    std::size_t queueCapacity = 1000;
    std::size_t queueBytes = 8 * 1024 * 1024;
    std::size_t clientQueue = 1000;  // messages waiting for one client: a full burst of the hub
    std::size_t clientQueueBytes = 1024 * 1024;
    std::size_t maxClients = 64;  // connections from the upgrade's answer until they end
    std::chrono::milliseconds writeLimit{10000};
    std::size_t maxMessage = 64 * 1024;
  };

  // `allowedOrigins` are the CORS origins (AllowedOrigins of the middleware).
  WsHub(Logger& logger, std::vector<std::string> allowedOrigins);
  WsHub(Logger& logger, std::vector<std::string> allowedOrigins, Options opts);
  // Stops the broadcaster and closes every client.
  ~WsHub();
  WsHub(const WsHub&) = delete;
  WsHub& operator=(const WsHub&) = delete;

  // Non-blocking; false when the queue is full and the message was dropped.
  bool offer(WSMessage m);
  // Starts the broadcaster thread; a second call does nothing.
  void StartBroadcaster();
  std::size_t clientCount() const;
  // The EventBroadcaster the assembly gives the uploader and the run tracker.
  std::shared_ptr<EventBroadcaster> broadcaster() const;

  // GET /api/v1/ws: checks the origin and the upgrade request and answers with
  // the hand-over of the connection (or 403/400, or 503 past maxClients).
  http::Response handleWebSocket(http::Request& req);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

void registerWebSocketRoutes(http::Router& router, WsHub& hub);

}  // namespace livanto::admin
