// The update banner and the version dot from what the central-service fake said
// in its heartbeat, for three agents the test host started:
//   LIVANTO_AGENT_REQUIRED   an update is mandatory (download over https)
//   LIVANTO_AGENT_AVAILABLE  an update is available (download from the fake, on
//                            loopback) and an automatic update was applied an hour ago
//   LIVANTO_AGENT_OLD        no update; the applied record is 49 hours old
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fitsWidth, launch, lowContrast, openPage, shot, squeezedText } from './support.mjs';

const VERSION = process.env.LIVANTO_VERSION;
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function dotState(page, state) {
  await page.waitForFunction((s) => document.querySelector('[data-testid="version-box"]')?.dataset.state === s, state);
  return page.getByTestId('version-box').getAttribute('title');
}

test('a mandatory update: red notice, the update button and the manual download', async () => {
  const agent = process.env.LIVANTO_AGENT_REQUIRED;
  const page = await openPage(browser.context);
  await page.goto(`${agent}/connections`);
  const alert = page.getByRole('alert').filter({ hasText: 'Worker desatualizado — sincronização pausada' });
  await alert.waitFor();
  assert.equal(await alert.getAttribute('data-tone'), 'red');
  const text = await alert.innerText();
  assert.match(text, new RegExp(`Versão instalada: ${VERSION.replaceAll('.', '\\.')}`));
  assert.match(text, /Nova versão: 1\.0\.80/);
  assert.match(text, /Atualizar agora/);
  const button = alert.getByRole('button', { name: 'Atualizar agora' });
  assert.equal(await button.isEnabled(), true);
  const link = alert.getByRole('link', { name: 'Baixar manualmente' });
  assert.equal(await link.getAttribute('href'), 'https://downloads.example.com/merivo-1.0.80.exe');
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
  assert.equal(await page.getByText('Atualizado automaticamente').count(), 0);
  assert.equal(await dotState(page, 'required'), 'Desatualizado — mínima 1.0.78 (sync pausado)');
  await shot(page, 'banner-required');

  await page.getByRole('link', { name: 'Configurações' }).click();
  await page.getByText('Desatualizado — mínima 1.0.78 (sync pausado)').first().waitFor();
  await alert.waitFor();
  await shot(page, 'banner-required-settings');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The mandatory notice from a phone's width to a laptop's: its text comes first
// and keeps its words whole; the actions go below it where the two do not fit
// side by side; every text is readable on its tint.
for (const [width, height, below] of [
  [360, 740, true],
  [390, 844, true],
  [1366, 768, false],
]) {
  test(`${width} px: the mandatory notice, its text first and whole, its button ${below ? 'below' : 'beside'} it`, async () => {
    const page = await openPage(browser.context);
    await page.setViewportSize({ width, height });
    await page.goto(`${process.env.LIVANTO_AGENT_REQUIRED}/connections`);
    const alert = page.getByRole('alert').filter({ hasText: 'Worker desatualizado — sincronização pausada' });
    await alert.waitFor();
    await alert.getByRole('button', { name: 'Atualizar agora' }).waitFor();
    assert.ok(await fitsWidth(page), 'the page is wider than the window');
    assert.deepEqual(await squeezedText(page, '[data-testid="update-text"], [data-testid="update-actions"]'), [], 'words broken or cut');
    const text = await alert.getByTestId('update-text').boundingBox();
    const button = await alert.getByRole('button', { name: 'Atualizar agora' }).boundingBox();
    assert.ok(text.width >= Math.min(288, width - 100), `the text is ${text.width} px wide`);
    if (below) assert.ok(button.y >= text.y + text.height - 1, `the button (top ${button.y}) is not below the text (bottom ${text.y + text.height})`);
    else assert.ok(button.x >= text.x + text.width - 1 && button.y < text.y + text.height, 'the button is not beside the text');
    assert.deepEqual(await lowContrast(page, '[data-testid="update-banner"]'), []);
    await shot(page, `banner-required-${width}`);
    await page.close();
  });
}

test('an available update, the update-now states, and the automatic-update notice dismissed across a reload', async () => {
  const agent = process.env.LIVANTO_AGENT_AVAILABLE;
  const page = await openPage(browser.context);
  await page.goto(`${agent}/`);
  const auto = page.getByRole('status').filter({ hasText: 'Atualizado automaticamente' });
  await auto.waitFor();
  assert.match(await auto.innerText(), /atualizado para a versão 1\.0\.75 \(antes 1\.0\.74\) em \d\d\/\d\d\/\d{4}/);
  const alert = page.getByRole('alert').filter({ hasText: 'Atualização disponível' });
  await alert.waitFor();
  assert.equal(await alert.getAttribute('data-tone'), 'amber');
  assert.match(await alert.innerText(), /Nova versão: 1\.0\.80/);
  // A loopback http address may be offered for the manual download.
  assert.match(await alert.getByRole('link', { name: 'Baixar manualmente' }).getAttribute('href'), /^http:\/\/127\.0\.0\.1:\d+\/downloads\//);
  assert.equal(await dotState(page, 'available'), 'Atualização disponível: 1.0.80');
  assert.deepEqual(await lowContrast(page, '[data-testid="update-banner"]'), []);
  await shot(page, 'banner-available');

  // Update now: the agent accepts (202) and the notice says the service restarts.
  await alert.getByRole('button', { name: 'Atualizar agora' }).click();
  const applying = alert.getByRole('button', { name: 'Atualizando…' });
  await applying.waitFor();
  assert.equal(await applying.isDisabled(), true);
  assert.match(await alert.innerText(), /O serviço reinicia na nova versão em instantes\./);
  await shot(page, 'banner-applying');

  await auto.getByRole('button', { name: 'Dispensar' }).click();
  await auto.waitFor({ state: 'detached' });
  await page.reload();
  await page.getByRole('alert').filter({ hasText: 'Atualização disponível' }).waitFor();
  assert.equal(await page.getByText('Atualizado automaticamente').count(), 0);
  assert.ok(await page.evaluate(() => localStorage.getItem('livanto-autoupdate-dismissed')));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('no update and an applied record older than 48 hours: no banner, green dot', async () => {
  const agent = process.env.LIVANTO_AGENT_OLD;
  const page = await openPage(browser.context);
  await page.goto(`${agent}/settings`);
  await page.getByText('Tempo ativo').waitFor();
  assert.equal(await dotState(page, 'current'), 'Versão atualizada');
  assert.equal(await page.getByTestId('update-banner').count(), 0);
  await page.getByText('Atualizado', { exact: true }).waitFor();
  await shot(page, 'banner-none-settings');
  assert.deepEqual(page.errors, []);
  await page.close();
});
