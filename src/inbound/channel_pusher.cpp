/*
 * Answers each pending sales channel with the id of an ERP person. A cycle pulls the list, decodes
 * and handles its elements one at a time, and posts one result per element in the order received,
 * so a bad element costs only its own entry. The adapter searches by key, then by signature name,
 * and inserts only when both searches come back empty. A failed pull or report fails the whole
 * cycle, while an adapter failure becomes an error entry in the report.
 */
#include "inbound/channel_pusher.h"

#include "inbound/json_fields.h"
#include "inbound/order_model.h"
#include "inbound/text_case.h"
#include "inbound/undecoded_items.h"
#include "base/json_text.h"

namespace livanto::inbound {
namespace {

using nlohmann::json;
constexpr std::string_view kEnvelope = "pendingChannelsResponse";

// Salvages what the report needs from an element decodeChannel refused. A field of the wrong type
// stays empty: {"external_id":"a1","name":5} gives the key "a1" and no name.
Channel partialChannel(const json& raw) {
  Channel ch;
  if (!raw.is_object()) return ch;
  if (auto it = raw.find("external_id"); it != raw.end() && it->is_string()) ch.ExternalID = it->get<std::string>();
  if (auto it = raw.find("name"); it != raw.end() && it->is_string()) ch.Name = it->get<std::string>();
  return ch;
}

// Folds no row, an empty value and an id of 0 or less into "none", but keeps a failed statement as
// an error. The caller inserts on "none", so the two must stay apart or a failed lookup would lead
// to a second person.
Result<std::optional<std::int64_t>> positiveID(Result<std::optional<erp::Row>> r) {
  if (!r) return fail(r.error());
  if (!*r) return std::optional<std::int64_t>{};
  auto v = (*r)->i64(0);
  if (!v) return fail(v.error());
  if (!*v || **v <= 0) return std::optional<std::int64_t>{};
  return *v;
}

}  // namespace

Result<Channel> decodeChannel(const json& v) {
  const std::string path = "Channel";
  if (auto ok = checkItem(v, path); !ok) return fail(ok.error());
  Channel ch;
  Fields f(v, path);
  f.text("external_id", ch.ExternalID);
  f.text("owner_kind", ch.OwnerKind);
  f.text("name", ch.Name);
  if (auto ok = f.result(); !ok) return fail(ok.error());
  return ch;
}

std::string channelStatusBody(const std::vector<channelStatusResult>& results) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    nlohmann::ordered_json e;
    e["external_id"] = r.ExternalID;
    if (r.PersonID != 0) e["person_id"] = r.PersonID;
    if (!r.Name.empty()) e["name"] = r.Name;
    putOutcome(e, r.Status, r.ErrorCode, r.ErrorMessage);
    arr.push_back(std::move(e));
  }
  return resultsBody(std::move(arr));
}

std::string channelSignatureName(std::string_view name) {
  std::string s = upperTrim(name);
  // Channels without a name share this one signature, so a second nameless channel with another
  // key is answered with the person written for the first.
  return s.empty() ? std::string("CANAL INTEGRACAO") : s;
}

// ---- the ERP writer ------------------------------------------------------------

Result<std::optional<std::int64_t>> NorvixChannelAdapter::lookupByCodigoGeral(const std::string& key) {
  return positiveID(db_->queryRow("SELECT id FROM pessoa WHERE codigo_geral = ? LIMIT 1", {key}));
}

Result<std::optional<std::int64_t>> NorvixChannelAdapter::lookupByChannelSignature(const std::string& upperName) {
  // These three conditions match the constants EnsureChannelEmployee inserts, so they have to
  // change together or a written person is no longer found by name. Ordering by id keeps the
  // choice stable when several persons match.
  return positiveID(db_->queryRow(
      "SELECT id FROM pessoa WHERE funcionario = 1 AND registro_bloqueado = 1 AND origem = 'VendaExterna' AND "
      "UPPER(TRIM(razao_social)) = ? ORDER BY id ASC LIMIT 1",
      {upperName}));
}

