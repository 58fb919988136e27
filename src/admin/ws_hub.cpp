#include "admin/ws_hub.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "admin/http_server.h"
#include "admin/http_upgrade.h"
#include "admin/middleware.h"
#include "base/logger.h"
#include "base/json_read.h"
#include "base/json_text.h"

namespace livanto::admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

std::string encodeWSMessage(const WSMessage& m) {
  // Sized once: a frame waits in client queues whole, and a string grown by
  // appends may hold twice its length, which the queues' byte bound never sees.
  const std::string type = toJsonString(m.type);
  const std::string payload = toJsonText(m.payload);
  std::string out;
  out.reserve(type.size() + payload.size() + 24);
  out += "{\"type\":";
  out += type;
  out += ",\"payload\":";
  out += payload;
  out += "}\n";
  return out;
}

class WsSession;

// One of the hub's maxClients places, given back when its holder goes: the
// upgrade answer that was never started, or the session it became.
class ClientSlot {
 public:
  explicit ClientSlot(std::shared_ptr<WsHub::Core> core) : core_(std::move(core)) {}
  ClientSlot(ClientSlot&&) noexcept = default;
  ClientSlot& operator=(ClientSlot&&) = delete;
  ~ClientSlot();

 private:
  std::shared_ptr<WsHub::Core> core_;
};

// One encoded message, shared by every client queue that holds it: a burst costs
// its bytes once, not once per client.
using Frame = std::shared_ptr<const std::string>;

struct WsHub::Core {
  Core(Logger& l, std::vector<std::string> o, Options opt) : logger(l), allowed(std::move(o)), opts(opt) {}
  Logger& logger;
  const std::vector<std::string> allowed;
  const Options opts;

  std::mutex qMu;
  std::condition_variable_any qCv;
  std::deque<Frame> queue;
  std::size_t queueBytes = 0;

  mutable std::shared_mutex clientsMu;
  std::map<WsSession*, std::weak_ptr<WsSession>> clients;
  // Connections held from the upgrade's answer to their end: the bound on
  // clients, counted before the handshake so a rush of upgrades cannot pass it.
  std::atomic<std::size_t> slots{0};

  std::jthread broadcaster;

  // Called from the uploader's loop: whatever goes wrong here is logged and the
  // event dropped, never thrown into the caller.
  bool offer(const WSMessage& m) {
    try {
      Frame frame = std::make_shared<const std::string>(encodeWSMessage(m));
      {
        std::lock_guard lk(qMu);
        if (queue.size() >= opts.queueCapacity || queueBytes + frame->size() > opts.queueBytes) return false;
        queueBytes += frame->size();
        queue.push_back(std::move(frame));
      }
      qCv.notify_one();
      return true;
    } catch (const std::exception& e) {
      logger.error("[WebSocket] evento {} descartado: {}", m.type, e.what());
    } catch (...) {
      logger.error("[WebSocket] evento {} descartado", m.type);
    }
    return false;
  }
  void run(std::stop_token st);
  std::vector<std::shared_ptr<WsSession>> snapshot();

  // A place for one more client, or none while maxClients hold one.
  std::optional<ClientSlot> takeSlot(const std::shared_ptr<Core>& self) {
    if (slots.fetch_add(1) >= opts.maxClients) {
      slots.fetch_sub(1);
      return std::nullopt;
    }
    return ClientSlot(self);
  }
};

ClientSlot::~ClientSlot() {
  if (core_) core_->slots.fetch_sub(1);
}

