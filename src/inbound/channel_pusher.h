#pragma once
// The channel pusher (channelpusher): for one integration, every cycle asks the
// central service for its pending sales channels, makes sure each has an employee
// person in the ERP, and reports every channel's person id back in one request.
// Nothing is recorded locally; nothing is kept between cycles: a channel offered
// again finds its person and is answered with it, never written twice.
//
// The channels of an answer are decoded one by one: one that does not decode is
// reported as "error"/"ADAPTER_ERROR" and the others go on.
//
// Given the adapter and the logger (not owned). cycle() and Run() are for one
// thread at a time: the dispatcher runs Run() on the pusher's own thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "erp/erp.h"
#include "base/error.h"
#include "central/http_client.h"
#include "base/time_util.h"
#include "inbound/column_text.h"
#include "inbound/worker_frame.h"

namespace livanto {
class Logger;
}

namespace livanto::inbound {

struct Channel {
  std::string ExternalID;  // the channel's key, the new person's codigo_geral
  std::string OwnerKind;
  std::string Name;
};

Result<Channel> decodeChannel(const nlohmann::json& v);

struct ChannelResult {
  std::string ExternalID;
  std::int64_t PersonID = 0;
  std::string Name;
  std::string Status;  // "success" or "error"
  std::string ErrorCode;
  std::string ErrorMsg;
  // The texts of a new person changed to fit their ERP columns, for the
  // pusher's one warning of the channel; "" when none was.
  std::string TextAdjusted = {};
};

// One element of the channels-result report: "external_id" always, the other keys
// left out when empty or 0.
struct channelStatusResult {
  std::string ExternalID;
  std::int64_t PersonID = 0;
  std::string Name;
  std::string Status;
  std::string ErrorCode;
  std::string ErrorMessage;
};
std::string channelStatusBody(const std::vector<channelStatusResult>& results);

class ChannelAdapter {
 public:
  virtual ~ChannelAdapter() = default;
  virtual Result<ChannelResult> EnsureChannelEmployee(const Channel& ch) = 0;
  virtual std::string Name() const = 0;
};

// The name under which a channel's person is kept: trimmed and upper-cased,
// "CANAL INTEGRACAO" when that leaves nothing.
std::string channelSignatureName(std::string_view name);

// The ERP channel-employee writer ("norvix-erp"): the person whose `codigo_geral`
// is the channel's key, else the lowest blocked external-sale employee of the
// channel's name, else a new one. Statements run on their own, outside a
// transaction; a stop never interrupts one. Called from the pusher's thread only.
class NorvixChannelAdapter : public ChannelAdapter {
 public:
  explicit NorvixChannelAdapter(std::shared_ptr<erp::DB> db,
                                std::function<SysTime()> now = [] { return std::chrono::system_clock::now(); })
      : db_(std::move(db)), now_(std::move(now)) {}

  // "success" with the person's id; "error"/"MISSING_EXTERNAL_ID" for a channel
  // without a key (nothing written). Errors: "lookup pessoa por codigo_geral: ...",
  // "lookup pessoa por assinatura de canal: ...", "insert pessoa funcionario de canal: ...".
  // The signature name is fitted to the person's columns (column_text.h) before
  // it is looked up, so the person a channel wrote is the one its next offer finds.
  Result<ChannelResult> EnsureChannelEmployee(const Channel& ch) override;
  std::string Name() const override { return "norvix-erp"; }

  // A person id above 0, or nullopt when none; a failed statement is an error.
  Result<std::optional<std::int64_t>> lookupByCodigoGeral(const std::string& key);
  Result<std::optional<std::int64_t>> lookupByChannelSignature(const std::string& upperName);

 private:
  std::shared_ptr<erp::DB> db_;
  std::function<SysTime()> now_;
  ColumnCharsets charsets_;
};

// Zero fields of its settings take the defaults: Interval 30 s, a client of the
// pusher's own, 30 s per request. There is no batch limit: the central service
// sends them all. Lines go under "[CHANNELPUSHER]".
class ChannelPusher {
 public:
  ChannelPusher(WorkerConfig cfg, ChannelAdapter& adapter);

  Result<> Run(std::stop_token st);
  // One cycle; fails with "pull: ..." or "channels-result: ...".
  Result<> cycle();

  const WorkerConfig& config() const { return frame_.config(); }

 private:
  Result<std::vector<nlohmann::json>> pullPending();
  Result<> reportStatus(const std::vector<channelStatusResult>& results);

  WorkerFrame frame_;
  const PullerLog& log_;
  ChannelAdapter& adapter_;
};

}  // namespace livanto::inbound
