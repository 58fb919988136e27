// Random edits of real pending replies (orders, customers, channels) through a
// whole cycle of their worker: a seeded, deterministic run of a few thousand
// texts, past the limits among them (deep nesting, numbers out of range, bad
// bytes, cuts). Whatever comes, the worker neither crashes nor hands an item to
// its writer twice; a cycle that reads the batch reports every item once, and
// one that cannot read it writes and reports nothing.
//
// The writers here are in-memory stand-ins for the ERP writers: what is under
// test is the reading and the handing over, at thousands of cycles a second.
#include <map>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/json_text.h"
#include "inbound/channel_pusher.h"
#include "inbound/customer_pusher.h"
#include "inbound/sales_puller.h"
#include "support/central_fake.h"
#include "support/worker_config.h"

namespace livanto::inbound {
namespace {

using livanto::testing::CentralFake;
using livanto::testing::FakeReply;
using nlohmann::json;

// Counts what it is handed, by the item's key.
struct Handed {
  std::map<std::string, int> times;
  int calls = 0;
  void note(const std::string& key) {
    ++calls;
    ++times[key];
  }
};

class RecordingOrders : public ErpAdapter {
 public:
  Handed handed;
  Result<ErpOrderResult> InsertOrder(const Order& o) override {
    handed.note(o.SyncID);
    ErpOrderResult r;
    r.Status = "processando";
    r.ErpOrderID = handed.calls;
    return r;
  }
  std::string Name() const override { return "recording"; }
};

class RecordingCustomers : public CustomerAdapter {
 public:
  Handed handed;
  Result<CustomerResult> InsertCustomer(const Customer& c) override {
    handed.note(c.ExternalID);
    return CustomerResult{"success", c.ExternalID, "", ""};
  }
  std::string Name() const override { return "recording"; }
};

class RecordingChannels : public ChannelAdapter {
 public:
  Handed handed;
  Result<ChannelResult> EnsureChannelEmployee(const Channel& ch) override {
    handed.note(ch.ExternalID);
    return ChannelResult{ch.ExternalID, handed.calls, ch.Name, "success", "", ""};
  }
  std::string Name() const override { return "recording"; }
};

json order(int n) {
  return {{"order_id", n},
          {"order_number", "PED-" + std::to_string(n)},
          {"sync_id", "sync-" + std::to_string(n) + "-x"},
          {"account_id", 9},
          {"client", {{"id", 5}, {"name", "MARIA DA SILVA"}, {"document", "123.456.789-09"}, {"external_id", "C-1"}}},
          {"seller", {{"id", 8}, {"person_id", 3}}},
          {"movement_type", {{"erp_id", nullptr}, {"name", "VENDA EXTERNA"}}},
          {"total_amount", 30.4},
          {"net_amount", 29.4},
          {"notes", "entregar cedo — portão azul"},
          {"issued_at", "2024-05-01 10:30:00"},
          {"items",
           {{{"product_external_id", "P-AGUA"}, {"quantity", 4}, {"unit_price", 2.5}, {"total_amount", 10}},
            {{"product_external_id", "P-SABAO"}, {"quantity", 1.5}, {"unit_price", 9.9}}}},
          {"titles", {{{"installment_number", 1}, {"due_date", "2024-06-10"}, {"amount", 30.4}}}}};
}

json customer(int n) {
  return {{"id", n},
          {"external_id", "uuid-" + std::to_string(n) + "-x"},
          {"name", "Cliente São João " + std::to_string(n)},
          {"document", "12.345.678/0001-9" + std::to_string(n % 10)},
          {"city", "Manaus"},
          {"creator_pessoa_id", 3},
          {"created_at", "2024-05-01T15:30:00-04:00"}};
}

json channel(int n) {
  return {{"external_id", "ch-" + std::to_string(n) + "-x"}, {"owner_kind", "seller"}, {"name", "Loja Centro"}};
}

// One edit of a reply: a byte in, out or changed, a cut, or something past a
// limit put in anywhere.
void edit(std::string& s, std::mt19937& rng) {
  static const std::string alphabet = std::string("{}[],:\"\\ 0123456789-+.eEtrufalsn/u\x01\x7F\xC3\xA9\x80\xE9") +
                                      std::string(1, '\0');
  const std::size_t at = rng() % (s.size() + 1);
  switch (rng() % 8) {
    case 0: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
    case 1: if (at < s.size()) s.erase(at, 1); break;
    case 2: if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()]; break;
    case 3: s = s.substr(0, at); break;
    case 4: s.insert(at, std::string(70, '[')); break;
    case 5: s.insert(at, "[" + std::string(100, '[') + std::string(100, ']') + "]"); break;
    case 6: s.insert(at, rng() % 2 ? "1e999" : "-1e999"); break;
    default: s.insert(at, "\xC3\x28"); break;
  }
}

// How often `key` stands, quoted, in the text: a key the edits repeated may be
// handed as often as it stands.
int occurrences(const std::string& text, const std::string& key) {
  int n = 0;
  for (std::size_t at = text.find('"' + key + '"'); at != std::string::npos; at = text.find('"' + key + '"', at + 1)) ++n;
  return n;
}

class DecoderMutation : public ::testing::Test {
 protected:
  // `rounds` edited copies of `reply` through `cycle`; `reported` reads the
  // report's entries of one cycle.
  template <class Adapter>
  void run(const json& reply, const std::string& pending, const std::string& report, Adapter& adapter,
           const std::function<Result<>()>& cycle, int rounds, std::uint32_t seed) {
    const std::string text = toJsonText(reply);
    std::mt19937 rng(seed);
    int read = 0, unreadable = 0, itemErrors = 0;
    for (int round = 0; round < rounds; ++round) {
      std::string s = text;
      for (int e = 0, edits = 1 + static_cast<int>(rng() % 3); e < edits && !s.empty(); ++e) edit(s, rng);
      fake_.enqueue("GET", pending, FakeReply::text(200, s, "application/json"));
      adapter.handed = Handed{};
      auto r = cycle();
      const auto sent = fake_.takeRequests();
      std::vector<json> entries;
      for (const auto& q : sent)
        if (q.path == report) entries = json::parse(q.body)["results"].get<std::vector<json>>();
      if (!r) {
        // Nothing of an unreadable batch goes anywhere.
        ASSERT_TRUE(r.error().message.starts_with("pull: ")) << r.error().message.substr(0, 300);
        ASSERT_EQ(adapter.handed.calls, 0) << s.substr(0, 300);
        ASSERT_EQ(sent.size(), 1u) << s.substr(0, 300);
        ++unreadable;
        continue;
      }
      ++read;
      // Every item read is reported once; none reaches the writer twice.
      ASSERT_LE(adapter.handed.calls, static_cast<int>(entries.size())) << s.substr(0, 300);
      // (Items whose key the edits took away are told apart by nothing but the count.)
      for (const auto& [key, times] : adapter.handed.times) {
        if (!key.empty()) {
          ASSERT_LE(times, std::max(1, occurrences(s, key))) << key << " in " << s.substr(0, 300);
        }
      }
      for (const auto& e : entries) itemErrors += e["status"] == "error" || e["status"] == "erro_erp";
      if (report.ends_with("sales-status")) {
        int acked = 0;
        for (const auto& q : sent)
          if (q.path.ends_with("push-ack")) acked = static_cast<int>(json::parse(q.body)["order_ids"].size());
        ASSERT_EQ(acked, static_cast<int>(entries.size())) << s.substr(0, 300);
      }
    }
    // The edits reached every outcome often enough to mean something.
    EXPECT_GT(read, rounds / 10);
    EXPECT_GT(unreadable, rounds / 10);
    EXPECT_GT(itemErrors, rounds / 30);
  }