// One WebSocket connection. Everything below runs on the socket's strand; other
// threads reach it only through post().
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<WsHub::Core> core, ClientSlot slot, tcp::socket sock)
      : core_(std::move(core)), slot_(std::move(slot)), ws_(std::move(sock)), timer_(ws_.get_executor()) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  ~WsSession() { forget(); }

  void start(http::BeastRequest req) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(core_->opts.maxMessage);
    ws_.text(true);
    auto self = shared_from_this();
    auto r = std::make_shared<http::BeastRequest>(std::move(req));
    ws_.async_accept(*r, [self, r](beast::error_code ec) {
      if (ec) {
        self->core_->logger.error("[WebSocket] Upgrade error: {}", ec.message());
        return self->closeSocket();
      }
      self->onAccepted();
    });
  }

  // From any thread. The frame joins the client's send queue at once; a queue past
  // its bound in messages or bytes is emptied and the client closed with 1008.
  // At most one drain is posted at a time, so a burst adds no handlers per frame.
  void send(Frame frame) {
    bool drain = false, over = false;
    std::size_t messages = 0, bytes = 0;
    {
      std::lock_guard lk(outMu_);
      if (shut_) return;
      if (out_.size() >= core_->opts.clientQueue || queuedBytes_ + frame->size() > core_->opts.clientQueueBytes) {
        over = true;
        messages = out_.size();
        bytes = queuedBytes_;
        shut_ = true;
        out_.clear();
      } else {
        queuedBytes_ += frame->size();
        out_.push_back(std::move(frame));
        drain = !drainPosted_;
        drainPosted_ = true;
      }
    }
    if (over) {
      asio::post(ws_.get_executor(), [self = shared_from_this(), messages, bytes] { self->overflow(messages, bytes); });
    } else if (drain) {
      asio::post(ws_.get_executor(), [self = shared_from_this()] {
        {
          std::lock_guard lk(self->outMu_);
          self->drainPosted_ = false;
        }
        if (!self->writing_) self->write();
      });
    }
  }

  // From any thread: a going-away close after what is queued.
  void closeSoon() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeWith(websocket::close_code::going_away); });
  }

 private:
  void onAccepted() {
    std::size_t total;
    {
      std::unique_lock lk(core_->clientsMu);
      core_->clients[this] = weak_from_this();
      total = core_->clients.size();
      registered_ = true;
      // Queued while the set is locked: the greeting is the first thing the client
      // gets, before any broadcast.
      reply({"connected", {{"status", "connected"}, {"server", "merivo"}}});
    }
    core_->logger.info("[WebSocket] Client connected. Total: {}", total);
    read();
  }

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto code = static_cast<unsigned>(ws_.reason().code);
        // 1000, 1001 and a close without a code are how a browser leaves.
        if (code != 1000 && code != 1001 && code != 1005 && code != 0)
          core_->logger.error("[WebSocket] Error: websocket: close {}: {}", code, std::string(ws_.reason().reason.c_str()));
      }
      return finish();
    }
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    auto frame = readJson(text);
    if (!frame || !frame->is_object() || (frame->contains("type") && !(*frame)["type"].is_string())) {
      return closeWith(websocket::close_code::bad_payload);
    }
    nlohmann::json& msg = *frame;
    const std::string type = msg.value("type", "");
    nlohmann::json payload = msg.contains("payload") ? msg["payload"] : nlohmann::json();
    if (type == "ping") {
      reply({"pong", nullptr});
    } else if (type == "subscribe") {
      reply({"subscribed", payload});
    } else {
      core_->logger.debug("[WebSocket] Unknown message type: {}", type);
    }
    read();
  }

  void reply(const WSMessage& m) { send(std::make_shared<const std::string>(encodeWSMessage(m))); }

  void overflow(std::size_t messages, std::size_t bytes) {
    if (done_) return;
    core_->logger.warn(
        "[WebSocket] Cliente {} não acompanha o envio ({} mensagens, {} bytes pendentes) — desconectado (1008)",
        remote_, messages, bytes);
    closeWith(websocket::close_code::policy_error);
  }

  void armTimer() {
    timer_.expires_after(core_->opts.writeLimit);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->core_->logger.warn("[WebSocket] Escrita excedeu o limite — cliente desconectado");
        self->abort();
      }
    });
  }

  // Writes the next queued frame, if any; the frame stays held until its write
  // is done, the queue's byte count with it.
  void write() {
    if (done_ || closing_) return;
    {
      std::lock_guard lk(outMu_);
      if (out_.empty()) return;
      current_ = std::move(out_.front());
      out_.pop_front();
    }
    writing_ = true;
    armTimer();
    ws_.async_write(asio::buffer(*current_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->timer_.cancel();
      self->writing_ = false;
      {
        std::lock_guard lk(self->outMu_);
        self->queuedBytes_ -= std::min(self->queuedBytes_, self->current_->size());
      }
      self->current_.reset();
      if (ec) return self->abort();
      if (self->closing_) return self->doClose();
      self->write();
    });
  }

  // A clean close once the frame being written is out; what is still queued is
  // not sent.
  void closeWith(websocket::close_code code) {
    closing_ = true;
    closeCode_ = code;
    if (!writing_) doClose();
  }

  void doClose() {
    if (done_) return;
    writing_ = true;
    armTimer();
    ws_.async_close(closeCode_, [self = shared_from_this()](beast::error_code) {
      self->timer_.cancel();
      self->finish();
    });
  }

  // Cuts the connection; the pending read then fails and finishes the session.
  void abort() {
    closeSocket();
    finish();
  }

  void finish() {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    {
      std::lock_guard lk(outMu_);
      shut_ = true;
      out_.clear();
    }
    if (forget()) core_->logger.info("[WebSocket] Client disconnected. Total: {}", total_);
    closeSocket();
  }

  // Leaves the client set; true when this call removed it.
  bool forget() {
    if (!registered_) return false;
    std::unique_lock lk(core_->clientsMu);
    registered_ = false;
    core_->clients.erase(this);
    total_ = core_->clients.size();
    return true;
  }

  void closeSocket() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  std::shared_ptr<WsHub::Core> core_;
  ClientSlot slot_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::string remote_;
  // The send queue, filled by the broadcaster thread and drained on the strand.
  std::mutex outMu_;
  std::deque<Frame> out_;
  std::size_t queuedBytes_ = 0;  // queued frames and the one being written
  bool drainPosted_ = false;
  bool shut_ = false;  // over its bound or finished: takes nothing more
  Frame current_;
  bool writing_ = false;
  bool closing_ = false;
  bool done_ = false;
  bool registered_ = false;
  std::size_t total_ = 0;
  websocket::close_code closeCode_ = websocket::close_code::normal;
};

