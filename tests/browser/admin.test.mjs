// The admin application in Chromium against the running service: the shell with its
// menu and path addresses, the settings page and the contents page.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Kiosk, activeSrc, contentPage, launchBrowser, openDisplay, screenshotDir, waitFor,
} from './kiosk.mjs';

let kiosk;
let browser;

before(async () => {
  kiosk = await Kiosk.start({
    'pages/a.html': contentPage('A', '#1d4ed8'),
    'pages/b.html': contentPage('B', '#15803d'),
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await kiosk?.stop();
});

const asset = (name) => kiosk.url(`/kiosk/assets/pages/${name}.html`);

const stored = () => [
  { id: 'a', name: 'Pagina A', url: asset('a'), durationSeconds: 30, enabled: true, persist: true },
  { id: 'b', name: 'Pagina B', url: asset('b'), durationSeconds: 45, enabled: false, persist: false },
];

// The configuration every test starts from: two contents, one sound and the five
// arguments the service starts the browser with by default.
async function reset(members = {}) {
  return kiosk.saveConfig({
    managementUrl: 'http://kiosk.local:8080',
    chromiumPath: '/usr/bin/chromium',
    chromiumArgs: ['--kiosk', '--noerrdialogs', '--disable-infobars', '--incognito', '--check-for-update-interval=31536000'],
    contents: stored(),
    sounds: { victory: '/kiosk/assets/sounds/victory.wav', ding: '/kiosk/assets/sounds/ding.wav' },
    ...members,
  });
}

// An admin tab for one test. Every request is recorded; the service's own origin is
// the only one the page may reach, besides the addresses in `elsewhere` (the preview
// frame shows whatever the display is told to open).
async function openAdmin(t, pathname, { setup, elsewhere = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const requests = [];
  context.on('request', (r) => {
    requests.push({ method: r.method(), url: new URL(r.url()), body: r.postData(), type: r.headers()['content-type'] });
  });
  if (setup) await setup(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  t.after(async () => {
    await context.close();
    assert.deepEqual(errors, [], 'script errors in the admin page');
    const offsite = requests.filter((r) => r.url.origin !== kiosk.base && !elsewhere.includes(r.url.href));
    assert.deepEqual(offsite.map((r) => r.url.href), [], 'requests outside the service');
  });
  await page.goto(kiosk.url(pathname));
  const api = (method, route) => requests.filter((r) => r.method === method && r.url.pathname === route);
  return { context, page, requests, api };
}

const settingsShown = (page) => page.locator('#kiosk-config-form').waitFor();
const contentsShown = (page) => page.locator('#kiosk-contents-form').waitFor();

// The page has filled itself from the service.
async function settingsLoaded(page) {
  await settingsShown(page);
  await waitFor(() => page.inputValue('[name="kioskId"]'), { what: 'the settings form to be filled' });
}

async function contentsLoaded(page, rows = stored().length) {
  await contentsShown(page);
  await waitFor(async () => (await page.locator('#kiosk-contents tr').count()) === rows, { what: `${rows} rows` });
}

const statusText = (page, id) => page.locator(`#${id}`).textContent();

async function expectStatus(page, id, text) {
  await waitFor(async () => (await statusText(page, id)) === text, { what: `"${text}" in ${id}` });
}

const menu = (page) => page.locator('.ruk-menu a');

async function go(page, label) {
  await menu(page).filter({ hasText: label }).click();
}

async function screenshot(page, name) {
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name), fullPage: true });
}

describe('shell', () => {
  before(() => reset());

  for (const start of ['/kiosk/admin', '/kiosk/admin/']) {
    test(`${start} opens the settings page at its path address`, async (t) => {
      const { page, requests } = await openAdmin(t, start);
      await settingsShown(page);
      assert.equal(new URL(page.url()).pathname, '/kiosk/admin/-/config');
      assert.equal(await page.title(), 'RUK Kiosk');
      assert.deepEqual(await menu(page).allTextContents(), ['Config', 'Contenuti']);
      assert.deepEqual(await menu(page).evaluateAll((links) => links.map((a) => a.getAttribute('href'))), ['#/config', '#/contents']);
      assert.equal(await page.locator('#loader').count(), 0, 'the start overlay is gone');

      const modules = requests.filter((r) => r.url.pathname.startsWith('/modules/'));
      assert.ok(modules.length >= 8, `framework, libraries and pages loaded: ${modules.map((r) => r.url.pathname)}`);
      for (const r of modules) assert.equal(r.url.searchParams.get('v'), 'v1', `${r.url.pathname}${r.url.search}`);
    });
  }

  test('menu links, back and forward change pages without reloading the start page', async (t) => {
    const { page, requests } = await openAdmin(t, '/kiosk/admin');
    await settingsLoaded(page);
    const starts = () => requests.filter((r) => /^\/kiosk\/admin(\/|$)/.test(r.url.pathname)).length;

    await go(page, 'Contenuti');
    await contentsLoaded(page);
    assert.equal(new URL(page.url()).pathname, '/kiosk/admin/-/contents');
    assert.equal(await page.title(), 'Contenuti');
    assert.equal(await page.locator('#kiosk-config-form').count(), 0, 'the previous page was removed');

    await page.goBack();
    await settingsShown(page);
    assert.equal(new URL(page.url()).pathname, '/kiosk/admin/-/config');
    assert.equal(await page.title(), 'RUK Kiosk');

    await page.goForward();
    await contentsShown(page);
    assert.equal(new URL(page.url()).pathname, '/kiosk/admin/-/contents');
    assert.equal(starts(), 1, 'the start page was loaded once');
    // Each page module and the shared template file are fetched once however often
    // the pages are shown.
    const fetched = (name) => requests.filter((r) => r.url.pathname === `/modules/kiosk/cnt/js/${name}`).length;
    assert.deepEqual([fetched('manager.js'), fetched('contents.js'), fetched('templates.html')], [1, 1, 1]);
    assert.equal(requests.filter((r) => /ping/.test(r.url.pathname)).length, 0, 'no connectivity poll');
  });

  test('the connection indicator follows the browser going offline and back online', async (t) => {
    const { context, page } = await openAdmin(t, '/kiosk/admin');
    await settingsShown(page);
    const indicator = page.locator('.ruk-status');
    const shows = async (text, offline) => {
      await waitFor(async () => (await indicator.textContent()) === text, { what: `"${text}" in the indicator` });
      assert.equal(await indicator.evaluate((el) => el.classList.contains('is-offline')), offline);
    };
    await shows('Connesso', false);
    await context.setOffline(true);
    await shows('Connessione assente', true);
    await context.setOffline(false);
    await shows('Connesso', false);
  });

  test('a page address opens its page directly; an unknown one shows the not-found page', async (t) => {
    const { page } = await openAdmin(t, '/kiosk/admin/-/contents');
    await contentsLoaded(page);
    assert.equal(await page.title(), 'Contenuti');
    await page.reload();
    await contentsLoaded(page);

    await page.goto(kiosk.url('/kiosk/admin/-/nothing'));
    await page.locator('.ruk-not-found').waitFor();
    assert.match(await page.locator('.ruk-not-found').textContent(), /Pagina non trovata/);
    assert.equal(await page.locator('#kiosk-config-form, #kiosk-contents-form').count(), 0);
    assert.equal(new URL(page.url()).pathname, '/kiosk/admin/-/nothing');

    // A malformed escape is just a name no entry has.
    await page.goto(kiosk.url('/kiosk/admin#/%zz'));
    await page.locator('.ruk-not-found').waitFor();
  });

  test('an application that cannot be loaded shows the general error notice', async (t) => {
    const { page } = await openAdmin(t, '/kiosk/admin', {
      setup: (context) => context.route('**/modules/kiosk/cnt/js/kiosk.js*', (route) => route.fulfill({ status: 404, body: 'gone' })),
    });
    const notice = page.locator('.ruk-load-error');
    await notice.waitFor();
    assert.match(await notice.textContent(), /Ricarica la pagina/);
    assert.equal(await notice.locator('a').getAttribute('href'), '/');
    assert.equal(await page.locator('#loader').count(), 0);
  });

  test('without scripts only the notice shows', async () => {
    const context = await browser.newContext({ javaScriptEnabled: false });
    try {
      const page = await context.newPage();
      await page.goto(kiosk.url('/kiosk/admin'));
      assert.equal((await page.locator('body').innerText()).trim(), 'Questo programma richiede che javascript sia attivo nel browser.');
    } finally {
      await context.close();
    }
  });
});

describe('settings page', () => {
  test('fills the form and saves the edited fields over the configuration as loaded', async (t) => {
    const before = await reset();
    const { page, api } = await openAdmin(t, '/kiosk/admin');
    await settingsLoaded(page);
    for (const [name, value] of Object.entries({
      kioskId: 'browser-test', name: 'Browser test', frameUrl: 'about:blank', managementUrl: 'http://kiosk.local:8080', chromiumPath: '/usr/bin/chromium',
    })) {
      assert.equal(await page.inputValue(`[name="${name}"]`), value, name);
    }
    assert.equal(await page.inputValue('[name="chromiumArgs"]'), before.chromiumArgs.join('\n'));
    await screenshot(page, 'admin-settings.png');

    await page.fill('[name="name"]', '  Sala riunioni  ');
    await page.fill('[name="frameUrl"]', '');
    await page.fill('[name="chromiumArgs"]', '   \n  --kiosk  \n\n --lang=it IT \n');
    await page.click('button[type="submit"]');
    await expectStatus(page, 'kiosk-save-status', 'Configurazione salvata');

    const [put] = api('PUT', '/api/config');
    assert.equal(put.type, 'application/json');
    const sent = JSON.parse(put.body);
    assert.deepEqual(sent.chromiumArgs, ['--kiosk', '--lang=it IT']);
    assert.equal(sent.name, '  Sala riunioni  ', 'the page does not trim');
    assert.equal(sent.frameUrl, '');
    assert.deepEqual(sent.contents, before.contents, 'contents go back as loaded');
    assert.deepEqual(sent.sounds, before.sounds, 'sounds go back as loaded');
    assert.equal(sent.lastModifiedAt, before.lastModifiedAt);

    // The form shows the configuration as the service stored it.
    assert.equal(await page.inputValue('[name="frameUrl"]'), 'about:blank');
    assert.equal(await page.inputValue('[name="name"]'), 'Sala riunioni');
    const now = await kiosk.request('GET', '/api/config');
    assert.deepEqual([now.name, now.frameUrl, now.chromiumArgs], ['Sala riunioni', 'about:blank', ['--kiosk', '--lang=it IT']]);
  });

  test('a rejected save shows the service error and keeps the configuration', async (t) => {
    const before = await reset({ chromiumArgs: [] });
    const { page } = await openAdmin(t, '/kiosk/admin');
    await settingsLoaded(page);
    assert.equal(await page.inputValue('[name="chromiumArgs"]'), '');
    await page.fill('[name="kioskId"]', '   ');
    await page.click('button[type="submit"]');
    await expectStatus(page, 'kiosk-save-status', 'kioskId is required');
    assert.equal(await page.inputValue('[name="kioskId"]'), '   ', 'the field keeps what was typed');
    assert.deepEqual(await kiosk.request('GET', '/api/config'), before);
  });

  test('the four actions send their requests and show their texts', async (t) => {
    await reset();
    const { page, api } = await openAdmin(t, '/kiosk/admin');
    await settingsLoaded(page);

    await page.click('#kiosk-show-info');
    await expectStatus(page, 'kiosk-action-status', 'Pagina info visualizzata');
    await page.click('#kiosk-force-refresh');
    await expectStatus(page, 'kiosk-action-status', 'Refresh richiesto');
    await page.click('#kiosk-victory');
    await expectStatus(page, 'kiosk-action-status', 'Fanfara inviata');
    const [sound] = api('POST', '/api/display/sound');
    assert.equal(sound.type, 'application/json');
    assert.deepEqual(JSON.parse(sound.body), { sound: 'victory' });
    assert.equal(api('POST', '/api/display/victory').length, 0);

    // Held until the progress text has been seen; the feed of this service cannot be
    // reached, so the check fails with the service's own error.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/update', async (route) => { await held; await route.continue(); });
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/update'));
    await page.click('#kiosk-update');
    await expectStatus(page, 'kiosk-action-status', 'Verifica aggiornamento in corso...');
    release();
    const response = await reply;
    assert.ok(!response.ok(), `update check against an unreachable feed: ${response.status()}`);
    const { error } = await response.json();
    assert.ok(error);
    await expectStatus(page, 'kiosk-action-status', error);
    assert.deepEqual(['info', 'refresh'].map((r) => api('POST', `/api/display/${r}`).length), [1, 1]);
  });

  test('the update result shows its message, else the fixed text', async (t) => {
    await reset();
    const { page } = await openAdmin(t, '/kiosk/admin');
    await settingsLoaded(page);
    for (const [message, shown] of [['already up to date', 'already up to date'], ['', 'Aggiornamento completato']]) {
      await page.route('**/api/update', (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify({ currentVersion: '1.0.0', updated: false, message }),
      }));
      await page.click('#kiosk-update');
      await expectStatus(page, 'kiosk-action-status', shown);
      await page.unroute('**/api/update');
    }
  });
});

