/*
 * Writes orders through the adapter into a seeded MySQL ERP and reads the rows back to check every
 * outcome an order can have. An order is built as JSON, changed by the test, decoded and inserted,
 * after which the header, lines, instalments and reserved stock are compared as joined text. A
 * refusal on business grounds comes back as a successful result with an error code, while a
 * technical failure comes back as a failed result, and the tests keep the two apart. Both must
 * leave the ERP as it was, which is checked by comparing a footprint of its tables. Waits, clock
 * and zone lookup are replaced through the options, so retries and pauses take no real time.
 */
#include "inbound/norvix_erp_adapter.h"

#include <gtest/gtest.h>

#include "inbound/norvix_order_rows.h"
#include "support/inbound_erp.h"

namespace livanto::inbound {
namespace {

using nlohmann::json;
using testsupport::InboundErpTest;
using namespace std::chrono_literals;

// A function that returns a value cannot use a fatal assertion, so a decoding error is recorded as
// a test failure and an empty order is handed on.
Order decode(const json& j) {
  auto o = decodeOrder(j);
  EXPECT_TRUE(o) << o.error().message;
  return o ? *o : Order{};
}

NorvixErpAdapter::Options noWaits() {
  NorvixErpAdapter::Options opts;
  // The wait reports success at once, so the adapter goes through its ping schedule without
  // sleeping.
  opts.wait = [](std::chrono::milliseconds) -> Result<> { return {}; };
  return opts;
}

class NorvixErpAdapterTest : public InboundErpTest {
 protected:
  // Every call builds a new adapter, so nothing it remembers in memory, such as its last good
  // contact with the ERP, carries over from one insert to the next.
  Result<ErpOrderResult> insert(const json& j, NorvixErpAdapter::Options opts = noWaits()) {
    NorvixErpAdapter a(db(), std::move(opts));
    return a.InsertOrder(decode(j));
  }
  // CONCAT_WS leaves out NULL values together with their separator. A column that may be NULL has
  // to be wrapped in COALESCE by the caller, or the later fields would move one place to the left.
  std::string row(const std::string& cols, const std::string& table, const std::string& where) {
    return one(fmt::format("SELECT CONCAT_WS('|', {}) FROM {} WHERE {}", cols, table, where));
  }
  // Everything an order may leave behind, to prove a refusal or failure left nothing.
  std::string footprint() {
    return one(
        "SELECT CONCAT_WS('|', (SELECT COUNT(*) FROM orcamento), (SELECT COUNT(*) FROM orcamento_item),"
        " (SELECT COUNT(*) FROM orcamento_pag), (SELECT GROUP_CONCAT(COALESCE(estoque_reservado, 'N') ORDER BY id)"
        " FROM produto))");
  }
  // The seed holds one order with one line and one instalment, and three products with 0, 1 and no
  // reserved quantity. The N keeps the NULL visible, since GROUP_CONCAT would drop it.
  const std::string kSeedFootprint = "1|1|1|0.0000,1.0000,N";
};

TEST_F(NorvixErpAdapterTest, WritesHeaderLinesInstalmentsAndReservesStock) {
  NorvixErpAdapter a(db(), noWaits());
  auto r = a.InsertOrder(decode(testsupport::validOrderJSON()));
  ASSERT_TRUE(r) << r.error().message;
  // The ping, the transaction's begin and commit, the check for the order, one
  // statement for the header's keys, the city and the stock company, one each for
  // the products and the titles, and four writes. The lookups of the header one
  // by one would be 18. The writer's first order also reads the character sets
  // of its tables' columns, once.
  EXPECT_EQ(a.statementCount(), 12u);
  EXPECT_EQ(r->Status, "processando");
  EXPECT_TRUE(r->ErrorCode.empty());
  // The seeded order has id 1, so a newly written one must be higher.
  ASSERT_GT(r->ErpOrderID, 1);
  const std::string id = std::to_string(r->ErpOrderID);

  // The invoicing date and time equal the issue date and time because this order gives no separate
  // invoicing time.
  EXPECT_EQ(row("codigo_geral, empresa_id, cliente_id, vendedor_id, faturador_id, data_emissao, hora_emissao,"
                " data_faturamento, hora_faturamento, situacao, origem, tipo_movimentacao_id",
                "orcamento", "id = " + id),
            "sync-101|1|1|3|3|2024-04-30|22:30:00|2024-04-30|22:30:00|Confirmado|VendaExterna|1");
  // The header amounts are not summed from the lines, whose gross values are 10.00 and 15.00
  // against 20.00 for the products here. The net value is 30.40 less the discount of 1.00, and
  // that discount is 5 percent of 20.00.
  EXPECT_EQ(row("valor_bruto, valor_liquido, valor_pago, valor_informado, valor_produtos, desconto_itens,"
                " valor_acrescimo, valor_desconto, percentual_desconto, valor_icms_st, valor_taxa_entrega",
                "orcamento", "id = " + id),
            "30.40|29.40|0.00|30.40|20.00|0.50|0.25|1.00|5.0000|0.75|5.00");
  EXPECT_EQ(row("plano_pagamento_id, plano_pagamento, observacoes, cliente_nome, cliente_fantasia, cliente_cnpj_cpf,"
                " tabela_preco_id, tipo_recebimento",
                "orcamento", "id = " + id),
            "2|VENDA EXTERNA|entregar cedo|MARIA DA SILVA|MARIA DA SILVA|123.456.789-09|1|APrazo");
  // House number and complement must be stored as NULL rather than as empty text, which is why
  // they are read through COALESCE.
  EXPECT_EQ(row("COALESCE(entrega_logradouro,'N'), COALESCE(entrega_numero,'N'), COALESCE(entrega_complemento,'N'),"
                " entrega_bairro, entrega_uf, entrega_cidade_id, entrega_telefone_cliente",
                "orcamento", "id = " + id),
            "Rua das Flores|N|N|Centro|AM|1|92999990000");

  // Four units at 2.50 make 10.00 gross, and the discount of 0.50 leaves 9.50 net. The line's own
  // codigo_geral is checked only by its length of 36, as its value differs from line to line.
  EXPECT_EQ(row("sequencia, produto_id, descricao, quantidade, quantidade_reservada, valor_unitario, preco_venda,"
                " preco_custo, preco_compra, tipo_preco, valor_desconto, desconto_venda, valor_bruto, valor_liquido,"
                " unidade_id, funcionario_id, data, hora, empresa_estoque_origem_id, COALESCE(observacao, 'N'),"
                " percentual_comissao, LENGTH(codigo_geral)",
                "orcamento_item", "orcamento_id = " + id + " AND sequencia = 1"),
            "1|1|AGUA MINERAL|4.0000|4.0000|2.5000|2.5000|0.8000|0.8000|V|0.5000|0.5000|10.0000|9.5000|1|3|2024-04-30|"
            "22:30:00|1|N|2.0000|36");
  // The gross value of 15.00 for 1.5 units follows from a price of 10.00, not from the preco_venda
  // of 10.50, which would give 15.75. This line also takes its stock from company 2, whereas the
  // first takes it from company 1.
  EXPECT_EQ(row("sequencia, produto_id, preco_venda, tipo_preco, valor_bruto, valor_liquido, unidade_id,"
                " empresa_estoque_origem_id",
                "orcamento_item", "orcamento_id = " + id + " AND sequencia = 2"),
            "2|2|10.5000|A|15.0000|14.8500|2|2");
  // Reservations are added to what was already reserved: 0 + 4 gives 4, and 1 + 1.5 gives 2.5.
  EXPECT_EQ(one("SELECT GROUP_CONCAT(estoque_reservado ORDER BY id) FROM produto WHERE id IN (1, 2)"),
            "4.0000,2.5000");

  // The two instalments of 15.20 add up to the header's valor_informado of 30.40.
  EXPECT_EQ(one("SELECT GROUP_CONCAT(CONCAT_WS('|', sequencia, vencimento, valor_pago, valor_informado, titulo_id,"
                " funcionario_id, LENGTH(codigo_geral)) ORDER BY sequencia SEPARATOR ';') FROM orcamento_pag"
                " WHERE orcamento_id = " + id),
            "1|2024-06-10|15.20|15.20|1|3|36;2|2024-07-10|15.20|15.20|2|3|36");
  EXPECT_NE(one("SELECT codigo_geral FROM orcamento_item WHERE orcamento_id = " + id + " AND sequencia = 1"),
            one("SELECT codigo_geral FROM orcamento_item WHERE orcamento_id = " + id + " AND sequencia = 2"));
}

// The second insert uses a new adapter, so the order can only be recognised by what is in the ERP.
// The caller gets the same status and the same id as the first time, which makes it harmless to
// send an order again after a lost answer.
TEST_F(NorvixErpAdapterTest, AnOrderIsWrittenAtMostOnce) {
  auto first = insert(testsupport::validOrderJSON());
  ASSERT_TRUE(first) << first.error().message;
  const std::string after = footprint();
  auto again = insert(testsupport::validOrderJSON());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Status, "processando");
  EXPECT_EQ(again->ErpOrderID, first->ErpOrderID);
  EXPECT_EQ(footprint(), after);