void WsHub::Core::run(std::stop_token st) {
  // A failure with one client costs that frame for that client; a failure
  // anywhere else costs that frame. Neither ends the fan-out.
  while (!st.stop_requested()) {
    try {
      Frame frame;
      {
        std::unique_lock lk(qMu);
        if (!qCv.wait(lk, st, [&] { return !queue.empty(); })) return;
        frame = std::move(queue.front());
        queue.pop_front();
        queueBytes -= frame->size();
      }
      // The sessions are collected under the read lock and served after it: the
      // last reference to a closing session may be dropped here, and its
      // destructor takes the write lock.
      for (auto& s : snapshot()) {
        try {
          s->send(frame);
        } catch (const std::exception& e) {
          logger.error("[WebSocket] falha ao enviar a um cliente: {}", e.what());
        } catch (...) {
          logger.error("[WebSocket] falha ao enviar a um cliente");
        }
      }
    } catch (const std::exception& e) {
      logger.error("[WebSocket] broadcaster: {}", e.what());
    } catch (...) {
      logger.error("[WebSocket] broadcaster: falha inesperada");
    }
  }
}

std::vector<std::shared_ptr<WsSession>> WsHub::Core::snapshot() {
  std::vector<std::shared_ptr<WsSession>> out;
  std::shared_lock lk(clientsMu);
  out.reserve(clients.size());
  for (auto& [raw, weak] : clients)
    if (auto s = weak.lock()) out.push_back(std::move(s));
  return out;
}

namespace {

class WsUpgrade : public http::Upgrade {
 public:
  WsUpgrade(std::shared_ptr<WsHub::Core> core, ClientSlot slot) : core_(std::move(core)), slot_(std::move(slot)) {}
  void start(tcp::socket socket, http::BeastRequest req, beast::flat_buffer) override {
    if (!slot_) return;  // started twice: the place went with the first session
    auto session = std::make_shared<WsSession>(core_, std::move(*slot_), std::move(socket));
    slot_.reset();
    session->start(std::move(req));
  }

 private:
  std::shared_ptr<WsHub::Core> core_;
  std::optional<ClientSlot> slot_;
};

class HubBroadcaster : public EventBroadcaster {
 public:
  explicit HubBroadcaster(std::shared_ptr<WsHub::Core> core) : core_(std::move(core)) {}
  void Broadcast(std::string_view event, const nlohmann::json& payload) override {
    core_->offer({std::string(event), payload});
  }

 private:
  std::shared_ptr<WsHub::Core> core_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Same origin: the Origin's host[:port] equals the request's Host.
bool sameOrigin(std::string_view origin, std::string_view host) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos || host.empty()) return false;
  return lower(origin.substr(scheme + 3)) == lower(host);
}

}  // namespace

WsHub::WsHub(Logger& logger, std::vector<std::string> allowedOrigins)
    : WsHub(logger, std::move(allowedOrigins), Options{}) {}

WsHub::WsHub(Logger& logger, std::vector<std::string> allowedOrigins, Options opts)
    : core_(std::make_shared<Core>(logger, std::move(allowedOrigins), opts)) {}

WsHub::~WsHub() {
  if (core_->broadcaster.joinable()) {
    core_->broadcaster.request_stop();
    core_->broadcaster.join();
  }
  for (auto& s : core_->snapshot()) s->closeSoon();
}

bool WsHub::offer(WSMessage m) { return core_->offer(m); }

void WsHub::StartBroadcaster() {
  if (core_->broadcaster.joinable()) return;
  core_->broadcaster = std::jthread([core = core_.get()](std::stop_token st) { core->run(st); });
}

std::size_t WsHub::clientCount() const {
  std::shared_lock lk(core_->clientsMu);
  return core_->clients.size();
}

std::shared_ptr<EventBroadcaster> WsHub::broadcaster() const { return std::make_shared<HubBroadcaster>(core_); }

http::Response WsHub::handleWebSocket(http::Request& req) {
  const std::string origin = req.header("Origin");
  if (!origin.empty() && !sameOrigin(origin, req.header("Host")) && http::matchOrigin(core_->allowed, origin).empty()) {
    core_->logger.error("[WebSocket] Upgrade error: websocket: request origin not allowed by Upgrader.CheckOrigin");
    return http::Response::text(403, "Forbidden\n");
  }
  if (!req.upgrade || req.header("Sec-WebSocket-Key").empty() || req.header("Sec-WebSocket-Version") != "13") {
    core_->logger.error("[WebSocket] Upgrade error: websocket: the client is not using the websocket protocol");
    return http::Response::text(400, "Bad Request\n");
  }
  auto slot = core_->takeSlot(core_);
  if (!slot) return http::Response::error(503, "too many WebSocket clients");
  http::Response r;
  r.upgrade = std::make_shared<WsUpgrade>(core_, std::move(*slot));
  return r;
}

void registerWebSocketRoutes(http::Router& router, WsHub& hub) {
  router.get("/api/v1/ws", [&hub](http::Request& req) { return hub.handleWebSocket(req); });
}

}  // namespace livanto::admin