test('failures without an error text show the fixed texts; failed display actions show nothing', async (t) => {
  await reset();
  const { page } = await openAdmin(t, '/kiosk/admin');
  await settingsLoaded(page);
  const broken = (route) => route.fulfill({ status: 502, contentType: 'text/plain', body: 'Bad Gateway' });
  await page.route('**/api/config', (route) => (route.request().method() === 'PUT' ? broken(route) : route.continue()));
  await page.route('**/api/update', broken);
  await page.route('**/api/display/*', broken);

  await page.click('button[type="submit"]');
  await expectStatus(page, 'kiosk-save-status', 'Errore nel salvataggio');
  await page.click('#kiosk-update');
  await expectStatus(page, 'kiosk-action-status', 'Errore aggiornamento');
  for (const button of ['#kiosk-show-info', '#kiosk-force-refresh', '#kiosk-victory']) {
    const reply = page.waitForResponse((r) => r.status() === 502);
    await page.click(button);
    await reply;
    assert.equal(await statusText(page, 'kiosk-action-status'), 'Errore aggiornamento', `${button} leaves the text`);
  }

  await go(page, 'Contenuti');
  await contentsLoaded(page);
  await page.locator('#kiosk-contents tr').nth(0).locator('.kiosk-open-content').click();
  await expectStatus(page, 'kiosk-contents-save-status', 'Errore apertura contenuto');
  await page.click('#kiosk-contents-form button[type="submit"]');
  await expectStatus(page, 'kiosk-contents-save-status', 'Errore nel salvataggio');
});