Result<ChannelResult> NorvixChannelAdapter::EnsureChannelEmployee(const Channel& ch) {
  // Reports the name as the channel sent it, not the fitted upper-case form stored in the ERP.
  auto success = [&](std::int64_t id) { return ChannelResult{ch.ExternalID, id, ch.Name, "success", "", ""}; };
  if (ch.ExternalID.empty()) {
    ChannelResult r;
    r.Status = "error";
    r.ErrorCode = "MISSING_EXTERNAL_ID";
    r.ErrorMsg = "canal sem external_id (UUID) — não pode ser inserido no ERP";
    return r;
  }
  auto byKey = lookupByCodigoGeral(ch.ExternalID);
  if (!byKey) return fail(wrap("lookup pessoa por codigo_geral", byKey.error()));
  // A match by key wins without comparing names, so a renamed channel keeps its person, whose row
  // is not updated.
  if (*byKey) return success(**byKey);

  // The name as the person's columns hold it, so a person written for it is the
  // one the next lookup of the same name finds. Fitted before and after the
  // shaping: the upper case of a letter the column holds may be one it does not.
  auto loaded = charsets_.load(*db_, {"pessoa"});
  // Stops here because a fitter without the charsets finds no limits and would let through
  // characters the columns cannot hold.
  if (!loaded) return fail(loaded.error());
  TextFitter fitter(charsets_);
  std::string name = ch.Name;
  fitter.fit("pessoa", "razao_social", name);
  name = channelSignatureName(name);
  fitter.fit("pessoa", "razao_social", name);
  // Fitted separately, as this column may have a different character set. The signature lookup
  // reads razao_social only, so a difference here does not affect it.
  std::string fantasia = name;
  fitter.fit("pessoa", "nome_fantasia", fantasia);
  auto bySignature = lookupByChannelSignature(name);
  if (!bySignature) return fail(wrap("lookup pessoa por assinatura de canal", bySignature.error()));
  // The person found by name is not given the channel's key, so later offers of this channel miss
  // on the key and arrive here again.
  if (*bySignature) return success(**bySignature);

  // One clock reading feeds both columns, so the date and the time cannot fall on different sides
  // of midnight.
  const SysTime now = now_();
  auto ins = db_->exec(
      "INSERT INTO pessoa (codigo_geral, funcionario, razao_social, nome_fantasia, registro_bloqueado, origem, "
      "criado_em, criado_em_hora) VALUES (?, 1, ?, ?, 1, 'VendaExterna', ?, ?)",
      {ch.ExternalID, name, fantasia, formatLocalDate(now), formatLocalClock(now)});
  if (!ins) {
    // Another writer gave the key a person between the lookup and the insert.
    if (ins.error().is(erp::kErrDuplicateKey)) {
      // If the key still finds nobody, or this lookup fails too, the insert's own error is the one
      // returned.
      auto again = lookupByCodigoGeral(ch.ExternalID);
      if (again && *again) return success(**again);
    }
    return fail(wrap("insert pessoa funcionario de canal", ins.error()));
  }
  ChannelResult written = success(ins->lastInsertId);
  written.TextAdjusted = fitter.warning();
  return written;
}

// ---- the pusher ------------------------------------------------------------------

ChannelPusher::ChannelPusher(WorkerConfig cfg, ChannelAdapter& adapter)
    : frame_(std::move(cfg),
             WorkerStyle{.tag = "[CHANNELPUSHER]", .interval = std::chrono::seconds(30), .batchLimit = 0,
                         .logExchanges = false, .errorBodyBytes = std::string::npos, .exceptionsAsLaterCycles = false}),
      log_(frame_.log()),
      adapter_(adapter) {}

Result<> ChannelPusher::Run(std::stop_token st) {
  return frame_.run(st, adapter_.Name(), [this] { return cycle(); });
}

Result<std::vector<json>> ChannelPusher::pullPending() {
  auto body = frame_.fetch("pending-channels", "pending-channels");
  if (!body) return fail(body.error());
  // The lambda gives every way of failing to read the body one exit, so each passes through
  // unreadable() together with that body. A failed fetch has no body and returns before it. The
  // items are moved out only once the envelope and the array have been checked.
  auto channels = [&]() -> Result<std::vector<json>> {
    auto reply = readPendingReply(*body, "channels");
    if (!reply) return fail(reply.error());
    auto data = decodeEnvelopeData(reply->envelope, kEnvelope);
    if (!data) return fail(data.error());
    if (auto ok = checkItemsArray(*data, "channels", kEnvelope); !ok) return fail(ok.error());
    return std::move(reply->items);
  }();
  if (!channels) return fail(frame_.unreadable(*body, channels.error()));
  return channels;
}

Result<> ChannelPusher::reportStatus(const std::vector<channelStatusResult>& results) {
  return frame_.post("channels-result", "channels-result", channelStatusBody(results));
}

Result<> ChannelPusher::cycle() {
  auto channels = pullPending();
  if (!channels) return fail(wrap("pull", channels.error()));
  // With nothing pending, no report is posted.
  if (channels->empty()) return {};
  log_.logf("info", "{} canal(is) pendente(s)", channels->size());

  std::vector<channelStatusResult> results;
  UndecodedItems undecoded("canais", "canal");
  for (const json& raw : *channels) {
    Channel ch;
    ChannelResult outcome;
    auto decoded = decodeChannel(raw);
    // The adapter is not called for an element that did not decode; r then carries the decoding
    // error, so both kinds of failure share the error branch below.
    Result<ChannelResult> r = decoded ? adapter_.EnsureChannelEmployee(*decoded) : fail(decoded.error());
    ch = decoded ? *decoded : partialChannel(raw);
    if (!decoded) {
      // Collected here and logged after the loop, while an adapter failure is logged at once.
      undecoded.add(ch.ExternalID, decoded.error());
    } else if (!r) {
      log_.logf("error", "erp err canal={}: {}", ch.ExternalID, r.error().message);
    }
    if (!r) {
      outcome.Status = "error";
      outcome.ErrorCode = std::string(kAdapterError);
      outcome.ErrorMsg = r.error().message;
    } else {
      // Not always a success: a channel without a key arrives here with status "error" and keeps
      // its own MISSING_EXTERNAL_ID code instead of the general adapter one.
      outcome = std::move(*r);
      if (!outcome.TextAdjusted.empty())
        log_.logf("warn", "texto ajustado ao ERP canal={}: {}", ch.ExternalID, outcome.TextAdjusted);
    }
    results.push_back({ch.ExternalID, outcome.PersonID, ch.Name, outcome.Status, outcome.ErrorCode, outcome.ErrorMsg});
  }
  undecoded.log(log_, channels->size());
  // Persons inserted in this cycle stay in the ERP when the report fails; nothing is rolled back.
  if (auto ok = reportStatus(results); !ok) return fail(wrap("channels-result", ok.error()));
  log_.logf("info", "ciclo concluído — {} canal(is) processado(s)", results.size());
  return {};
}

}  // namespace livanto::inbound
