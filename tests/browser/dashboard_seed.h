#pragma once
// A shop's agent with something on every page, for the cases that look at the
// pages as a whole (widths, keyboard, the local token): two integrations with
// their workers, the newer one's last run aborted; a few inbound results of every
// kind with the lengths of real names and messages; and queue rows of the longest
// entity labels, one with an error after two tries.
#include <sstream>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/logger.h"
#include "capture/cdc_engine.h"
#include "support/browser_agent.h"
#include "upload/sync_logger.h"

namespace livanto::testing {

struct SeededShop {
  std::string centreID;  // "Loja Centro", worker 51, a successful run
  std::string norteID;   // "Loja Norte — Distribuidora", worker 52, its newest run aborted
};

// `erp` names the database both integrations read (nothing reads it unless a case
// installs triggers or activates one); `centralURL` is the central service's.
inline SeededShop seedShop(BrowserAgent& agent, SeedSpec erp, const std::string& centralURL) {
  SeededShop out;
  erp.centralURL = centralURL;
  erp.name = "loja_centro";
  erp.description = "Loja Centro";
  erp.connectionName = "erp_centro";
  erp.workerID = 51;
  out.centreID = agent.seedIntegration(erp);
  erp.name = "loja_norte";
  erp.description = "Loja Norte — Distribuidora";
  erp.connectionName = "erp_norte";
  erp.workerID = 52;
  out.norteID = agent.seedIntegration(erp);

  std::ostringstream sink;
  Logger log("", 0, Logger::Options{.out = &sink, .err = &sink});
  SyncLogger runs(agent.store(), log);
  if (auto r = runs.SetupLogTable(); !r) throw std::runtime_error(r.error().message);
  auto run = [&](const std::string& id, const std::string& sync, const char* end) {
    (void)runs.LogInfo(id, "Run started", sync, sync);
    runs.LogSyncStart(id, "products", "initial_load", sync, 0);
    runs.LogSyncBatch(id, "products", sync, 1, 1);
    runs.LogSyncComplete(id, "products", sync, 1, true);
    (void)runs.LogInfo(id, end, "", sync);
  };
  run(out.centreID, "run-centro", "Run completed (success)");
  run(out.norteID, "run-norte-ok", "Run completed (success)");
  run(out.norteID, "run-norte-abortado", "Run abortado (1 records, 0 errors)");
  // Apart in time, so that the aborted run is the newest.
  agent.store().lease().db().exec(
      "UPDATE sync_logs_detail SET created_at = datetime('now', '-2 hours') WHERE sync_id IN ('run-centro', 'run-norte-ok')");

  CDCEngine cdc(agent.store(), log);
  if (auto r = cdc.SetupCDCTables(); !r) throw std::runtime_error(r.error().message);
  auto tx = agent.store().begin();
  if (!tx) throw std::runtime_error(tx.error().message);
  tx->db().exec(
      "INSERT INTO entity_sync_log (integration_id, entity_type, entity_id, external_id, display_name, secondary_label, "
      "amount, status, nf_numero, nf_chave, error_code, error_message, synced_at) VALUES "
      "('" + out.centreID + "', 'sale', '8001', 'EXTERNO-8001-0123456789', 'PED-8001', 'Cliente: Mercado São Jorge Ltda', "
      "  12345.67, 'faturado', '98765', '35260112345678000190550010000987651000123456', '', '', '2026-02-01 09:30:00'),"
      "('" + out.centreID + "', 'sale', '8002', 'EXTERNO-8002', 'PED-8002', 'Cliente: Distribuidora de Alimentos Boa Vista', "
      "  980.5, 'erro_erp', '', '', 'PRODUTO_INEXISTENTE', "
      "  'produto 4471 não encontrado no Norvix: o item do pedido não foi gravado e o estoque não foi reservado', "
      "  '2026-02-01 09:31:00'),"
      "('" + out.centreID + "', 'sale', '8003', '', 'PED-8003', 'Cliente: Padaria Pão Quente', 45.9, 'pendente', '', '', "
      "  '', '', '2026-02-01 09:32:00'),"
      "('" + out.centreID + "', 'sale', '8004', '', 'PED-8004', '', NULL, 'enviado', '', '', '', '', '2026-02-01 09:33:00'),"
      "('" + out.norteID + "', 'customer', '8005', 'CLI-0042', 'Supermercado Irmãos Albuquerque', '12.345.678/0001-90', "
      "  NULL, 'success', '', '', '', '', '2026-02-01 09:34:00'),"
      "('" + out.norteID + "', 'customer', '8006', '', 'Comercial Três Corações', '98.765.432/0001-10', NULL, 'error', '', "
      "  '', 'DOC_INVALIDO', 'documento inválido: dígito verificador não confere', '2026-02-01 09:35:00')");
  tx->db().exec(
      "INSERT INTO sync_queue (entity_type, external_id, change_type, data, checksum, integration_id, status, error_msg, "
      "retry_count) VALUES "
      "('company_configs', 'EMPRESA-1', 'UPDATE', '{\"id\":1}', 'ck1', '" + out.centreID + "', 'completed', NULL, 0),"
      "('price_table_payment_plans', 'TAB-7-PLANO-3', 'INSERT', '{\"id\":2}', 'ck2', '" + out.centreID + "', 'pending', NULL, 0),"
      "('payment_plan_titles', 'PLANO-3-TITULO-9', 'DELETE', '{\"id\":3}', 'ck3', '" + out.centreID + "', 'completed', NULL, 0),"
      "('product_company_stocks', 'PRODUTO-4471-EMPRESA-1', 'UPDATE', '{\"id\":4}', 'ck4', '" + out.norteID + "', 'error', "
      "  'central API returned client error: 422 — produto sem grupo cadastrado', 2),"
      "('customers', 'CLI-0042', 'INSERT', '{\"id\":5}', 'ck5', '" + out.norteID + "', 'pending', NULL, 0)");
  if (auto r = tx->commit(); !r) throw std::runtime_error(r.error().message);
  return out;
}

}  // namespace livanto::testing