  // An order without a sync code is refused, since that code is stored with the order and is what
  // a repeat is recognised by. The refusal is a normal result with ADAPTER_ERROR, not a failed
  // call.
  json noSync = testsupport::validOrderJSON(102, "");
  auto r = insert(noSync);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "erro_erp");
  EXPECT_EQ(r->ErrorCode, "ADAPTER_ERROR");
  EXPECT_EQ(r->ErrorMsg, "order PED-1: sync_id vazio");
  EXPECT_EQ(footprint(), after);
}

TEST_F(NorvixErpAdapterTest, RefusalsGiveTheFirstFailedCheckAndWriteNothing) {
  // Each case changes the JSON of a valid order, the ERP's data, or both, and names the exact code
  // and message expected.
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string setup;  // SQL run before the order
    std::string code;
    std::string message;
  };
  // The first case breaks two rules at once, so its expected code fixes which check comes first.
  // The setting cases show that only a non-zero whole number naming an existing movement type is
  // accepted, and that an erp_id of 0 in the order counts as not given.
  const std::vector<Case> cases = {
      {"no client code, no items", [](json& o) { o["client"]["external_id"] = ""; o["items"] = json::array(); }, "",
       "CLIENT_NOT_LINKED", "order PED-1: client sem external_id (sincronize clientes)"},
      {"seller without person", [](json& o) { o["seller"]["person_id"] = 0; }, "", "VENDOR_NOT_LINKED",
       "order PED-1: seller user_id=8 sem vínculo external_employees (configurar users.external_employee_id)"},
      {"seller person null", [](json& o) { o["seller"]["person_id"] = nullptr; }, "", "VENDOR_NOT_LINKED",
       "order PED-1: seller user_id=8 sem vínculo external_employees (configurar users.external_employee_id)"},
      {"no items", [](json& o) { o["items"] = json::array(); }, "", "EMPTY_ORDER", "order PED-1 sem itens"},
      {"unknown client", [](json& o) { o["client"]["external_id"] = "C-NADA"; }, "", "CLIENT_NOT_FOUND",
       "order PED-1: pessoa codigo_geral=C-NADA não existe no NorvixERP"},
      {"unknown company", [](json& o) { o["company_external_id"] = "99"; }, "", "COMPANY_NOT_FOUND",
       "order PED-1: empresa não resolvida (external_id=\"99\")"},
      {"every company inactive", [](json&) {}, "UPDATE empresa SET inativo = '1'", "COMPANY_NOT_FOUND",
       "order PED-1: empresa não resolvida (external_id=\"\")"},
      {"setting not a number", [](json&) {},
       "UPDATE configuracao SET valor = 'abc' WHERE empresa_id = 1 AND chave = 'tipo_movimentacao_venda_id'",
       "MOVEMENT_TYPE_NOT_CONFIGURED",
       "order PED-1: empresa 1 sem configuracao 'tipo_movimentacao_venda_id' (cadastrar a chave na tabela "
       "configuracao do NorvixERP)"},
      {"setting zero", [](json& o) { o["movement_type"]["erp_id"] = 0; },
       "UPDATE configuracao SET valor = '0' WHERE empresa_id = 1 AND chave = 'tipo_movimentacao_venda_id'",
       "MOVEMENT_TYPE_NOT_CONFIGURED",
       "order PED-1: empresa 1 sem configuracao 'tipo_movimentacao_venda_id' (cadastrar a chave na tabela "
       "configuracao do NorvixERP)"},
      // The server reads '1abc' and '1.0' as the number 1, a movement type that
      // exists: the setting is still not a whole number.
      {"setting a number and more", [](json&) {},
       "UPDATE configuracao SET valor = '1abc' WHERE empresa_id = 1 AND chave = 'tipo_movimentacao_venda_id'",
       "MOVEMENT_TYPE_NOT_CONFIGURED",
       "order PED-1: empresa 1 sem configuracao 'tipo_movimentacao_venda_id' (cadastrar a chave na tabela "
       "configuracao do NorvixERP)"},
      {"setting with a fraction", [](json&) {},
       "UPDATE configuracao SET valor = '1.0' WHERE empresa_id = 1 AND chave = 'tipo_movimentacao_venda_id'",
       "MOVEMENT_TYPE_NOT_CONFIGURED",
       "order PED-1: empresa 1 sem configuracao 'tipo_movimentacao_venda_id' (cadastrar a chave na tabela "
       "configuracao do NorvixERP)"},
      {"setting names no movement type", [](json& o) { o.erase("movement_type"); },
       "UPDATE configuracao SET valor = '77' WHERE empresa_id = 1 AND chave = 'tipo_movimentacao_venda_id'",
       "MOVEMENT_TYPE_NOT_CONFIGURED",
       "order PED-1: empresa 1 sem configuracao 'tipo_movimentacao_venda_id' (cadastrar a chave na tabela "
       "configuracao do NorvixERP)"},
      {"no setting", [](json&) {}, "DELETE FROM configuracao WHERE empresa_id = 1", "MOVEMENT_TYPE_NOT_CONFIGURED",
       "order PED-1: empresa 1 sem configuracao 'tipo_movimentacao_venda_id' (cadastrar a chave na tabela "
       "configuracao do NorvixERP)"},
      {"unknown plan", [](json& o) { o["payment_plan_external_id"] = "PP-X"; }, "", "PAYMENT_PLAN_NOT_FOUND",
       "order PED-1: plano_pagamento codigo_geral=PP-X não existe"},
      {"unknown price table", [](json& o) { o["price_table_external_id"] = "TP-X"; }, "", "PRICE_TABLE_NOT_FOUND",
       "order PED-1: tabela_preco codigo_geral=TP-X não existe no NorvixERP"},
      {"item without code", [](json& o) { o["items"][1]["product_external_id"] = ""; }, "", "PRODUCT_NOT_LINKED",
       "order PED-1 item 2: produto sem external_id"},
      {"unknown product", [](json& o) { o["items"][1]["product_external_id"] = "P-X"; }, "", "PRODUCT_NOT_FOUND",
       "order PED-1 item 2: produto codigo_geral=P-X não existe"},
      {"unknown stock company", [](json& o) { o["items"][0]["source_company_external_id"] = "E-X"; }, "",
       "SOURCE_COMPANY_NOT_FOUND", "order PED-1 item 1: empresa de origem codigo_geral=E-X não existe"},
      {"item checked fully before the next",
       [](json& o) {
         // The first item fails at its last check and the second at its first one. Checking all
         // product codes before any stock company would report item 2 instead.
         o["items"][0]["source_company_external_id"] = "E-X";
         o["items"][1]["product_external_id"] = "";
       },
       "", "SOURCE_COMPANY_NOT_FOUND", "order PED-1 item 1: empresa de origem codigo_geral=E-X não existe"},
      {"title without code", [](json& o) { o["titles"][1]["payment_title_external_id"] = ""; }, "",
       "PAYMENT_TITLE_NOT_LINKED", "order PED-1 parcela 2: título sem external_id"},
      {"unknown title", [](json& o) { o["titles"][0]["payment_title_external_id"] = "T-X"; }, "",
       "PAYMENT_TITLE_NOT_FOUND", "order PED-1 parcela 1: titulo codigo_geral=T-X não existe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh ERP per case
    if (!c.setup.empty()) sql(c.setup);
    json o = testsupport::validOrderJSON();
    c.change(o);
    auto r = insert(o);
    // The call itself must succeed, because a refusal is an answer about the order and not a
    // breakdown.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Status, "erro_erp");
    EXPECT_EQ(r->ErrorCode, c.code);
    EXPECT_EQ(r->ErrorMsg, c.message);
    EXPECT_EQ(r->ErpOrderID, 0);
    EXPECT_EQ(footprint(), kSeedFootprint);
  }
}