describe('contents page', () => {
  test('fills the table; add leaves one empty row; a save keeps the rows with a name or URL', async (t) => {
    const before = await reset();
    const { page, api } = await openAdmin(t, '/kiosk/admin/-/contents');
    await contentsLoaded(page);
    const rows = page.locator('#kiosk-contents tr');
    const row = (i) => rows.nth(i);
    assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.getAttribute('data-id'))), ['a', 'b']);
    assert.equal(await row(1).locator('.kiosk-content-name').inputValue(), 'Pagina B');
    assert.equal(await row(1).locator('.kiosk-content-url').inputValue(), asset('b'));
    assert.equal(await row(1).locator('.kiosk-content-duration').inputValue(), '45');
    assert.deepEqual([await row(0).locator('.kiosk-content-enabled').isChecked(), await row(1).locator('.kiosk-content-enabled').isChecked()], [true, false]);
    assert.deepEqual([await row(0).locator('.kiosk-content-persist').isChecked(), await row(1).locator('.kiosk-content-persist').isChecked()], [true, false]);
    await screenshot(page, 'admin-contents.png');

    await page.click('#kiosk-add-content');
    await page.click('#kiosk-add-content');
    assert.equal(await rows.count(), 3, 'two adds without typing leave one empty row');
    const fresh = row(2);
    assert.match(await fresh.getAttribute('data-id'), /^content-\d{13}-\d{1,4}$/);
    assert.deepEqual([
      await fresh.locator('.kiosk-content-enabled').isChecked(), await fresh.locator('.kiosk-content-persist').isChecked(),
      await fresh.locator('.kiosk-content-duration').inputValue(), await fresh.locator('.kiosk-content-name').inputValue(),
    ], [true, true, '0', '']);

    // Row b emptied (left out), the new row with only a name: that is the second kept
    // row, so the service names index 1.
    await fresh.locator('.kiosk-content-name').fill('Solo nome');
    await row(1).locator('.kiosk-content-name').fill('');
    await row(1).locator('.kiosk-content-url').fill('');
    await page.click('#kiosk-contents-form button[type="submit"]');
    await expectStatus(page, 'kiosk-contents-save-status', 'contents[1].url is required');
    const rejected = JSON.parse(api('PUT', '/api/config')[0].body);
    assert.deepEqual(rejected.contents.map((c) => c.name), ['Pagina A', 'Solo nome']);
    assert.deepEqual(Object.keys(rejected.contents[1]), ['id', 'name', 'url', 'durationSeconds', 'enabled', 'persist']);
    assert.equal(await rows.count(), 3, 'the table keeps what was entered');

    await fresh.locator('.kiosk-content-url').fill(asset('b'));
    await fresh.locator('.kiosk-content-duration').fill('12');
    await page.click('#kiosk-contents-form button[type="submit"]');
    await expectStatus(page, 'kiosk-contents-save-status', 'Contenuti salvati');
    const sent = JSON.parse(api('PUT', '/api/config')[1].body);
    assert.deepEqual(sent.sounds, before.sounds, 'keys the page does not show go back as loaded');
    assert.deepEqual(sent.chromiumArgs, before.chromiumArgs);
    const now = await kiosk.request('GET', '/api/config');
    assert.deepEqual(now.contents.map((c) => [c.name, c.url, c.durationSeconds]), [['Pagina A', asset('a'), 30], ['Solo nome', asset('b'), 12]]);
    assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.getAttribute('data-id'))), now.contents.map((c) => c.id), 'the table shows the stored list');
  });

  test('"Apri" opens a new row with its own address and a stored row as stored', async (t) => {
    await reset();
    const display = await openDisplay(browser, kiosk);
    t.after(() => display.context.close());
    const address = 'https://127.0.0.1:9/nuovo';
    const { page, api } = await openAdmin(t, '/kiosk/admin/-/contents', { elsewhere: [address] });
    await contentsLoaded(page);
    const rows = page.locator('#kiosk-contents tr');

    // A new row is opened with its own values before any save.
    await page.click('#kiosk-add-content');
    await rows.nth(2).locator('.kiosk-content-url').fill(address);
    await rows.nth(2).locator('.kiosk-open-content').click();
    await expectStatus(page, 'kiosk-contents-save-status', 'Contenuto aperto sulla TV');
    const [open] = api('POST', '/api/display/open');
    assert.equal(open.type, 'application/json');
    const sent = JSON.parse(open.body);
    assert.deepEqual(Object.keys(sent), ['id', 'name', 'url', 'durationSeconds', 'enabled', 'persist']);
    assert.equal(sent.url, address);
    await waitFor(async () => (await activeSrc(display.page)) === address, { what: 'the new row on the display' });

    // The stored, enabled row opens its stored address, not the unsaved edit.
    await rows.nth(0).locator('.kiosk-content-url').fill(asset('b'));
    await rows.nth(0).locator('.kiosk-open-content').click();
    await waitFor(async () => (await activeSrc(display.page)) === asset('a'), { what: 'the stored content on the display' });

    // An empty new row is sent as it is; the service refuses it and the page shows why.
    await page.click('#kiosk-add-content');
    await rows.nth(3).locator('.kiosk-open-content').click();
    await expectStatus(page, 'kiosk-contents-save-status', 'content not found');
    assert.equal(api('POST', '/api/display/open').length, 3);
  });

  test('a list without contents or ids; durations as read back; the browser\'s own checks', async (t) => {
    await reset({ contents: [] });
    const { page, api } = await openAdmin(t, '/kiosk/admin/-/contents');
    await contentsShown(page);
    await waitFor(() => api('GET', '/api/config').length, { what: 'the load' });
    await page.click('#kiosk-contents-form button[type="submit"]');
    await expectStatus(page, 'kiosk-contents-save-status', 'Contenuti salvati');
    assert.deepEqual(JSON.parse(api('PUT', '/api/config')[0].body).contents, []);

    // A stored content without an id gets one on the page, and the next save stores it.
    await reset({ contents: [{ id: '', name: 'Senza id', url: asset('a'), durationSeconds: 5, enabled: true, persist: false }] });
    await go(page, 'Config');
    await settingsLoaded(page);
    await go(page, 'Contenuti');
    await contentsLoaded(page, 1);
    const row = page.locator('#kiosk-contents tr').nth(0);
    const id = await row.getAttribute('data-id');
    assert.match(id, /^content-\d{13}-\d{1,4}$/);

    // "Apri" is no form submit: a fraction goes out cut to its whole part.
    await row.locator('.kiosk-content-duration').fill('2.5');
    await row.locator('.kiosk-open-content').click();
    await expectStatus(page, 'kiosk-contents-save-status', 'Contenuto aperto sulla TV');
    assert.equal(JSON.parse(api('POST', '/api/display/open')[0].body).durationSeconds, 2);

    // The browser refuses to submit a negative or fractional duration.
    const puts = api('PUT', '/api/config').length;
    for (const bad of ['-1', '2.5']) {
      await row.locator('.kiosk-content-duration').fill(bad);
      await page.click('#kiosk-contents-form button[type="submit"]');
      assert.equal(await row.locator('.kiosk-content-duration').evaluate((input) => input.validity.valid), false, bad);
    }
    await row.locator('.kiosk-content-duration').fill('7');
    await page.click('#kiosk-contents-form button[type="submit"]');
    await expectStatus(page, 'kiosk-contents-save-status', 'Contenuti salvati');
    assert.equal(api('PUT', '/api/config').length, puts + 1, 'only the valid submit was sent');
    const now = await kiosk.request('GET', '/api/config');
    assert.deepEqual(now.contents.map((c) => [c.id, c.durationSeconds]), [[id, 7]]);
  });

  test('a removed row comes back when the page is entered again, as nothing was saved', async (t) => {
    await reset();
    const { page, api } = await openAdmin(t, '/kiosk/admin/-/contents');
    await contentsLoaded(page);
    await page.locator('#kiosk-contents tr').nth(0).locator('.kiosk-remove-content').click();
    assert.equal(await page.locator('#kiosk-contents tr').count(), 1);
    await go(page, 'Config');
    await settingsLoaded(page);
    await go(page, 'Contenuti');
    await contentsLoaded(page, 2);
    assert.equal(api('PUT', '/api/config').length, 0);
  });
});

