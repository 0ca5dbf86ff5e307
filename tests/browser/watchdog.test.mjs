// The display watchdog with real Chromium: the display and setup pages post heartbeats
// with what they show; a page whose renderer crashed or whose script froze goes quiet,
// and the service refreshes it and then restarts the browser (a stand-in systemctl
// notes the call). The settings page shows the state under its title.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Kiosk, contentPage, launchBrowser, waitFor } from './kiosk.mjs';

const W = 3; // seconds; the pages then beat every second

let kiosk;
let browser;

before(async () => {
  kiosk = await Kiosk.start({ 'pages/a.html': contentPage('A', '#1d4ed8') }, {
    args: [`-display-watchdog=${W}`],
    systemctl: '#!/bin/sh\necho "$*" >> systemctl.calls\n',
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await kiosk?.stop();
});

const display = async () => (await kiosk.request('GET', '/api/status')).display;
const restarts = async () => {
  try {
    return (await readFile(path.join(kiosk.dir, 'systemctl.calls'), 'utf8')).split('\n').filter(Boolean);
  } catch {
    return [];
  }
};
const logged = (line) => kiosk.log().split('\n').filter((l) => l.endsWith(` ${line}`)).length;

// A tab on pathname whose heartbeat posts are collected as parsed bodies.
async function open(t, pathname) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  t.after(() => context.close());
  const beats = [];
  context.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/display/heartbeat')) beats.push(JSON.parse(r.postData()));
  });
  const page = await context.newPage();
  await page.goto(kiosk.url(pathname));
  return { context, page, beats };
}

async function expectAlive(showing) {
  await waitFor(async () => {
    const d = await display();
    return d.state === 'alive' && d.showing === showing && d;
  }, { what: `alive showing ${showing}` });
}

// Quiet pages: first the refresh, then one browser restart, each W apart.
async function expectRecovery(before) {
  await waitFor(async () => logged('display stale: refresh sent') > before.refreshes, { timeout: 3 * W * 1000, what: 'the refresh' });
  assert.equal((await display()).state, 'stale');
  await waitFor(async () => (await restarts()).length > before.restarts, { timeout: 3 * W * 1000, what: 'the browser restart' });
  assert.equal((await restarts()).at(-1), 'restart ruk-kiosk-browser.service');
  assert.equal((await display()).state, 'recovering');
}

const counts = async () => ({ refreshes: logged('display stale: refresh sent'), restarts: (await restarts()).length });

describe('heartbeats', () => {
  test('the display page beats with the shown content and the setup page with "setup"', async (t) => {
    await kiosk.saveConfig({ contents: [] });
    const setup = await open(t, '/kiosk/view');
    await expectAlive('setup');
    assert.ok(setup.beats.every((b) => b.showing === 'setup' && b.page === setup.beats[0].page), JSON.stringify(setup.beats));
    await setup.context.close();

    // A content with an id shows its id; one without, its address.
    const a = kiosk.url('/kiosk/assets/pages/a.html');
    await kiosk.saveConfig({ contents: [{ id: 'a', url: a, durationSeconds: 0, enabled: true, persist: true }] });
    const view = await open(t, '/kiosk/view');
    await expectAlive('a');
    await kiosk.saveConfig({ contents: [{ id: '', url: a, durationSeconds: 0, enabled: true, persist: true }] });
    await expectAlive(a);
    // One page identifier per load, at least one beat per period (a second here).
    const seen = view.beats.length;
    await new Promise((r) => setTimeout(r, 2500));
    assert.ok(view.beats.length >= seen + 2, `${seen} then ${view.beats.length}`);
    assert.equal(new Set(view.beats.map((b) => b.page)).size, 1);
    assert.match(view.beats[0].page, /^[0-9a-z]{4,}$/);

    // The settings page's preview frame shows the display page but never beats for it.
    const admin = await open(t, '/kiosk/admin/-/config');
    await waitFor(async () => (await admin.page.textContent('#kiosk-display-state')) === 'Display: attivo',
      { what: 'the state line' });
    await admin.page.waitForSelector('iframe');
    await new Promise((r) => setTimeout(r, 2000));
    assert.deepEqual(admin.beats, []);
  });
});

describe('dead pages', () => {
  test('a crashed renderer stops the beats and the watchdog refreshes, then restarts', async (t) => {
    await kiosk.saveConfig({ contents: [] });
    const before = await counts();
    const { context, page } = await open(t, '/kiosk/view');
    await expectAlive('setup');
    const cdp = await context.newCDPSession(page);
    cdp.send('Page.crash').catch(() => {}); // answers never: the renderer is gone
    await expectRecovery(before);

    // A fresh page (as the restarted browser opens) makes it alive again.
    await open(t, '/kiosk/view');
    await expectAlive('setup');
  });

  test('a script frozen in a busy loop stops the beats too', async (t) => {
    await kiosk.saveConfig({ contents: [] });
    const { page } = await open(t, '/kiosk/view');
    await expectAlive('setup');
    const before = await counts();
    await page.evaluate(() => { setTimeout(() => { for (;;) { /* frozen */ } }, 0); });
    await expectRecovery(before);
  });
});

describe('settings page', () => {
  test('shows the watchdog state under its title', async (t) => {
    // Nothing beats now: after the other tests the display is stale or recovering.
    const admin = await open(t, '/kiosk/admin/-/config');
    const want = { stale: 'Display: non risponde', recovering: 'Display: riavvio in corso' }[(await display()).state];
    assert.ok(want, JSON.stringify(await display()));
    await waitFor(async () => (await admin.page.textContent('#kiosk-display-state')) === want, { what: want });
  });
});