TEST_F(NorvixErpAdapterTest, PreChecksNeverTouchTheDatabase) {
  // With no database at all, a check that tried to use one would give a failed result instead of
  // the refusal expected here.
  NorvixErpAdapter a(nullptr);
  json o = testsupport::validOrderJSON();
  o["client"]["external_id"] = "";
  o["items"] = json::array();
  auto r = a.InsertOrder(decode(o));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ErrorCode, "CLIENT_NOT_LINKED");
  EXPECT_EQ(a.statementCount(), 0u);

  // A negative seller person passes the pre-check and reaches the (absent) database.
  json neg = testsupport::validOrderJSON();
  neg["seller"]["person_id"] = -4;
  auto n = a.InsertOrder(decode(neg));
  // The missing connection is reported as a failed call, so the order is not marked as refused for
  // a reason that has nothing to do with it.
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "ping MySQL Norvix antes de InsertOrder: adapter sem conexão MySQL (db nil)");
}

TEST_F(NorvixErpAdapterTest, MovementTypeReceiptTypeAndCityFollowTheOrderAndTheERP) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string setup;
    std::string want;  // tipo_movimentacao_id|tipo_recebimento|entrega_cidade_id|plano_pagamento
  };
  // An erp_id in the order is used as it is, even 555, which the ERP need not know, while a
  // setting is trimmed and looked up. Changing title 2 alone turns the receipt type to AVista, so
  // one title of type APrazo is enough to give APrazo. The plan text is the trimmed payment method
  // if there is one, then the text of the movement type, then empty.
  const std::vector<Case> cases = {
      {"order's erp_id used without lookup", [](json& o) { o["movement_type"]["erp_id"] = 555; }, "",
       "555|APrazo|1|VENDA EXTERNA"},
      {"setting with blanks", [](json&) {},
       "INSERT INTO tipo_movimentacao (id, descricao) VALUES (12, 'V2');"
       " UPDATE configuracao SET valor = ' 12 ' WHERE empresa_id = 1 AND chave = 'tipo_movimentacao_venda_id'",
       "12|APrazo|1|VENDA EXTERNA"},
      {"setting padded with tabs and line ends", [](json&) {},
       "INSERT INTO tipo_movimentacao (id, descricao) VALUES (12, 'V2');"
       " UPDATE configuracao SET valor = '\t12\r\n' WHERE empresa_id = 1 AND chave = 'tipo_movimentacao_venda_id'",
       "12|APrazo|1|VENDA EXTERNA"},
      {"setting of the order's company", [](json& o) { o["company_external_id"] = "2"; },
       "INSERT INTO tipo_movimentacao (id, descricao) VALUES (13, 'V3');"
       " UPDATE configuracao SET valor = '13' WHERE empresa_id = 2 AND chave = 'tipo_movimentacao_venda_id'",
       "13|APrazo|1|VENDA EXTERNA"},
      {"receipt type compared exactly", [](json&) {}, "UPDATE titulo SET tipo_recebimento = 'aprazo' WHERE id = 2",
       "1|AVista|1|VENDA EXTERNA"},
      {"no titles", [](json& o) { o["titles"] = json::array(); }, "", "1|AVista|1|VENDA EXTERNA"},
      {"city by code", [](json& o) { o["delivery"]["city_external_id"] = "2"; }, "", "1|APrazo|2|VENDA EXTERNA"},
      {"city by padded name when the code matches none",
       [](json& o) {
         // A code that matches no city falls back to the name, compared without outer blanks or
         // case. The setup clears the city's state, and it still matches, whereas a state that
         // differs from the order's gives no city.
         o["delivery"]["city_external_id"] = "C-NADA";
         o["delivery"]["city"] = "  manaus ";
       },
       "UPDATE cidade SET uf = NULL WHERE id = 1", "1|APrazo|1|VENDA EXTERNA"},
      {"city of another state", [](json& o) { o["delivery"]["state"] = "SP"; }, "", "1|APrazo|N|VENDA EXTERNA"},
      {"blank city name", [](json& o) { o["delivery"]["city"] = "   "; }, "", "1|APrazo|N|VENDA EXTERNA"},
      {"payment method trimmed", [](json& o) { o["payment_method"] = "  Pix "; }, "", "1|APrazo|1|Pix"},
      {"no payment text at all", [](json& o) { o["movement_type"] = nullptr; }, "", "1|APrazo|1|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.setup.empty()) sql(c.setup);
    json o = testsupport::validOrderJSON();
    c.change(o);
    auto r = insert(o);
    ASSERT_TRUE(r) << r.error().message;
    // The refusal text is printed on failure, since the status alone would not tell which check
    // stopped the order.
    ASSERT_EQ(r->Status, "processando") << r->ErrorMsg;
    EXPECT_EQ(row("tipo_movimentacao_id, tipo_recebimento, COALESCE(entrega_cidade_id, 'N'), plano_pagamento",
                  "orcamento", "id = " + std::to_string(r->ErpOrderID)),
              c.want);
  }
}

