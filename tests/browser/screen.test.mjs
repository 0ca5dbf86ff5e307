// The screen schedule in Chromium: the display page goes black and stops on "off",
// resumes where the rotation would be on "on" and reloads after a long time off; the
// settings page saves a schedule and drives the override.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  Kiosk, activeSrc, contentPage, frames, launchBrowser, openDisplay, settled, waitFor,
} from './kiosk.mjs';

let kiosk;
let browser;

before(async () => {
  kiosk = await Kiosk.start({
    'pages/a.html': contentPage('A', '#1d4ed8'),
    'pages/b.html': contentPage('B', '#15803d'),
    'pages/c.html': contentPage('C', '#b45309'),
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await kiosk?.stop();
});

const asset = (name) => kiosk.url(`/kiosk/assets/pages/${name}.html`);
const content = (name, members = {}) => ({ id: name, url: asset(name), durationSeconds: 2, enabled: true, persist: false, ...members });

// What covers the middle of the screen, and whether the black cover shows anything.
const screenState = (p) => p.evaluate(() => {
  const cover = document.getElementById('kiosk-screen-off');
  const top = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
  return { covered: top === cover, background: getComputedStyle(cover).backgroundColor, text: cover.textContent };
});

async function setScreen(p, state) {
  await kiosk.command('screen', { state });
  await waitFor(async () => (await screenState(p)).covered === (state === 'off'), { what: `screen ${state}` });
}

async function display(t, contents, query = '') {
  await kiosk.request('POST', '/api/display/screen', { state: 'auto' });
  await kiosk.saveConfig({ contents });
  const opened = await openDisplay(browser, kiosk, { clock: true });
  if (query) {
    await opened.page.goto(kiosk.url(`/kiosk/view${query}`));
    await settled(opened.page);
  }
  t.after(() => opened.context.close());
  return opened;
}

describe('display page', () => {
  test('goes black and stops on "off", resumes where the rotation would be on "on"', async (t) => {
    const { page: p, context } = await display(t, [content('a', { persist: true }), content('b'), content('c')]);
    await waitFor(async () => (await activeSrc(p)) === asset('a'), { what: 'A on screen' });
    await context.clock.runFor(1000);

    await setScreen(p, 'off');
    assert.deepEqual(await screenState(p), { covered: true, background: 'rgb(0, 0, 0)', text: '' });
    // Four seconds dark: nothing turns, and A's frame stays loaded behind the cover.
    await context.clock.runFor(4000);
    assert.equal(await activeSrc(p), asset('a'));
    assert.equal((await frames(p)).loads.A, 1);

    // 5 s after A came up the rotation (2 s each) would be 1 s into C.
    await setScreen(p, 'on');
    assert.equal(await activeSrc(p), asset('c'));
    await context.clock.runFor(1000);
    await waitFor(async () => (await activeSrc(p)) === asset('a'), { what: 'A after the rest of C' });
    assert.equal((await frames(p)).loads.A, 1, 'a short time off reloads nothing');
  });

  for (const { offMs, loads } of [{ offMs: 1000, loads: 1 }, { offMs: 3000, loads: 2 }]) {
    test(`off for ${offMs} ms with a 2 s threshold loads the content ${loads} time(s)`, async (t) => {
      const { page: p, context } = await display(t, [content('a', { durationSeconds: 0, persist: true })],
        '?screenReloadAfter=2');
      await waitFor(async () => (await frames(p)).loads.A === 1, { what: 'A to load' });
      await setScreen(p, 'off');
      await context.clock.runFor(offMs);
      await setScreen(p, 'on');
      await waitFor(async () => (await frames(p)).loads.A === loads, { what: `A loaded ${loads} time(s)` });
      await context.clock.runFor(500);
      assert.equal((await frames(p)).loads.A, loads);
    });
  }
});

describe('settings page', () => {
  test('saves a schedule, shows refusals, and drives the override', async (t) => {
    await kiosk.request('PUT', '/api/schedule', { on: [] });
    await kiosk.request('POST', '/api/display/screen', { state: 'auto' });
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    t.after(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(kiosk.url('/kiosk/admin'));
    const status = (id, text) => waitFor(async () => (await page.textContent(`#${id}`)) === text, { what: `"${text}"` });
    await status('kiosk-screen-state', 'Schermo acceso');

    await page.click('#kiosk-add-window');
    const row = page.locator('#kiosk-windows tr').first();
    assert.deepEqual(await row.locator('label.kiosk-day').allTextContents(),
      [' Lun', ' Mar', ' Mer', ' Gio', ' Ven', ' Sab', ' Dom']);
    await row.locator('input[data-day="sat"]').check();
    await row.locator('input[data-day="mon"]').uncheck();
    await row.locator('.kiosk-window-from').fill('9:00');
    await page.click('#kiosk-add-date');
    await page.locator('.kiosk-off-date-value').first().fill('2030-12-25');
    await page.click('#kiosk-save-schedule');
    await status('kiosk-schedule-status', 'on[0].from must be HH:MM');
    assert.deepEqual(await kiosk.request('GET', '/api/schedule'), { on: [], offDates: [] });

    await row.locator('.kiosk-window-from').fill('09:00');
    await row.locator('.kiosk-window-to').fill('18:30');
    await page.click('#kiosk-save-schedule');
    await status('kiosk-schedule-status', 'Programmazione salvata');
    assert.deepEqual(await kiosk.request('GET', '/api/schedule'), {
      on: [{ days: ['tue', 'wed', 'thu', 'fri', 'sat'], from: '09:00', to: '18:30' }], offDates: ['2030-12-25'],
    });

    // The saved window may be open or closed at this hour: override to the other state first.
    const scheduled = (await kiosk.request('GET', '/api/display/screen')).state;
    const on = ['#kiosk-screen-on', /^Schermo acceso/, 'on'];
    const off = ['#kiosk-screen-off', /^Schermo spento/, 'off'];
    for (const [i, [button, shown, what]] of (scheduled === 'on' ? [off, on] : [on, off]).entries()) {
      await page.click(button);
      await waitFor(async () => shown.test(await page.textContent('#kiosk-screen-state')), { what });
      if (i === 0) assert.equal((await kiosk.request('GET', '/api/display/screen')).reason, 'override');
    }
    await page.click('#kiosk-screen-auto');
    await waitFor(async () => (await kiosk.request('GET', '/api/display/screen')).reason === 'schedule', { what: 'auto' });

    // The rows come back from the service on the next visit; Rimuovi takes one away.
    await page.reload();
    await waitFor(async () => (await page.locator('#kiosk-windows tr').count()) === 1, { what: 'the saved row' });
    assert.equal(await page.inputValue('#kiosk-windows .kiosk-window-to'), '18:30');
    await page.click('.kiosk-remove-window');
    await page.click('.kiosk-remove-date');
    await page.click('#kiosk-save-schedule');
    await status('kiosk-schedule-status', 'Programmazione salvata');
    assert.deepEqual(await kiosk.request('GET', '/api/schedule'), { on: [], offDates: [] });
    assert.deepEqual(errors, []);
  });
});
