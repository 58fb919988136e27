-- The Norvix ERP as the agent finds it before its first install: the tables and
-- columns that the change capture, the installer and the inbound writers read and
-- write, with the column types of the ERP (BIT(1) switches, text flags such as
-- `inativo`, DECIMAL amounts, DATE/TIME/DATETIME), and a small coherent seed.
--
-- Deliberately absent, because the installer adds them: `sync_timestamp` on
-- pessoa, produto, produto_estoque_empresa, receber, orcamento, nota_fiscal and
-- tabela_preco_item; `codigo_geral` on produto_grupo, empresa and cidade; every
-- trigger, the ERP-side change table and _quarn_deletion_log. A test that reads
-- without running the installer applies erp_capture_columns.sql after this file.
--
-- No foreign keys: the ERP's own schema has none, and the deletion log must cope
-- with children whose parent row is already gone.
SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;
SET FOREIGN_KEY_CHECKS = 0;

DROP TABLE IF EXISTS estado, cidade, empresa, configuracao, unidade, fabricante, produto_grupo,
  tributo, regra_fiscal, tributo_tipo_mov, tributo_tipo_mov_sai, produto, produto_estoque_empresa,
  pessoa, grupo_usuario, grupo_usuario_permissao, tipo_movimentacao, titulo, plano_pagamento,
  plano_pagamento_titulo, pessoa_plano_pagamento_bloqueio, pessoa_titulo_bloqueio, receber,
  promocao, promocao_item, tabela_preco, tabela_preco_item, tabela_preco_empresa,
  tabela_preco_plano_pagamento, orcamento, orcamento_item, orcamento_pag, nota_fiscal;

