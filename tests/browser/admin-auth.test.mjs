// The admin password in Chromium: the screen works without logging in, the admin pages
// work behind the browser's own login.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import {
  Kiosk, activeSrc, bin, contentPage, launchBrowser, openDisplay, waitFor,
} from './kiosk.mjs';

const USER = 'operatore';
const PASSWORD = 'città segreta';

let kiosk;
let browser;

before(async () => {
  kiosk = await Kiosk.start({ 'pages/a.html': contentPage('A', '#1d4ed8'), 'pages/b.html': contentPage('B', '#15803d') });
  execFileSync(bin, ['set-admin-password', USER, '-admin-password-file', kiosk.passwordFile],
    { input: `${PASSWORD}\n${PASSWORD}\n` });
  kiosk.headers = { Authorization: `Basic ${Buffer.from(`${USER}:${PASSWORD}`).toString('base64')}` };
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await kiosk?.stop();
});

test('the display page needs no login and follows saves and commands', async (t) => {
  const anonymous = await fetch(kiosk.url('/api/config'));
  assert.equal(anonymous.status, 401, 'protection is on');
  const a = kiosk.url('/kiosk/assets/pages/a.html');
  const b = kiosk.url('/kiosk/assets/pages/b.html');
  await kiosk.saveConfig({ contents: [{ id: 'a', name: 'A', url: a, durationSeconds: 30, enabled: true }] });
  const { context, page, offsite } = await openDisplay(browser, kiosk);
  t.after(() => context.close());
  await waitFor(async () => (await activeSrc(page)) === a, { what: 'the content to show' });
  await kiosk.saveConfig({ contents: [{ id: 'b', name: 'B', url: b, durationSeconds: 30, enabled: true }] });
  await waitFor(async () => (await activeSrc(page)) === b, { what: 'the saved content to show' });
  await kiosk.command('info', {});
  // The overlay reads the open bootstrap route and QR image.
  await waitFor(() => page.evaluate(() => getComputedStyle(document.getElementById('kiosk-info')).display === 'grid'
    && document.getElementById('info-version').textContent !== '' && document.querySelector('#kiosk-info img').naturalWidth > 0),
  { what: 'the info overlay with its QR code' });
  const configReads = [];
  page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/config') configReads.push(r.status()); });
  await page.reload();
  await waitFor(async () => (await activeSrc(page)) === b, { what: 'the content after a reload' });
  assert.deepEqual(configReads, [401], 'the page reads the configuration once, and is refused without a prompt');
  assert.deepEqual(offsite, []);
});

for (const [how, contextOptions, address] of [
  ['credentials given to the browser', { httpCredentials: { username: USER, password: PASSWORD } }, ''],
  ['credentials in the address', {}, `${encodeURIComponent(USER)}:${encodeURIComponent(PASSWORD)}@`],
]) {
  test(`the settings page loads and saves with ${how}`, async (t) => {
    const context = await browser.newContext(contextOptions);
    t.after(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(kiosk.url('/kiosk/admin').replace('http://', `http://${address}`));
    await waitFor(() => page.inputValue('[name="kioskId"]'), { what: 'the settings form to be filled' });
    await page.fill('[name="name"]', `Saved with ${how}`);
    await page.click('button[type="submit"]');
    await waitFor(async () => (await kiosk.request('GET', '/api/config')).name === `Saved with ${how}`,
      { what: 'the save to reach the service' });
    assert.deepEqual(errors, []);
  });
}

test('without credentials the admin page asks for them', async (t) => {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  // Headless, the browser cannot show its login prompt and ends the navigation instead.
  await assert.rejects(page.goto(kiosk.url('/kiosk/admin')), /ERR_INVALID_AUTH_CREDENTIALS/);
  const response = await fetch(kiosk.url('/kiosk/admin'));
  assert.equal(response.status, 401);
  assert.equal(response.headers.get('www-authenticate'), 'Basic realm="ruk-kiosk", charset="UTF-8"');
});
