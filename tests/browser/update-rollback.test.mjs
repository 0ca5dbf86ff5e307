// The settings page's view of the last update and its rollback button, against a throwaway
// copy of the executable with what an install leaves beside it.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  access, chmod, copyFile, mkdir, mkdtemp, readFile, rm, stat, unlink, writeFile,
} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  Kiosk, bin, launchBrowser, screenshotDir, waitFor,
} from './kiosk.mjs';

const PREVIOUS_BUILD = '#!/bin/sh\necho "the kept build"\n';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(() => browser?.close());

// A copy of the executable in a folder of its own, started with a systemctl that records
// its arguments. `record` is the update record's members (none: no record); `kept` puts a
// previous build beside it.
async function installed(t, { record, kept }) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'ruk-kiosk-install-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const exe = path.join(dir, 'ruk-kiosk');
  await copyFile(bin, exe);
  await chmod(exe, 0o755);
  const files = {
    exe,
    previous: path.join(dir, '.ruk-kiosk.prev'),
    record: path.join(dir, '.ruk-kiosk.update'),
    systemctlLog: path.join(dir, 'systemctl.log'),
  };
  await writeRecord(files, record);
  if (kept) await writeFile(files.previous, PREVIOUS_BUILD);
  const systemctl = `#!/bin/sh\necho "$*" >> '${files.systemctlLog}'\n`;
  const kiosk = await Kiosk.start({}, { binary: exe, systemctl });
  t.after(() => kiosk.stop());
  return { kiosk, files };
}

async function writeRecord(files, record) {
  if (!record) {
    await rm(files.record, { force: true });
    return;
  }
  const r = { previous: '1.0', starts: 1, display: '', reason: '', ...record };
  await writeFile(files.record,
    `state=${r.state}\nversion=${r.version}\nprevious=${r.previous}\nstarts=${r.starts}\ndisplay=${r.display}\nreason=${r.reason}\n`);
}

const exists = (file) => access(file).then(() => true, () => false);

async function openSettings(t, kiosk, contextOptions = {}) {
  const context = await browser.newContext(contextOptions);
  const posts = [];
  context.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  t.after(async () => {
    await context.close();
    assert.deepEqual(errors, [], 'script errors in the admin page');
  });
  return { context, page, posts };
}

const text = (page, id) => page.locator(`#${id}`).textContent();

async function expectText(page, id, expected) {
  await waitFor(async () => (await text(page, id)) === expected, { what: `"${expected}" in ${id}` });
}

test('behind the admin password, the button puts the kept build back after the operator confirms', async (t) => {
  const { kiosk, files } = await installed(t, { record: { state: 'confirmed', version: '2.0' }, kept: true });
  const [user, password] = ['operatore', 'segreta'];
  execFileSync(bin, ['set-admin-password', user, '-admin-password-file', kiosk.passwordFile], { input: `${password}\n${password}\n` });
  const { page, posts } = await openSettings(t, kiosk, { httpCredentials: { username: user, password } });
  await page.goto(kiosk.url('/kiosk/admin'));
  await expectText(page, 'kiosk-update-state', 'Aggiornamento a 2.0 confermato');
  const button = page.locator('#kiosk-rollback');
  assert.equal(await button.isVisible(), true);
  assert.equal(await button.textContent(), 'Ripristina versione precedente');
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, 'admin-rollback.png'), fullPage: true });

  // Declined: nothing is sent. The display action after it is a marker that the click's
  // requests, had there been any, have left.
  const dialogs = [];
  page.once('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await button.click();
  await page.click('#kiosk-show-info');
  await expectText(page, 'kiosk-action-status', 'Pagina info visualizzata');
  assert.deepEqual(posts, ['/api/display/info']);
  assert.equal(await exists(files.previous), true);

  page.once('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  await button.click();
  await expectText(page, 'kiosk-action-status', 'rolled back to 1.0');
  assert.equal(dialogs.length, 2);
  assert.match(dialogs[0], /versione precedente/);
  assert.deepEqual(posts, ['/api/display/info', '/api/update/rollback']);
  await waitFor(async () => (await exists(files.systemctlLog)) && readFile(files.systemctlLog, 'utf8'),
    { what: 'the service to be restarted' });
  assert.equal(await readFile(files.systemctlLog, 'utf8'), 'restart ruk-kiosk.service\n');
  assert.equal(await exists(files.previous), false);
  assert.equal(await readFile(files.exe, 'utf8'), PREVIOUS_BUILD);

  await expectText(page, 'kiosk-update-state', 'Aggiornamento a 2.0 annullato: requested by the operator');
  assert.equal(await button.isVisible(), false);
});

test('each status poll shows the record and the button as they are now; a failed poll changes nothing', async (t) => {
  const { kiosk, files } = await installed(t, {});
  const { version } = await kiosk.request('GET', '/api/version');
  const { context, page, posts } = await openSettings(t, kiosk);
  // The clock runs until the page has loaded, then moves only when the test moves it.
  await context.clock.install();
  await page.goto(kiosk.url('/kiosk/admin'));
  await expectText(page, 'kiosk-update-state', `Versione ${version}`);
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const button = page.locator('#kiosk-rollback');
  assert.equal(await button.isVisible(), false);

  const nextPoll = async () => {
    const polled = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status');
    await page.clock.runFor(10000);
    await polled;
  };
  for (const [record, kept, shown] of [
    [{ state: 'trial', version: '2.0' }, true, 'Aggiornamento a 2.0 in prova'],
    [{ state: 'confirmed', version: '2.0' }, false, 'Aggiornamento a 2.0 confermato'],
    [{ state: 'rolled-back', version: '2.0', reason: '<b>x</b>' }, false, 'Aggiornamento a 2.0 annullato: <b>x</b>'],
    [{ state: 'confirmed', version: '3.1' }, true, 'Aggiornamento a 3.1 confermato'],
  ]) {
    await writeRecord(files, record);
    if (kept) await writeFile(files.previous, PREVIOUS_BUILD);
    else await rm(files.previous, { force: true });
    await nextPoll();
    await expectText(page, 'kiosk-update-state', shown);
    assert.equal(await button.isVisible(), kept, `${record.state}: button shown`);
    assert.equal(await page.locator('#kiosk-update-state *').count(), 0, `${record.state}: text, not markup`);
  }

  // A poll that fails (the service restarting) leaves the page as it was; the next one
  // that gets through updates it.
  await page.route('**/api/status', (route) => route.abort('connectionrefused'));
  await writeRecord(files, { state: 'trial', version: '3.2' });
  const refused = page.waitForEvent('requestfailed', (r) => new URL(r.url()).pathname === '/api/status');
  await page.clock.runFor(10000);
  await refused;
  assert.equal(await text(page, 'kiosk-update-state'), 'Aggiornamento a 3.1 confermato');
  assert.equal(await button.isVisible(), true);
  await page.unroute('**/api/status');
  await nextPoll();
  await expectText(page, 'kiosk-update-state', 'Aggiornamento a 3.2 in prova');

  // The kept build went away after the page last looked: the service's refusal shows,
  // nothing is restarted, and the page reads the record again.
  await unlink(files.previous);
  page.once('dialog', (d) => d.accept());
  await button.click();
  await expectText(page, 'kiosk-action-status', 'no previous version');
  assert.deepEqual(posts, ['/api/update/rollback']);
  await waitFor(async () => !(await button.isVisible()), { what: 'the button to hide' });
  assert.equal(await exists(files.systemctlLog), false);
  assert.equal((await stat(files.exe)).size, (await stat(bin)).size, 'the executable is untouched');
});