test('entering each page three times leaves one handler per trigger', async (t) => {
  await reset();
  const { page, api } = await openAdmin(t, '/kiosk/admin');
  await settingsLoaded(page);
  for (let i = 0; i < 2; i++) {
    await go(page, 'Contenuti');
    await contentsLoaded(page);
    await go(page, 'Config');
    await settingsLoaded(page);
  }
  // Each click's requests all leave in its handlers, before any reply can arrive.
  await page.route('**/api/update', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"message":"ok"}' }));
  for (const [button, text] of [
    ['#kiosk-show-info', 'Pagina info visualizzata'], ['#kiosk-force-refresh', 'Refresh richiesto'],
    ['#kiosk-victory', 'Fanfara inviata'], ['#kiosk-update', 'ok'],
  ]) {
    await page.click(button);
    await expectStatus(page, 'kiosk-action-status', text);
    await page.click('#kiosk-show-info');  // so each text differs from the last
    await expectStatus(page, 'kiosk-action-status', 'Pagina info visualizzata');
  }
  await page.click('button[type="submit"]');
  await expectStatus(page, 'kiosk-save-status', 'Configurazione salvata');
  await go(page, 'Contenuti');
  await contentsLoaded(page);
  await page.locator('#kiosk-contents tr').nth(0).locator('.kiosk-open-content').click();
  await expectStatus(page, 'kiosk-contents-save-status', 'Contenuto aperto sulla TV');
  await page.click('#kiosk-contents-form button[type="submit"]');
  await expectStatus(page, 'kiosk-contents-save-status', 'Contenuti salvati');
  assert.deepEqual(
    ['info', 'refresh', 'sound'].map((route) => api('POST', `/api/display/${route}`).length).concat(
      api('POST', '/api/update').length, api('PUT', '/api/config').length, api('POST', '/api/display/open').length),
    [5, 1, 1, 1, 2, 1]);
});