CREATE TABLE estado (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  uf CHAR(2) NOT NULL,
  nome VARCHAR(60) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE cidade (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  nome VARCHAR(120) NULL,
  uf CHAR(2) NULL,
  codigo_ibge VARCHAR(10) NULL,
  cidade_estado_id INT NULL,
  inativo VARCHAR(5) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE empresa (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  razao_social VARCHAR(150) NULL,
  nome_fantasia VARCHAR(150) NULL,
  cnpj_cpf VARCHAR(20) NULL,
  ie_rg VARCHAR(20) NULL,
  telefone VARCHAR(20) NULL,
  logradouro VARCHAR(150) NULL,
  numero VARCHAR(20) NULL,
  bairro VARCHAR(80) NULL,
  cep VARCHAR(10) NULL,
  uf CHAR(2) NULL,
  inativo VARCHAR(5) NULL,
  imagem_guid VARCHAR(64) NULL,
  tabela_preco_padrao_id INT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE configuracao (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  empresa_id INT NULL,
  chave VARCHAR(120) NULL,
  valor TEXT NULL,
  KEY idx_configuracao_empresa_chave (empresa_id, chave)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE unidade (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sigla VARCHAR(10) NULL,
  descricao VARCHAR(60) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE fabricante (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  descricao VARCHAR(120) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE produto_grupo (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  descricao VARCHAR(120) NULL,
  inativo VARCHAR(5) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE tributo (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  descricao VARCHAR(120) NULL,
  inativo BIT(1) NULL DEFAULT b'0'
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE regra_fiscal (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  descricao VARCHAR(120) NULL,
  gerar_icms BIT(1) NULL DEFAULT b'0',
  gerar_icms_st BIT(1) NULL DEFAULT b'0'
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE tributo_tipo_mov (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tributo_id INT NOT NULL,
  tipo_movimentacao_id INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE tributo_tipo_mov_sai (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  tributo_tipo_mov_id INT NOT NULL,
  empresa_id INT NULL,
  icms_regra_fiscal_id INT NULL,
  uf CHAR(2) NULL,
  modelo VARCHAR(10) NULL,
  cfop VARCHAR(10) NULL,
  cst_icms VARCHAR(5) NULL,
  cst_pis VARCHAR(5) NULL,
  cst_cofins VARCHAR(5) NULL,
  aliquota_icms DECIMAL(9,4) NULL,
  aliquota_icms_interno DECIMAL(9,4) NULL,
  aliquota_icms_interestadual DECIMAL(9,4) NULL,
  aliquota_icms_uf_dest DECIMAL(9,4) NULL,
  reducao_bc_icms DECIMAL(9,4) NULL,
  reducao_bc_icms_st DECIMAL(9,4) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE produto (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  codigo_referencia VARCHAR(60) NULL,
  codigo_barra VARCHAR(60) NULL,
  descricao VARCHAR(200) NULL,
  unidade_id INT NULL,
  fabricante_id INT NULL,
  grupo_id INT NULL,
  tributo_id INT NULL,
  estoque DECIMAL(15,4) NULL DEFAULT 0,
  estoque_reservado DECIMAL(15,4) NULL DEFAULT 0,
  valor_custo DECIMAL(15,4) NULL,
  valor_venda DECIMAL(15,4) NULL,
  atacado_valor DECIMAL(15,4) NULL,
  atacado_quantidade DECIMAL(15,4) NULL,
  desconto_maximo DECIMAL(9,4) NULL,
  comissao_vista DECIMAL(9,4) NULL,
  comissao_prazo DECIMAL(9,4) NULL,
  inativo VARCHAR(5) NULL,
  imagem_guid VARCHAR(64) NULL,
  nao_exibir_aplicativos_externos BIT(1) NULL DEFAULT b'0',
  nao_vendavel BIT(1) NULL DEFAULT b'0',
  nao_permite_desconto BIT(1) NULL DEFAULT b'0',
  modalidade_bc_st VARCHAR(40) NULL,
  percentual_mva DECIMAL(9,4) NULL,
  origem VARCHAR(40) NULL,
  ncm VARCHAR(10) NULL,
  cest VARCHAR(10) NULL,
  tipo_mercadoria VARCHAR(40) NULL,
  cst_pis_sai VARCHAR(5) NULL,
  cst_cofins_sai VARCHAR(5) NULL,
  KEY idx_produto_codigo_geral (codigo_geral)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE produto_estoque_empresa (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  produto_id INT NOT NULL,
  empresa_id INT NOT NULL,
  estoque DECIMAL(15,4) NULL DEFAULT 0,
  KEY idx_pee_produto (produto_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE grupo_usuario (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  descricao VARCHAR(120) NULL,
  inativo VARCHAR(5) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE grupo_usuario_permissao (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  grupo_usuario_id INT NOT NULL,
  objeto VARCHAR(120) NULL,
  tipo VARCHAR(30) NULL,
  liberar BIT(1) NULL DEFAULT b'0'
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE pessoa (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  razao_social VARCHAR(150) NULL,
  nome_fantasia VARCHAR(150) NULL,
  cnpj_cpf VARCHAR(20) NULL,
  email VARCHAR(150) NULL,
  telefone VARCHAR(20) NULL,
  celular VARCHAR(20) NULL,
  logradouro VARCHAR(150) NULL,
  numero VARCHAR(20) NULL,
  complemento VARCHAR(80) NULL,
  bairro VARCHAR(80) NULL,
  cidade_id INT NULL,
  uf CHAR(2) NULL,
  cep VARCHAR(10) NULL,
  inativo VARCHAR(5) NULL,
  limite_credito DECIMAL(15,2) NULL,
  limite_credito_utilizado DECIMAL(15,2) NULL,
  limite_credito_saldo DECIMAL(15,2) NULL,
  inadimplente BIT(1) NULL DEFAULT b'0',
  imagem_guid VARCHAR(64) NULL,
  tabela_preco_id INT NULL,
  cliente BIT(1) NULL DEFAULT b'0',
  funcionario BIT(1) NULL DEFAULT b'0',
  fornecedor BIT(1) NULL DEFAULT b'0',
  usuario VARCHAR(60) NULL,
  grupo_usuario_id INT NULL,
  fun_limite_desconto_avista DECIMAL(9,4) NULL,
  fun_limite_desconto_aprazo DECIMAL(9,4) NULL,
  percentual_comissao_vista DECIMAL(9,4) NULL,
  percentual_comissao_prazo DECIMAL(9,4) NULL,
  registro_bloqueado BIT(1) NULL DEFAULT b'0',
  origem VARCHAR(30) NULL,
  criado_em DATE NULL,
  criado_em_hora TIME NULL,
  criado_por INT NULL,
  criado_por_usuario VARCHAR(60) NULL,
  KEY idx_pessoa_codigo_geral (codigo_geral)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE tipo_movimentacao (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  descricao VARCHAR(120) NULL,
  venda VARCHAR(5) NULL,
  compra VARCHAR(5) NULL,
  inativo VARCHAR(5) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE titulo (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  descricao VARCHAR(120) NULL,
  tipo_titulo VARCHAR(40) NULL,
  tipo_recebimento VARCHAR(20) NULL,
  inativo VARCHAR(5) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE plano_pagamento (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  descricao VARCHAR(120) NULL,
  quantidade_parcelas INT NULL,
  intervalo_dias INT NULL,
  tipo_intervalo VARCHAR(20) NULL,
  condicao_pagamento VARCHAR(60) NULL,
  desconto_padrao DECIMAL(9,4) NULL,
  acrescimo_padrao DECIMAL(9,4) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE plano_pagamento_titulo (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  plano_pagamento_id INT NOT NULL,
  titulo_id INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE pessoa_plano_pagamento_bloqueio (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  pessoa_id INT NOT NULL,
  plano_pagamento_id INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE pessoa_titulo_bloqueio (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  pessoa_id INT NOT NULL,
  titulo_id INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE receber (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  pessoa_id INT NULL,
  documento VARCHAR(40) NULL,
  valor_documento DECIMAL(15,2) NULL,
  valor_baixado DECIMAL(15,2) NULL,
  data_emissao DATE NULL,
  data_vencimento DATE NULL,
  situacao VARCHAR(20) NULL,
  historico VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE promocao (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  descricao VARCHAR(120) NULL,
  tipo_periodo VARCHAR(20) NULL,
  data_inicial DATE NULL,
  data_final DATE NULL,
  hora_inicial TIME NULL,
  hora_final TIME NULL,
  dias_promocao VARCHAR(20) NULL,
  prioridade INT NULL,
  inativo BIT(1) NULL DEFAULT b'0'
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE promocao_item (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  promocao_id INT NOT NULL,
  produto_id INT NULL,
  valor_venda DECIMAL(15,4) NULL,
  inativo BIT(1) NULL DEFAULT b'0'
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE tabela_preco (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  codigo VARCHAR(20) NULL,
  descricao VARCHAR(120) NULL,
  tipo_periodo VARCHAR(20) NULL,
  data_inicial DATE NULL,
  data_final DATE NULL,
  hora_inicial TIME NULL,
  hora_final TIME NULL,
  dias_semana VARCHAR(20) NULL,
  inativo BIT(1) NULL DEFAULT b'0',
  aplica_todos_produtos BIT(1) NULL DEFAULT b'0',
  desconto_padrao DECIMAL(9,4) NULL,
  acrescimo_padrao DECIMAL(9,4) NULL,
  observacao VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE tabela_preco_item (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  tabela_preco_id INT NOT NULL,
  produto_id INT NOT NULL,
  valor_venda DECIMAL(15,4) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE tabela_preco_empresa (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tabela_preco_id INT NOT NULL,
  empresa_id INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE tabela_preco_plano_pagamento (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tabela_preco_id INT NOT NULL,
  plano_pagamento_id INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE orcamento (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  empresa_id INT NULL,
  cliente_id INT NULL,
  vendedor_id INT NULL,
  faturador_id INT NULL,
  data_emissao DATE NULL,
  hora_emissao TIME NULL,
  data_faturamento DATE NULL,
  hora_faturamento TIME NULL,
  valor_bruto DECIMAL(15,2) NULL,
  valor_liquido DECIMAL(15,2) NULL,
  valor_pago DECIMAL(15,2) NULL,
  valor_informado DECIMAL(15,2) NULL,
  valor_produtos DECIMAL(15,2) NULL,
  desconto_itens DECIMAL(15,2) NULL,
  valor_acrescimo DECIMAL(15,2) NULL,
  valor_desconto DECIMAL(15,2) NULL,
  percentual_desconto DECIMAL(9,4) NULL,
  plano_pagamento_id INT NULL,
  plano_pagamento VARCHAR(120) NULL,
  observacoes TEXT NULL,
  situacao VARCHAR(20) NULL,
  cliente_nome VARCHAR(150) NULL,
  cliente_fantasia VARCHAR(150) NULL,
  cliente_cnpj_cpf VARCHAR(20) NULL,
  origem VARCHAR(30) NULL,
  tipo_movimentacao_id INT NULL,
  valor_icms_st DECIMAL(15,2) NULL,
  tabela_preco_id INT NULL,
  tipo_recebimento VARCHAR(20) NULL,
  entrega_logradouro VARCHAR(150) NULL,
  entrega_numero VARCHAR(20) NULL,
  entrega_complemento VARCHAR(80) NULL,
  entrega_bairro VARCHAR(80) NULL,
  entrega_uf CHAR(2) NULL,
  entrega_cidade_id INT NULL,
  entrega_telefone_cliente VARCHAR(20) NULL,
  valor_taxa_entrega DECIMAL(15,2) NULL,
  KEY idx_orcamento_codigo_geral (codigo_geral)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE orcamento_item (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  orcamento_id INT NOT NULL,
  sequencia INT NULL,
  produto_id INT NULL,
  descricao VARCHAR(200) NULL,
  quantidade DECIMAL(15,4) NULL,
  quantidade_reservada DECIMAL(15,4) NULL,
  valor_unitario DECIMAL(15,4) NULL,
  preco_venda DECIMAL(15,4) NULL,
  preco_custo DECIMAL(15,4) NULL,
  preco_compra DECIMAL(15,4) NULL,
  tipo_preco VARCHAR(5) NULL,
  valor_desconto DECIMAL(15,4) NULL,
  desconto_venda DECIMAL(15,4) NULL,
  valor_acrescimo DECIMAL(15,4) NULL,
  valor_bruto DECIMAL(15,4) NULL,
  valor_liquido DECIMAL(15,4) NULL,
  unidade_id INT NULL,
  funcionario_id INT NULL,
  data DATE NULL,
  hora TIME NULL,
  empresa_estoque_origem_id INT NULL,
  observacao VARCHAR(255) NULL,
  valor_icms_st DECIMAL(15,4) NULL,
  percentual_comissao DECIMAL(9,4) NULL,
  percentual_comissao_produto DECIMAL(9,4) NULL,
  KEY idx_orcamento_item_orcamento (orcamento_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE orcamento_pag (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  codigo_geral VARCHAR(80) NULL,
  orcamento_id INT NOT NULL,
  sequencia INT NULL,
  vencimento DATE NULL,
  valor_pago DECIMAL(15,2) NULL,
  valor_informado DECIMAL(15,2) NULL,
  titulo_id INT NULL,
  funcionario_id INT NULL,
  KEY idx_orcamento_pag_orcamento (orcamento_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE nota_fiscal (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  orcamento_id INT NULL,
  tipo VARCHAR(10) NULL,
  numero INT NULL,
  chave_acesso VARCHAR(44) NULL,
  serie_nfe VARCHAR(5) NULL,
  modelo VARCHAR(5) NULL,
  situacao VARCHAR(20) NULL,
  protocolo VARCHAR(30) NULL,
  protocolo_dh DATETIME NULL,
  cstat INT NULL,
  data_emissao DATE NULL,
  justificativa_cancelamento VARCHAR(255) NULL,
  valor_nota DECIMAL(15,2) NULL,
  KEY idx_nota_fiscal_orcamento (orcamento_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

SET FOREIGN_KEY_CHECKS = 1;

-- Seed: two active companies and an inactive one, a few people, products with
-- stock per company, the payment catalogue, a price table with its links, a
-- promotion in force, the tax setup, receivables and one invoiced order.
INSERT INTO estado (id, uf, nome) VALUES (1, 'AM', 'Amazonas'), (2, 'SP', 'São Paulo');
INSERT INTO cidade (id, nome, uf, codigo_ibge, cidade_estado_id, inativo) VALUES
  (1, 'Manaus', 'AM', '1302603', 1, NULL),
  (2, 'São Paulo', 'SP', ' 3550308 ', 2, '0');

INSERT INTO tabela_preco (id, codigo_geral, codigo, descricao, tipo_periodo, data_inicial, data_final,
  inativo, aplica_todos_produtos, desconto_padrao, acrescimo_padrao, observacao) VALUES
  (1, 'TP-VAREJO', '001', 'VAREJO', 'Periodo', '2020-01-01', NULL, b'0', b'1', 0, 0, NULL),
  (2, 'TP-ANTIGA', '002', 'ANTIGA', 'Periodo', '2019-01-01', '2019-12-31', b'1', b'0', 5, 0, 'fora de uso');

INSERT INTO empresa (id, razao_social, nome_fantasia, cnpj_cpf, ie_rg, telefone, logradouro, numero, bairro,
  cep, uf, inativo, imagem_guid, tabela_preco_padrao_id) VALUES
  (1, 'LOJA CENTRO LTDA', 'Loja Centro', '12.345.678/0001-90', '0412345', '9233330000', 'Av. Eduardo Ribeiro', '100', 'Centro', '69010-000', 'AM', '0', 'img-emp-1', 1),
  (2, 'LOJA NORTE LTDA', 'Loja Norte', '12.345.678/0002-71', '0412346', NULL, 'Av. Torquato Tapajós', '2000', 'Flores', '69058-830', 'AM', NULL, NULL, 1),
  (3, 'LOJA FECHADA LTDA', 'Fechada', '12.345.678/0003-52', NULL, NULL, NULL, NULL, NULL, NULL, 'AM', '1', NULL, NULL);

INSERT INTO tipo_movimentacao (id, codigo_geral, descricao, venda, compra, inativo) VALUES
  (1, 'TM-VENDA', 'VENDA', 'S', 'N', 'N'),
  (2, 'TM-COMPRA', 'COMPRA', 'N', 'S', 'N'),
  (10, 'MT1', 'Venda balcão', 'S', NULL, '0');

INSERT INTO configuracao (empresa_id, chave, valor) VALUES
  (1, 'tipo_movimentacao_venda_id', '1'),
  (1, 'bloquear_venda_sem_estoque', 'true'),
  (1, 'bloquear_cliente_inadimplente', 'false'),
  (1, 'controlar_limite_credito', 'true'),
  (1, 'calcular_icms_st_venda', 'false'),
  (1, 'venda.adicionar_desconto_alterando_preco_venda', 'false'),
  (1, 'venda.transferir_estoque_faturar_venda', 'false'),
  (2, 'tipo_movimentacao_venda_id', '1'),
  (2, 'chave_nao_usada', 'x');

INSERT INTO unidade (id, sigla, descricao) VALUES (1, 'UN', 'UNIDADE'), (2, 'CX', 'CAIXA');
INSERT INTO fabricante (id, descricao) VALUES (1, 'FABRICANTE A');
INSERT INTO produto_grupo (id, descricao, inativo) VALUES (1, 'BEBIDAS', NULL), (2, 'LIMPEZA', '0');

INSERT INTO tributo (id, codigo_geral, descricao, inativo) VALUES
  (1, 'TRIB-17', 'ICMS 17%', b'0'), (2, '', 'SEM CODIGO', b'0');
INSERT INTO regra_fiscal (id, descricao, gerar_icms, gerar_icms_st) VALUES (1, 'TRIBUTADA', b'1', b'0');
INSERT INTO tributo_tipo_mov (id, tributo_id, tipo_movimentacao_id) VALUES (1, 1, 1);
INSERT INTO tributo_tipo_mov_sai (id, codigo_geral, tributo_tipo_mov_id, empresa_id, icms_regra_fiscal_id, uf,
  modelo, cfop, cst_icms, cst_pis, cst_cofins, aliquota_icms, aliquota_icms_interno, aliquota_icms_interestadual,
  aliquota_icms_uf_dest, reducao_bc_icms, reducao_bc_icms_st) VALUES
  (1, 'TTMS-1', 1, 1, 1, 'AM', '55', '5102', '00', '01', '01', 17, 20, 12, 20, 0, 0),
  (2, NULL, 1, NULL, NULL, 'SP', '55', '6102', '10', '01', '01', 12, 18, 12, 18, 0, 10);

INSERT INTO produto (id, codigo_geral, codigo_referencia, codigo_barra, descricao, unidade_id, fabricante_id, grupo_id,
  tributo_id, estoque, estoque_reservado, valor_custo, valor_venda, atacado_valor, atacado_quantidade, desconto_maximo,
  comissao_vista, comissao_prazo, inativo, imagem_guid, nao_exibir_aplicativos_externos, nao_vendavel,
  nao_permite_desconto, modalidade_bc_st, percentual_mva, origem, ncm, cest, tipo_mercadoria, cst_pis_sai, cst_cofins_sai) VALUES
  (1, 'P-AGUA', 'REF1', '7890000000011', 'AGUA MINERAL 500ML', 1, 1, 1, 1, 10, 0, 0.8, 2.5, 2.2, 12, 10, 1, 2, NULL,
   'img-prod-1', b'0', b'0', b'0', 'MargemValorAgregado', 35.5, 'Nacional', '22011000', '0300100', 'Revenda', '01', '01'),
  (2, 'P-SABAO', 'REF2', NULL, 'SABAO EM PO 1KG', 2, 1, 2, NULL, 5, 1, 4.1, 9.9, NULL, NULL, 0, 0, 0, '0',
   NULL, b'0', b'1', b'1', NULL, NULL, '2', '34022000', NULL, NULL, NULL, NULL),
  (3, 'P-VELHO', NULL, NULL, 'PRODUTO INATIVO', 1, NULL, NULL, NULL, 0, NULL, 1, 1, NULL, NULL, NULL, NULL, NULL, 'S',
   NULL, b'1', b'0', b'0', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

INSERT INTO produto_estoque_empresa (id, produto_id, empresa_id, estoque) VALUES
  (1, 1, 1, 12.5), (2, 1, 2, 3), (3, 2, 1, 7), (4, 3, 1, NULL);

INSERT INTO grupo_usuario (id, codigo_geral, descricao, inativo) VALUES
  (1, 'GU-VENDAS', 'VENDEDORES', NULL), (2, 'GU-GER', 'GERENTES', '1');
INSERT INTO grupo_usuario_permissao (id, grupo_usuario_id, objeto, tipo, liberar) VALUES
  (1, 1, 'VendaExterna', 'Rotina', b'1'),
  (2, 1, 'Relatorio', 'Rotina', b'0'),
  (3, 2, 'VendaExterna', 'Rotina', b'1'),
  (4, 1, 'Tela', 'Formulario', b'1');

INSERT INTO pessoa (id, codigo_geral, razao_social, nome_fantasia, cnpj_cpf, email, telefone, celular, logradouro,
  numero, complemento, bairro, cidade_id, uf, cep, inativo, limite_credito, limite_credito_utilizado,
  limite_credito_saldo, inadimplente, imagem_guid, tabela_preco_id, cliente, funcionario, fornecedor, usuario,
  grupo_usuario_id, fun_limite_desconto_avista, fun_limite_desconto_aprazo, percentual_comissao_vista,
  percentual_comissao_prazo, registro_bloqueado, origem, criado_em, criado_em_hora) VALUES
  (1, 'C-MARIA', 'MARIA DA SILVA', 'MERCADINHO MARIA', '123.456.789-09', 'maria@example.com', '9232320000', '92991110000',
   'Rua A', '10', NULL, 'Centro', 1, 'AM', '69010-010', NULL, 1000, 250, 750, b'0', 'img-pes-1', 1, b'1', b'0', b'0',
   NULL, NULL, NULL, NULL, NULL, NULL, b'0', NULL, '2024-01-10', '09:30:00'),
  (2, 'C-JOAO', 'JOAO COMERCIO LTDA', NULL, '98.765.432/0001-10', NULL, NULL, NULL, 'Rua B', 's/n', 'Sala 2', 'Flores',
   2, 'SP', NULL, '0', NULL, NULL, NULL, b'1', NULL, NULL, b'1', b'0', b'1', NULL, NULL, NULL, NULL, NULL, NULL, b'0',
   NULL, NULL, NULL),
  (3, 'F-CARLOS', 'CARLOS VENDEDOR', NULL, '111.222.333-96', 'carlos@example.com', NULL, NULL, NULL, NULL, NULL, NULL,
   1, 'AM', NULL, NULL, NULL, NULL, NULL, b'0', NULL, NULL, b'0', b'1', b'0', 'carlos', 1, 5, 3, 2.5, 1.5, b'0', NULL,
   NULL, NULL),
  (4, NULL, 'PESSOA SEM CODIGO', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, b'0', NULL, NULL, b'1', b'0', b'0', NULL, NULL, NULL, NULL, NULL, NULL, b'0', NULL, NULL, NULL);

-- C1 is a customer and supplier of São Paulo whose phone falls back to the mobile;
-- E1 an employee only, inactive as a raw 0x01 byte, with a group and NULL limits.
INSERT INTO pessoa (id, codigo_geral, razao_social, nome_fantasia, cnpj_cpf, email, telefone, celular, logradouro,
  numero, bairro, cidade_id, uf, cep, inativo, limite_credito, limite_credito_utilizado, limite_credito_saldo,
  inadimplente, imagem_guid, tabela_preco_id, cliente, funcionario, fornecedor, usuario, grupo_usuario_id,
  fun_limite_desconto_avista, fun_limite_desconto_aprazo, percentual_comissao_vista, percentual_comissao_prazo) VALUES
  (51, 'C1', 'CLIENTE UM LTDA', 'CLIENTE UM', '11.111.111/0001-11', 'c1@example.com', '', '11988887777', 'Rua C',
   '300', 'Sé', 2, 'SP', '01001-000', 's', 1500.5, 200, 1300.5, b'1', 'img-c1', 1, b'1', b'0', b'1', NULL, NULL,
   NULL, NULL, NULL, NULL),
  (52, 'E1', 'EDUARDO VENDEDOR', NULL, NULL, 'e1@example.com', NULL, NULL, NULL, NULL, NULL, NULL, 'AM', NULL, X'01',
   NULL, NULL, NULL, NULL, NULL, NULL, b'0', b'1', b'0', 'eduardo', 1, NULL, NULL, 5.5, NULL);

INSERT INTO titulo (id, codigo_geral, descricao, tipo_titulo, tipo_recebimento, inativo) VALUES
  (1, 'T-DIN', 'DINHEIRO', 'Dinheiro', 'AVista', NULL),
  (2, 'T-BOL', 'BOLETO', 'Boleto', 'APrazo', '0');
INSERT INTO plano_pagamento (id, codigo_geral, descricao, quantidade_parcelas, intervalo_dias, tipo_intervalo,
  condicao_pagamento, desconto_padrao, acrescimo_padrao) VALUES
  (1, 'PP-AVISTA', 'A VISTA', 1, 0, 'Dias', '0', 0, 0),
  (2, 'PP-30-60', '30/60 DIAS', 2, 30, 'Dias', '30/60', NULL, 2.5);
INSERT INTO plano_pagamento_titulo (id, codigo_geral, plano_pagamento_id, titulo_id) VALUES
  (1, 'PPT-1', 1, 1), (2, 'PPT-2', 2, 2);
INSERT INTO pessoa_plano_pagamento_bloqueio (id, pessoa_id, plano_pagamento_id) VALUES (1, 2, 2);
INSERT INTO pessoa_titulo_bloqueio (id, pessoa_id, titulo_id) VALUES (1, 2, 2);
-- The payment catalogue's probe rows: a PIX title and an inactive cheque title
-- whose type is not one of the ERP's names, a plan without interval type and
-- schedule, their link, and a customer blocked from both.
INSERT INTO titulo (id, codigo_geral, descricao, tipo_titulo, tipo_recebimento, inativo) VALUES
  (10, 'T1', 'PIX', 'PagamentoInstantaneoPIX', 'AVista', NULL),
  (11, 'T2', 'Cheque pré', 'cheque', 'APrazo', 'S');
INSERT INTO plano_pagamento (id, codigo_geral, descricao, quantidade_parcelas, intervalo_dias, tipo_intervalo,
  condicao_pagamento, desconto_padrao, acrescimo_padrao) VALUES (10, 'P1', '30 dias', 1, 30, NULL, NULL, 2.5, NULL);
INSERT INTO plano_pagamento_titulo (id, codigo_geral, plano_pagamento_id, titulo_id) VALUES (10, 'PPT-P1-T1', 10, 10);
INSERT INTO pessoa_plano_pagamento_bloqueio (id, pessoa_id, plano_pagamento_id) VALUES (7, 1, 10);
INSERT INTO pessoa_titulo_bloqueio (id, pessoa_id, titulo_id) VALUES (7, 1, 11);

INSERT INTO receber (id, pessoa_id, documento, valor_documento, valor_baixado, data_emissao, data_vencimento,
  situacao, historico) VALUES
  (1, 1, 'DOC-1/1', 150.00, 0, '2025-02-10', '2025-03-10', 'Aberto', 'VENDA 1'),
  (2, 1, 'DOC-2/1', 80.00, 80.00, '2025-01-05', '2025-02-05', 'Baixado', NULL),
  (3, 2, 'DOC-3/1', 200.00, 50.00, '2025-02-01', '2025-03-01', 'Parcial', NULL),
  (812, 1, 'NF-812/1', 150.00, 0, '2025-02-10', '2025-03-10', 'Aberto', 'VENDA 812'),
  (813, 2, 'NF-813/2', 99.99, NULL, '2025-02-10', '2025-04-10', 'Parcial', NULL),
  (814, 1, 'NF-814/1', 80.00, 80.00, '2025-01-05', '2025-02-05', 'Baixado', 'QUITADO'),
  (815, 4, 'NF-815/1', 10.00, 0, '2025-02-10', '2025-03-10', 'Aberto', 'CLIENTE SEM CODIGO');

INSERT INTO promocao (id, codigo_geral, descricao, tipo_periodo, data_inicial, data_final, hora_inicial, hora_final,
  dias_promocao, prioridade, inativo) VALUES
  (1, 'PROMO-VERAO', 'VERAO', 'Periodo', '2020-01-01', NULL, NULL, NULL, NULL, 1, b'0'),
  (2, 'PROMO-FDS', 'FIM DE SEMANA', 'DiasFixos', NULL, NULL, NULL, NULL, '1,7', 2, b'0');
INSERT INTO promocao_item (id, promocao_id, produto_id, valor_venda, inativo) VALUES
  (1, 1, 1, 2.2, b'0'), (2, 2, 2, 8.5, b'0');

INSERT INTO tabela_preco_item (id, codigo_geral, tabela_preco_id, produto_id, valor_venda) VALUES
  (1, 'TPI-1', 1, 1, 2.5), (2, NULL, 1, 2, 9.9);
INSERT INTO tabela_preco_empresa (id, tabela_preco_id, empresa_id) VALUES (1, 1, 1), (2, 1, 2);
INSERT INTO tabela_preco_plano_pagamento (id, tabela_preco_id, plano_pagamento_id) VALUES (1, 1, 1), (2, 1, 2);

INSERT INTO orcamento (id, codigo_geral, empresa_id, cliente_id, vendedor_id, faturador_id, data_emissao, hora_emissao,
  data_faturamento, hora_faturamento, valor_bruto, valor_liquido, valor_pago, valor_informado, valor_produtos,
  desconto_itens, valor_acrescimo, valor_desconto, percentual_desconto, plano_pagamento_id, plano_pagamento,
  observacoes, situacao, cliente_nome, cliente_fantasia, cliente_cnpj_cpf, origem, tipo_movimentacao_id,
  valor_icms_st, tabela_preco_id, tipo_recebimento) VALUES
  (1, 'ORC-0001', 1, 1, 3, 3, CURDATE(), '10:15:00', CURDATE(), '10:20:00', 25.00, 25.00, 25.00, 25.00, 25.00,
   0, 0, 0, 0, 1, 'A VISTA', NULL, 'Faturado', 'MARIA DA SILVA', 'MERCADINHO MARIA', '123.456.789-09', 'VendaExterna',
   1, 0, 1, 'AVista');
INSERT INTO orcamento_item (id, codigo_geral, orcamento_id, sequencia, produto_id, descricao, quantidade,
  quantidade_reservada, valor_unitario, preco_venda, preco_custo, preco_compra, tipo_preco, valor_desconto,
  desconto_venda, valor_acrescimo, valor_bruto, valor_liquido, unidade_id, funcionario_id, data, hora,
  empresa_estoque_origem_id) VALUES
  (1, 'OI-0001-1', 1, 1, 1, 'AGUA MINERAL 500ML', 10, 10, 2.5, 2.5, 0.8, 0.8, 'V', 0, 0, 0, 25, 25, 1, 3, CURDATE(),
   '10:15:00', 1);
INSERT INTO orcamento_pag (id, codigo_geral, orcamento_id, sequencia, vencimento, valor_pago, valor_informado,
  titulo_id, funcionario_id) VALUES (1, 'OP-0001-1', 1, 1, CURDATE(), 25.00, 25.00, 1, 3);
INSERT INTO nota_fiscal (id, orcamento_id, tipo, numero, chave_acesso, serie_nfe, modelo, situacao, protocolo,
  protocolo_dh, cstat, data_emissao, justificativa_cancelamento, valor_nota) VALUES
  (1, 1, 'Saida', 1001, '13250212345678000190550010000010011000010010', '1', '55', 'Autorizado', '113250000000001',
   NOW(), 100, CURDATE(), NULL, 25.00);

-- SYNC-1: an order that the inbound writer put into the ERP (its code is the central
-- order's sync id), with two items and two instalments that have codes and one item
-- without, a rejected and then an authorised outgoing invoice, and a later incoming
-- one that must not count.
INSERT INTO orcamento (id, codigo_geral, empresa_id, cliente_id, vendedor_id, data_emissao, hora_emissao,
  data_faturamento, hora_faturamento, valor_bruto, valor_liquido, valor_pago, valor_produtos, desconto_itens,
  valor_acrescimo, valor_desconto, plano_pagamento_id, observacoes, situacao, origem, tabela_preco_id) VALUES
  (51, 'SYNC-1', 2, 51, 52, '2026-03-02', '14:05:09', NULL, NULL, 120.50, 110.25, 110.25, 120.50, 10.25, 0, 10.25, 2,
   'Pedido do app', 'Faturado', 'VendaExterna', 1);
INSERT INTO orcamento_item (id, codigo_geral, orcamento_id, sequencia, produto_id, quantidade, valor_unitario,
  preco_venda, preco_custo, tipo_preco, valor_desconto, valor_acrescimo, valor_bruto, valor_liquido,
  empresa_estoque_origem_id, observacao) VALUES
  (51, 'SYNC-1-I1', 51, 1, 1, 10, 2.5, 2.5, 0.8, 'V', 0, 0, 25, 25, 2, NULL),
  (52, 'SYNC-1-I2', 51, 2, 2, 10, 9.55, 9.9, 4.1, NULL, 10.25, 0, 95.5, 85.25, NULL, 'sem caixa'),
  (53, NULL, 51, 3, 1, 1, 2.5, 2.5, 0.8, 'V', 0, 0, 2.5, 2.5, NULL, NULL);
INSERT INTO orcamento_pag (id, codigo_geral, orcamento_id, sequencia, vencimento, valor_pago, titulo_id) VALUES
  (51, 'SYNC-1-P1', 51, 1, '2026-04-01', 55.12, 2),
  (52, 'SYNC-1-P2', 51, 2, '2026-05-01', 55.13, NULL);
INSERT INTO nota_fiscal (id, orcamento_id, tipo, numero, chave_acesso, serie_nfe, modelo, situacao, protocolo,
  protocolo_dh, cstat, data_emissao, justificativa_cancelamento, valor_nota) VALUES
  (51, 51, 'Saida', 2001, NULL, '1', '55', 'Rejeitado', NULL, NULL, 539, '2026-03-02', NULL, 110.25),
  (52, 51, 'Saida', 2002, '13260312345678000271550010000020021000020028', '1', '55', 'Autorizado', '113260000000002',
   '2026-03-02 14:30:00', 100, '2026-03-02', NULL, 110.25),
  (53, 51, 'Entrada', 7, NULL, '1', '55', 'Autorizado', NULL, NULL, 100, '2026-03-03', NULL, 5);