  std::ostringstream out_, err_;
  Logger logger_{"", 500, Logger::Options{Logger::kRotateBytes, &out_, &err_}};
  CentralFake fake_;
};

TEST_F(DecoderMutation, Orders) {
  fake_.always("POST", "/api/workers/7/push-ack", FakeReply::json(200, {{"status", "ok"}}));
  fake_.always("POST", "/api/workers/7/sales-status", FakeReply::json(200, {{"status", "ok"}}));
  RecordingOrders adapter;
  Puller p(livanto::testing::fakeWorkerConfig(fake_, logger_), adapter, "int-1");
  const json reply = {{"status", "ok"},
                      {"data",
                       {{"batch_id", "b-1"},
                        {"account_timezone", "America/Manaus"},
                        {"count", 3},
                        {"orders", {order(101), order(102), order(103)}}}}};
  run(reply, "/api/workers/7/pending-sales", "/api/workers/7/sales-status", adapter, [&] { return p.cycle(); }, 700,
      20260301);
}

TEST_F(DecoderMutation, Customers) {
  fake_.always("POST", "/api/workers/7/customer-status", FakeReply::json(200, {{"status", "ok"}}));
  RecordingCustomers adapter;
  CustomerPusher p(livanto::testing::fakeWorkerConfig(fake_, logger_), adapter, "int-1");
  const json reply = {{"status", "ok"},
                      {"data", {{"batch_id", "b-1"}, {"count", 3}, {"customers", {customer(1), customer(2), customer(3)}}}}};
  run(reply, "/api/workers/7/pending-customers", "/api/workers/7/customer-status", adapter, [&] { return p.cycle(); },
      700, 20260302);
}

TEST_F(DecoderMutation, Channels) {
  fake_.always("POST", "/api/workers/7/channels-result", FakeReply::json(200, {{"status", "ok"}}));
  RecordingChannels adapter;
  ChannelPusher p(livanto::testing::fakeWorkerConfig(fake_, logger_), adapter);
  const json reply = {{"status", "ok"}, {"data", {{"account_id", 9}, {"channels", {channel(1), channel(2), channel(3)}}}}};
  run(reply, "/api/workers/7/pending-channels", "/api/workers/7/channels-result", adapter, [&] { return p.cycle(); },
      700, 20260303);
}

}  // namespace
}  // namespace livanto
