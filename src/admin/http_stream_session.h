#pragma once
// A streamed answer of the admin listener (private to it): the socket a Session
// handed over, its response head, and the StreamSource that yields the body. It
// writes the head, then one chunk at a time whenever the source has bytes (its
// wake-up) or a tick falls due, and ends with the last chunk and a close when the
// source ends it or end() asks; it closes at once when the client goes, a write
// stays unfinished for a whole tick period, a call into the source throws (logged),
// or forceClose() asks. However it ends, the source's finish() runs once and the
// listener gets back the busy mark the stream held.
//
// Everything runs on the socket's strand; end() and forceClose() are safe from any
// thread, and so is the wake-up the source is given, which only schedules.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "admin/http_server.h"

namespace livanto::http {

// Wake-ups of streams post to the listener's I/O context from other threads; the
// listener closes this gate before the context goes, and a wake-up that finds it
// closed does nothing.
struct HttpServer::WakeGate {
  std::mutex mu;
  bool open = true;
};

class HttpServer::StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  using Head = boost::beast::http::response<boost::beast::http::empty_body>;

  StreamSession(HttpServer& srv, boost::asio::ip::tcp::socket sock, std::shared_ptr<Head> head,
                std::shared_ptr<StreamSource> source);
  ~StreamSession();

  // Writes the head, then starts the source and the stream.
  void start();
  // The last chunk after what is being written, then close.
  void end();
  void forceClose();

 private:
  void begin();
  void pump();
  void watch();
  void armTick();
  void onTick();
  template <class F>
  bool guarded(const char* what, F&& f);
  void finish();
  void release();

  HttpServer& srv_;
  boost::asio::ip::tcp::socket sock_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Head> head_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>> serializer_;
  std::shared_ptr<StreamSource> source_;
  std::shared_ptr<std::atomic<bool>> wakePending_ = std::make_shared<std::atomic<bool>>(false);
  std::string out_;
  std::array<char, 256> readBuf_{};
  bool started_ = false;
  bool writing_ = false;
  bool ending_ = false;
  bool tickDue_ = false;
  bool done_ = false;
  std::uint64_t writes_ = 0;
  std::uint64_t writesAtTick_ = 0;
};

}  // namespace livanto::http
