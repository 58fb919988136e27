#pragma once
// Where the uploader's run progress and error events go. The admin API implements
// it onto the dashboard's WebSocket queue; NoopBroadcaster discards events (tests,
// and any assembly without a dashboard feed). Broadcast must not block: it is
// called from the uploader's loop.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace livanto {

class EventBroadcaster {
 public:
  virtual ~EventBroadcaster() = default;
  virtual void Broadcast(std::string_view event, const nlohmann::json& payload) = 0;
};

class NoopBroadcaster : public EventBroadcaster {
 public:
  void Broadcast(std::string_view, const nlohmann::json&) override {}
};

}  // namespace livanto
