// An agent started with SYNC_LOCAL_TOKEN: the dashboard sends no token, so every
// API request but the health poll is refused and the pages show the refusal.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT, launch, openPage, shot, toast } from './support.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test('the pages show missing_or_invalid_local_token; the health still answers', async () => {
  const page = await openPage(browser.context);
  await page.goto(`${AGENT}/connections`);
  await toast(page, 'missing_or_invalid_local_token').waitFor();
  await page.getByText('Nenhuma conexão').waitFor();
  await shot(page, 'token-connections');

  await toast(page, 'missing_or_invalid_local_token').waitFor({ state: 'detached', timeout: 15000 });
  await page.getByRole('link', { name: 'Configurações' }).click();
  await page.getByText('Tempo ativo').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid="version-box"]')?.dataset.state === 'current');
  // The integration list of the reconciliation is refused too.
  await toast(page, 'missing_or_invalid_local_token').waitFor();
  await shot(page, 'token-settings');
  await toast(page, 'missing_or_invalid_local_token').waitFor({ state: 'detached', timeout: 15000 });
  await page.getByRole('button', { name: 'Resetar' }).click();
  const dialog = page.getByRole('dialog', { name: 'Confirmar reset' });
  await dialog.getByLabel('Senha de administrador').fill('qualquer');
  await dialog.getByRole('button', { name: 'Resetar' }).click();
  // The token refusal is a 401 too, but not a wrong password.
  await toast(page, 'missing_or_invalid_local_token').waitFor();
  assert.equal(await dialog.getByText('Senha de administrador incorreta').count(), 0);
  await shot(page, 'token-reset');
  await page.close();
});