// Times are converted to the account's zone before they are split into date and time columns, so
// the calendar day can change as well.
TEST_F(NorvixErpAdapterTest, DatesAreWrittenInTheAccountZoneAlsoWithTheFallbackZone) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    bool fallback;
    std::string want;
  };
  // This lookup finds no zone, which forces the adapter onto its fixed offset. The result must be
  // the same as with the named zone.
  auto none = [](const std::string&) -> const date::time_zone* { return nullptr; };
  const std::vector<Case> cases = {
      {"Manaus by name", [](json& o) { o["account_timezone"] = "America/Manaus"; }, false,
       "2024-04-30|22:30:00|2024-04-30|22:30:00"},
      {"fixed zone without a zone database", [](json&) {}, true, "2024-04-30|22:30:00|2024-04-30|22:30:00"},
      {"issued_at wins, invoiced_at kept apart",
       [](json& o) {
         // A time without an offset is read as UTC, so 12:00:59 becomes 08:00 at four hours
         // behind, with the seconds dropped. The invoicing time of 15:45 at -03:00 is 18:45 UTC
         // and becomes 14:45.
         o["issued_at"] = "2024-05-02 12:00:59";
         o["invoiced_at"] = "2024-05-03T15:45:00-03:00";
       },
       false, "2024-05-02|08:00:00|2024-05-03|14:45:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    json o = testsupport::validOrderJSON();
    c.change(o);
    Order order = decode(o);
    // The zone is set on the decoded order directly, so the case does not depend on the decoder
    // reading this field.
    if (o.contains("account_timezone")) order.AccountTimezone = o["account_timezone"];
    auto opts = noWaits();
    if (c.fallback) opts.locateZone = none;
    NorvixErpAdapter a(db(), opts);
    auto r = a.InsertOrder(order);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(row("data_emissao, hora_emissao, data_faturamento, hora_faturamento", "orcamento",
                  "id = " + std::to_string(r->ErpOrderID)),
              c.want);
    // The first 19 characters are the issue date, the separator and the issue time. The lines
    // carry these and not the invoicing time, which differs in the last case.
    EXPECT_EQ(one("SELECT CONCAT(data, '|', hora) FROM orcamento_item WHERE orcamento_id = ? AND sequencia = 1",
                  {r->ErpOrderID}),
              c.want.substr(0, 19));
  }

  // No time at all: the current time.
  SetUp();
  json o = testsupport::validOrderJSON();
  o.erase("created_at");
  auto opts = noWaits();
  // Four hours before 03:59 UTC on 1 January is 23:59 on 31 December, so day, month and year all
  // have to change together.
  opts.now = [] { return FlexibleTime::parse("2024-01-01T03:59:00Z")->time(); };
  auto r = insert(o, opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(row("data_emissao, hora_emissao", "orcamento", "id = " + std::to_string(r->ErpOrderID)),
            "2023-12-31|23:59:00");
}

// Both lines are stored with the quantity as sent, but only a positive quantity may change the
// stock. Adding the -2 would have taken product 2 from 1 to -1.
TEST_F(NorvixErpAdapterTest, QuantityZeroReservesNothing) {
  json o = testsupport::validOrderJSON();
  o["items"][0]["quantity"] = 0;
  o["items"][1]["quantity"] = -2;
  auto r = insert(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(one("SELECT GROUP_CONCAT(quantidade ORDER BY sequencia) FROM orcamento_item WHERE orcamento_id = ?",
                {r->ErpOrderID}),
            "0.0000,-2.0000");
  EXPECT_EQ(one("SELECT GROUP_CONCAT(estoque_reservado ORDER BY id) FROM produto WHERE id IN (1, 2)"),
            "0.0000,1.0000");
}

TEST_F(NorvixErpAdapterTest, AFailedWriteRollsTheWholeOrderBack) {
  // The valid order has two lines, so the trigger refuses only the copy added below. By then the
  // header has been written, which is what makes the rollback visible.
  sql(R"(CREATE TRIGGER fail_third BEFORE INSERT ON orcamento_item FOR EACH ROW
         BEGIN IF NEW.sequencia = 3 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'linha recusada'; END IF; END)");
  json o = testsupport::validOrderJSON();
  o["items"].push_back(o["items"][0]);
  auto r = insert(o);
  ASSERT_FALSE(r);
  // The number in brackets is the line's sequence, counted from 1, so the message points to the
  // refused line.
  EXPECT_EQ(r.error().message.rfind("insert orcamento_item[3]: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("linha recusada"), std::string::npos);
  // The ERP answered and rejected the row, so the error must not carry the mark for an unreachable
  // ERP.
  EXPECT_FALSE(r.error().is(kErrErpUnreachable));
  EXPECT_EQ(footprint(), kSeedFootprint);
}

TEST_F(NorvixErpAdapterTest, AFailedLookupIsATechnicalFailureNotANotFound) {
  // With the table gone, no title can be found, but reporting PAYMENT_TITLE_NOT_FOUND would blame
  // the order for a fault of the database.
  sql("ALTER TABLE titulo RENAME TO titulo_fora");
  auto r = insert(testsupport::validOrderJSON());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("lookup titulo: ", 0), 0u) << r.error().message;
  EXPECT_EQ(footprint(), kSeedFootprint);

  SetUp();
  sql("ALTER TABLE configuracao DROP COLUMN valor");
  auto c = insert(testsupport::validOrderJSON());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message.rfind("lookup configuracao: ", 0), 0u) << c.error().message;

  // The city is looked up last: a refusal found before it still stands, and the
  // failure is named by the city's lookup.
  SetUp();
  sql("ALTER TABLE cidade RENAME TO cidade_fora");
  json unknownClient = testsupport::validOrderJSON();
  unknownClient["client"]["external_id"] = "C-NADA";
  // The city shares a statement with the other header keys, yet its missing table must not hide
  // that the client is unknown. The valid order after it meets no refusal and so does report the
  // failure.
  auto refusedFirst = insert(unknownClient);
  ASSERT_TRUE(refusedFirst) << refusedFirst.error().message;
  EXPECT_EQ(refusedFirst->ErrorCode, "CLIENT_NOT_FOUND");
  auto city = insert(testsupport::validOrderJSON());
  ASSERT_FALSE(city);
  EXPECT_EQ(city.error().message.rfind("lookup cidade: ", 0), 0u) << city.error().message;
  EXPECT_EQ(footprint(), kSeedFootprint);
}

TEST_F(NorvixErpAdapterTest, PingsBeforeTheFirstOrderAfterAPauseAndAfterAFailureOnly) {
  // The clock is a shared value that moves only when the test adds to it, so the length of each
  // pause is exact.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  int pings = 0;
  NorvixErpAdapter::Options opts = noWaits();
  opts.wait = [&](std::chrono::milliseconds) -> Result<> {
    // The adapter calls the wait before each ping, also before the first one, so counting waits
    // counts pings.
    ++pings;
    return {};
  };
  opts.clock = [t] { return *t; };
  NorvixErpAdapter a(db(), opts);
  int n = 0;
  auto next = [&] {
    ++n;
    // Every order gets its own sync code, as a repeated one would be answered as already written.
    return a.InsertOrder(decode(testsupport::validOrderJSON(200 + n, fmt::format("sync-{}", 200 + n))));
  };
  auto written = [&] {
    auto r = next();
    return r && r->Status == "processando";
  };
  ASSERT_TRUE(written());
  EXPECT_EQ(pings, 1);
  // Each good order starts the pause afresh.
  for (int i = 0; i < 3; ++i) {
    *t += 29s;
    ASSERT_TRUE(written());
  }
  // The three steps add up to 87 seconds since the ping, but the adapter has never been idle for
  // more than 29, so no new ping is due.
  EXPECT_EQ(pings, 1);
  *t += 30s;
  ASSERT_TRUE(written());
  // A pause of exactly 30 seconds already counts as long enough.
  EXPECT_EQ(pings, 2);

  // A failed order makes the next one ping, and the statements it had prepared
  // are prepared afresh once the table is back.
  sql("ALTER TABLE titulo RENAME TO titulo_fora");
  EXPECT_FALSE(next());
  // The failing order does not ping, because no time has passed since the last good one.
  EXPECT_EQ(pings, 2);
  sql("ALTER TABLE titulo_fora RENAME TO titulo");
  ASSERT_TRUE(written());
  // The clock has not moved since then, so this ping is due to the failure alone.
  EXPECT_EQ(pings, 3);
  // A refusal is a good answer of the ERP.
  json unknown = testsupport::validOrderJSON(300, "sync-300");
  unknown["client"]["external_id"] = "C-NADA";
  ASSERT_EQ(a.InsertOrder(decode(unknown))->ErrorCode, "CLIENT_NOT_FOUND");
  ASSERT_TRUE(written());
  // The refusal did not mark the connection as doubtful, so the next order is written without a
  // ping.
  EXPECT_EQ(pings, 3);
}

TEST_F(NorvixErpAdapterTest, ProductsAreFoundAsTheERPComparesCodesAndReserveTheSumOfTheirItems) {
  json o = testsupport::validOrderJSON();
  json again = o["items"][0];
  again["product_external_id"] = "p-agua ";  // the column's collation ignores case and trailing blanks
  again["quantity"] = 1;
  o["items"].push_back(again);
  // The order now has four lines that name two products twice each, once under a differently
  // written code.
  o["items"].push_back(o["items"][1]);
  auto r = insert(o);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->Status, "processando") << r->ErrorMsg;
  EXPECT_EQ(one("SELECT GROUP_CONCAT(produto_id ORDER BY sequencia) FROM orcamento_item WHERE orcamento_id = ?",
                {r->ErpOrderID}),
            "1,2,1,2");
  // Product 1 gets 4 + 1 on top of 0, and product 2 gets 1.5 + 1.5 on top of 1. Matching codes by
  // plain text comparison would miss the third line, and reserving once per product would lose a
  // quantity.
  EXPECT_EQ(one("SELECT GROUP_CONCAT(estoque_reservado ORDER BY id) FROM produto WHERE id IN (1, 2)"),
            "5.0000,4.0000");
}

TEST_F(NorvixErpAdapterTest, ARefusedInstalmentOrStockRowIsNamedAndNothingStays) {
  struct Case {
    std::string name;
    std::string trigger;
    std::string prefix;
  };
  // The expected prefixes name the instalment by its sequence, and the stock row by its position,
  // product id and quantity, so the refused row can be found from the message alone.
  const std::vector<Case> cases = {
      {"second instalment",
       "CREATE TRIGGER refuse BEFORE INSERT ON orcamento_pag FOR EACH ROW BEGIN IF NEW.sequencia = 2 THEN "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'linha recusada'; END IF; END",
       "insert orcamento_pag[2]: "},
      {"stock of the second product",
       "CREATE TRIGGER refuse BEFORE UPDATE ON produto FOR EACH ROW BEGIN IF NEW.id = 2 THEN "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'linha recusada'; END IF; END",
       "update produto.estoque_reservado[2] (produto_id=2, qtd=1.5): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ERP also removes the trigger of the case before, which would otherwise stop the
    // order earlier and clash with the new one of the same name.
    SetUp();
    sql(c.trigger);
    auto r = insert(testsupport::validOrderJSON());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find("linha recusada"), std::string::npos);
    EXPECT_EQ(footprint(), kSeedFootprint);
  }
}

TEST(NorvixErpAdapterPing, RetriesWithItsWaitsThenReportsTheERPUnreachable) {
  erp::ConnectParams p;
  p.host = "127.0.0.1";
  p.port = 1;  // nothing listens there
  p.user = "x";
  p.connectTimeout = std::chrono::seconds(1);
  // Opening succeeds although nothing listens on the port, so the connection is first tried by the
  // ping and the failure shows up there.
  auto db = erp::DB::Open(p);
  ASSERT_TRUE(db) << db.error().message;
  std::vector<long> waits;
  NorvixErpAdapter::Options opts;
  opts.wait = [&](std::chrono::milliseconds d) -> Result<> {
    waits.push_back(static_cast<long>(d.count()));
    return {};
  };
  NorvixErpAdapter a(*db, opts);
  auto r = a.InsertOrder(decode(testsupport::validOrderJSON()));
  ASSERT_FALSE(r);
  // The first ping comes without delay and the others after 0.5, 2 and 5 seconds, so four failed
  // pings include 7.5 seconds of waiting.
  EXPECT_EQ(waits, (std::vector<long>{0, 500, 2000, 5000}));
  EXPECT_EQ(r.error().message.rfind("ping MySQL Norvix antes de InsertOrder: MySQL Norvix inacessível após 4 pings: ",
                                    0),
            0u)
      << r.error().message;
  // This mark lets a caller tell an ERP that cannot be reached from one that rejected a statement.
  EXPECT_TRUE(r.error().is(kErrErpUnreachable));

  // A wait cut short (shutdown) ends the retries with the waiter's error.
  int calls = 0;
  opts.wait = [&](std::chrono::milliseconds) -> Result<> {
    // The second wait fails, so only one ping has been made. The error is passed on unchanged, and
    // the count of 2 proves that no further wait follows.
    if (++calls == 2) return fail("context canceled");
    return {};
  };
  NorvixErpAdapter b(*db, opts);
  auto c = b.pingMySQLWithRetry();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "context canceled");
  EXPECT_EQ(calls, 2);
}

TEST(DueDateText, TakesTheDateWhenValidElseTheTextAsSent) {
  // A valid date is cut out of a longer timestamp without any zone shift. Anything else is
  // returned whole: 30 February does not exist, 2024-6-1 lacks its leading zeros, and 2024-06-1x
  // has the right length but a letter for a digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-06-10T00:00:00-03:00", "2024-06-10"}, {"2024-06-10", "2024-06-10"}, {"10/06/2024", "10/06/2024"},
      {"", ""},         {"2024-02-30T00:00:00", "2024-02-30T00:00:00"},         {"2024-6-1", "2024-6-1"},
      {"2024-06-1x", "2024-06-1x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dueDateText(in), want) << in;
}

}  // namespace
}  // namespace livanto::inbound