test('a save before this visit\'s load has succeeded is refused on the page', async (t) => {
  await reset();
  let failLoads = true;
  // Only the admin page's own loads fail; the preview frame gets its configuration.
  const { page, api } = await openAdmin(t, '/kiosk/admin', {
    setup: (context) => context.route('**/api/config', (route) => (
      failLoads && route.request().method() === 'GET' && route.request().frame().parentFrame() === null
        ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"boom"}' })
        : route.continue())),
  });
  const refused = 'Configurazione non caricata: ricarica la pagina';
  await settingsShown(page);
  await page.fill('[name="kioskId"]', 'typed');
  await page.click('button[type="submit"]');
  await expectStatus(page, 'kiosk-save-status', refused);
  await go(page, 'Contenuti');
  await contentsShown(page);
  assert.equal(await page.locator('#kiosk-contents tr').count(), 0, 'a failed load leaves the table empty');
  await page.click('#kiosk-contents-form button[type="submit"]');
  await expectStatus(page, 'kiosk-contents-save-status', refused);

  // Both pages loaded once; a later visit whose load fails is refused all the same.
  failLoads = false;
  await go(page, 'Config');
  await settingsLoaded(page);
  await go(page, 'Contenuti');
  await contentsLoaded(page);
  failLoads = true;
  await go(page, 'Config');
  await settingsShown(page);
  await page.fill('[name="kioskId"]', 'typed');
  await page.click('button[type="submit"]');
  await expectStatus(page, 'kiosk-save-status', refused);
  await go(page, 'Contenuti');
  await contentsShown(page);
  await page.click('#kiosk-contents-form button[type="submit"]');
  await expectStatus(page, 'kiosk-contents-save-status', refused);
  assert.equal(api('PUT', '/api/config').length, 0);
});
