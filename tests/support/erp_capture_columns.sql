-- The columns that the change-capture install adds to a fresh ERP, for tests that
-- read the ERP without running the installer. Apply after erp_schema.sql.
-- A table that receives codigo_geral starts with each row's id as its code,
-- exactly as the install leaves it.
ALTER TABLE pessoa ADD COLUMN sync_timestamp DATETIME DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP;
ALTER TABLE produto ADD COLUMN sync_timestamp DATETIME DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP;
ALTER TABLE produto_estoque_empresa ADD COLUMN sync_timestamp DATETIME DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP;
ALTER TABLE receber ADD COLUMN sync_timestamp DATETIME DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP;
ALTER TABLE orcamento ADD COLUMN sync_timestamp DATETIME DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP;
ALTER TABLE nota_fiscal ADD COLUMN sync_timestamp DATETIME DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP;
ALTER TABLE tabela_preco_item ADD COLUMN sync_timestamp DATETIME DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP;
CREATE INDEX idx_pessoa_sync_timestamp ON pessoa (sync_timestamp);
CREATE INDEX idx_produto_sync_timestamp ON produto (sync_timestamp);
CREATE INDEX idx_produto_estoque_empresa_sync_timestamp ON produto_estoque_empresa (sync_timestamp);
CREATE INDEX idx_receber_sync_timestamp ON receber (sync_timestamp);
CREATE INDEX idx_orcamento_sync_timestamp ON orcamento (sync_timestamp);
CREATE INDEX idx_nota_fiscal_sync_timestamp ON nota_fiscal (sync_timestamp);
CREATE INDEX idx_tabela_preco_item_sync_timestamp ON tabela_preco_item (sync_timestamp);

ALTER TABLE produto_grupo ADD COLUMN codigo_geral VARCHAR(80);
ALTER TABLE empresa ADD COLUMN codigo_geral VARCHAR(80);
ALTER TABLE cidade ADD COLUMN codigo_geral VARCHAR(80);
UPDATE produto_grupo SET codigo_geral = CAST(id AS CHAR) WHERE codigo_geral IS NULL;
UPDATE empresa SET codigo_geral = CAST(id AS CHAR) WHERE codigo_geral IS NULL;
UPDATE cidade SET codigo_geral = CAST(id AS CHAR) WHERE codigo_geral IS NULL;
CREATE UNIQUE INDEX idx_produto_grupo_codigo_geral ON produto_grupo (codigo_geral);
CREATE UNIQUE INDEX idx_empresa_codigo_geral ON empresa (codigo_geral);
CREATE UNIQUE INDEX idx_cidade_codigo_geral ON cidade (codigo_geral);
