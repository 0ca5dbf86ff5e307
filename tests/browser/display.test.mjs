// The display page in Chromium against the running service: rotation, following the
// saved configuration, display commands and sound playback.

import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Kiosk, activeSrc, contentPage, frames, launchBrowser, openDisplay, saveAndApply, screenshotDir, settled, sleep,
  waitFor, wav,
} from './kiosk.mjs';

// No sounds/victory.wav among them: the victory sound is missing on purpose.
const assets = {
  'pages/a.html': contentPage('A', '#1d4ed8'),
  'pages/b.html': contentPage('B', '#15803d'),
  'pages/c.html': contentPage('C', '#b45309'),
  'pages/d.html': contentPage('D', '#7e22ce'),
  'sounds/short.wav': wav(0.25, 440),
  'sounds/mid.wav': wav(1, 550),
  'sounds/long.wav': wav(5, 660),
  'sounds/broken.wav': Buffer.from('RIFF but not a sound at all'),
};

let kiosk;
let browser;

before(async () => {
  kiosk = await Kiosk.start(assets);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await kiosk?.stop();
});

const asset = (name) => kiosk.url(`/kiosk/assets/pages/${name}.html`);
const content = (url, members = {}) => ({ url, durationSeconds: 1, enabled: true, persist: false, ...members });

// A display page for one test, closed when the test ends.
async function display(t, members, options) {
  await kiosk.saveConfig(members);
  const opened = await openDisplay(browser, kiosk, options);
  t.after(async () => {
    await opened.context.close();
    assert.deepEqual(opened.offsite, [], 'requests outside the service');
  });
  return opened;
}

async function expectActive(p, url, what = url) {
  await waitFor(async () => (await activeSrc(p)) === url, { what: `${what} on screen` });
}

const overlayShown = (p) => p.evaluate(() => getComputedStyle(document.getElementById('kiosk-info')).display === 'grid');

async function screenshot(p, name) {
  await mkdir(screenshotDir, { recursive: true });
  await p.screenshot({ path: path.join(screenshotDir, name) });
}

describe('rotation', () => {
  test('shows enabled items in order, wraps around, keeps persistent frames loaded and drops the others', async (t) => {
    const { page: p, context } = await display(t, {
      contents: [
        content(asset('a'), { id: 'a', name: 'Alpha', persist: true }),
        content(asset('b')),
        content(asset('d'), { enabled: false }),
        content(asset('c')),
      ],
    }, { clock: true });

    await waitFor(async () => (await frames(p)).loads.A === 1, { what: 'A to load' });
    const first = await frames(p);
    assert.deepEqual(first.frames.map(({ tag, ...f }) => f), [{
      src: asset('a'), active: true, visible: true, title: 'Alpha', allow: 'fullscreen; autoplay', scrolling: 'no',
    }]);
    const aTag = first.frames[0].tag;

    await context.clock.runFor(1000);
    await expectActive(p, asset('b'));
    let state = await frames(p);
    assert.deepEqual(state.frames.map((f) => [f.src, f.active, f.visible]), [[asset('a'), false, false], [asset('b'), true, true]]);
    assert.equal(state.frames[0].tag, aTag);
    assert.equal(state.frames[1].title, 'Kiosk display content');
    await waitFor(async () => (await frames(p)).loads.B === 1, { what: 'B to load' });
    const bTag = state.frames[1].tag;

    // The disabled entry is skipped, and B, not persistent, goes as soon as C shows.
    await context.clock.runFor(1000);
    await expectActive(p, asset('c'));
    state = await frames(p);
    assert.deepEqual(state.frames.map((f) => f.src), [asset('a'), asset('c')]);

    // Back to A: the same element, never loaded again.
    await context.clock.runFor(1000);
    await expectActive(p, asset('a'));
    state = await frames(p);
    assert.deepEqual(state.frames.map((f) => [f.src, f.tag]), [[asset('a'), aTag]]);

    // B comes back in a new frame that loads it from scratch.
    await context.clock.runFor(1000);
    await expectActive(p, asset('b'));
    await waitFor(async () => (await frames(p)).loads.B === 2, { what: 'B to load again' });
    state = await frames(p);
    assert.notEqual(state.frames.find((f) => f.active).tag, bTag);
    assert.equal(state.loads.A, 1);
  });

  test('items with equal keys share one frame; a persistent item that leaves the configuration loses its frame', async (t) => {
    const { page: p, context } = await display(t, {
      contents: [
        content(asset('a'), { id: 'same', persist: true }),
        content(asset('b'), { id: 'same' }),
        content(asset('c'), { durationSeconds: 0 }),
      ],
    }, { clock: true });

    const tag = (await frames(p)).frames[0].tag;
    await context.clock.runFor(1000);
    await expectActive(p, asset('b'));
    let state = await frames(p);
    assert.deepEqual(state.frames.map((f) => [f.src, f.tag]), [[asset('b'), tag]]);

    // The first item of the key is persistent, so the shared frame stays behind C.
    await context.clock.runFor(1000);
    await expectActive(p, asset('c'));
    assert.equal((await frames(p)).frames.length, 2);

    await saveAndApply(kiosk, p, { contents: [content(asset('c'), { durationSeconds: 0 })] });
    state = await frames(p);
    assert.deepEqual(state.frames.map((f) => [f.src, f.active]), [[asset('c'), true]]);
  });

  const resting = [
    {
      name: 'an item of duration 0 stops the rotation',
      members: () => ({ contents: [content(asset('a')), content(asset('b'), { durationSeconds: 0 }), content(asset('c'))] }),
      sequence: ['a', 'b'],
    },
    {
      name: 'a single item has no timer',
      members: () => ({ contents: [content(asset('a'), { durationSeconds: 5 })] }),
      sequence: ['a'],
    },
    {
      name: 'frameUrl stands in when no content is enabled',
      members: () => ({ frameUrl: asset('c'), contents: [content(asset('a'), { enabled: false })] }),
      sequence: ['c'],
      title: 'Frame URL',
    },
  ];
  for (const c of resting) {
    test(`rests: ${c.name}`, async (t) => {
      const { page: p, context } = await display(t, c.members(), { clock: true });
      for (const [i, name] of c.sequence.entries()) {
        if (i > 0) await context.clock.runFor(1000);
        await expectActive(p, asset(name));
      }
      await context.clock.runFor(3600 * 1000);
      const state = await frames(p);
      assert.equal(await activeSrc(p), asset(c.sequence.at(-1)));
      if (c.title) assert.equal(state.frames[0].title, c.title);
    });
  }
});

describe('following the service', () => {
  test('a saved configuration restarts the rotation at the first item', async (t) => {
    const members = { contents: [content(asset('a')), content(asset('b')), content(asset('c'))] };
    const { page: p, context } = await display(t, members, { clock: true });
    await context.clock.runFor(1000);
    await expectActive(p, asset('b'));
    await saveAndApply(kiosk, p, members);
    assert.equal(await activeSrc(p), asset('a'));
  });

  test('nothing to show turns the page into the setup page, and content brings the display back', async (t) => {
    const members = { contents: [content(asset('a'), { durationSeconds: 0 })] };
    const { page: p } = await display(t, members);
    await kiosk.saveConfig({ contents: [], frameUrl: 'about:blank' });
    await waitFor(async () => (await p.title().catch(() => '')) === 'RUK Kiosk Setup', { what: 'the setup page' });
    await p.waitForLoadState('load');
    await screenshot(p, 'setup-page.png');

    // The setup page's own stream reloads it into the display page.
    await kiosk.saveConfig(members);
    await waitFor(async () => (await p.title().catch(() => '')) === 'RUK Kiosk', { what: 'the display page' });
    await settled(p);
    await expectActive(p, asset('a'));
  });
});

describe('commands', () => {
  test('refresh reloads the page', async (t) => {
    const { page: p } = await display(t, { contents: [content(asset('a'), { durationSeconds: 0 })] });
    await p.evaluate(() => { window.__beforeRefresh = true; });
    await kiosk.command('refresh');
    await waitFor(() => p.evaluate(() => window.__beforeRefresh === undefined).catch(() => false), { what: 'a reload' });
    await settled(p);
    await expectActive(p, asset('a'));
  });

  test('info shows the bootstrap values and the QR code for 30 s, until a configuration hides it', async (t) => {
    const members = { contents: [content(asset('a'), { durationSeconds: 0 })] };
    const { page: p, context } = await display(t, members, { clock: true });
    let bootstrapRequests = 0;
    p.on('request', (r) => { if (r.url() === kiosk.url('/api/bootstrap')) bootstrapRequests += 1; });

    assert.equal(await overlayShown(p), false);
    await kiosk.command('info');
    const expected = await kiosk.request('GET', '/api/bootstrap');
    const shown = await waitFor(() => p.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      const img = document.querySelector('#kiosk-info img');
      return text('info-version') !== '' && img.complete && {
        ip: text('info-ip'), admin: text('info-admin'), version: text('info-version'),
        qr: [img.getAttribute('src'), img.alt, img.naturalWidth],
      };
    }), { what: 'the overlay values' });
    assert.deepEqual(shown, {
      ip: expected.IPAddress || 'not available', admin: expected.AdminURL, version: expected.Version,
      qr: ['/kiosk/admin-qr.png', 'Admin QR code', 320],
    });
    assert.equal(await overlayShown(p), true);
    await screenshot(p, 'display-info.png');

    // A second info asks again and restarts the 30 s.
    await context.clock.runFor(20000);
    await kiosk.command('info');
    await waitFor(() => bootstrapRequests === 2, { what: 'a second bootstrap request' });
    await context.clock.runFor(20000);
    assert.equal(await overlayShown(p), true);
    await context.clock.runFor(10000);
    assert.equal(await overlayShown(p), false);

    await kiosk.command('info');
    await waitFor(() => overlayShown(p), { what: 'the overlay' });
    await saveAndApply(kiosk, p, members);
    assert.equal(await overlayShown(p), false);
  });

  test('openContent finds items by id or URL and adds forced items that keep their first URL', async (t) => {
    const { page: p, context } = await display(t, {
      contents: [content(asset('a'), { id: 'a', durationSeconds: 0 }), content(asset('b'), { id: 'b', durationSeconds: 0 })],
    }, { clock: true });

    await kiosk.command('info');
    await waitFor(() => overlayShown(p), { what: 'the overlay' });
    await kiosk.command('open', { id: 'b', url: asset('d') });
    await expectActive(p, asset('b'));
    assert.equal(await overlayShown(p), false);

    await kiosk.command('open', { url: asset('a') });
    await expectActive(p, asset('a'));

    await kiosk.command('open', { id: 'extra', name: 'Extra', url: asset('c'), durationSeconds: 1 });
    await expectActive(p, asset('c'));
    assert.equal((await frames(p)).frames.find((f) => f.active).title, 'Extra');

    await kiosk.command('open', { id: 'b' });
    await expectActive(p, asset('b'));
    await kiosk.command('open', { id: 'extra', url: asset('d') });
    await expectActive(p, asset('c'), 'the forced item with its first URL');
    assert.ok((await frames(p)).frames.every((f) => f.src !== asset('d')));

    // When the forced item's time is up the rotation goes on from the first item.
    await context.clock.runFor(1000);
    await expectActive(p, asset('a'));
  });

  test('command types the page does not know, in any other case, do nothing', async (t) => {
    const { page: p } = await display(t, {
      contents: [content(asset('a'), { id: 'a', durationSeconds: 0 }), content(asset('b'), { id: 'b', durationSeconds: 0 })],
    });
    let navigations = 0;
    p.on('framenavigated', (f) => { if (f === p.mainFrame()) navigations += 1; });
    await p.evaluate(() => { window.__beforeCommands = true; });

    // The service only sends known types, so these go through the page's own stream object.
    const commands = [
      { type: 'Refresh' }, { type: 'INFO' }, { type: 'OpenContent', id: 'b' }, { type: 'opencontent', id: 'b' },
      { type: 'Sound', sound: 'victory' }, { type: 'VICTORY', sound: 'victory' },
      { type: 'constructor', id: 'b' }, { type: 'toString' }, { type: '__proto__' }, { type: 'hasOwnProperty' },
      { type: '' }, { id: 'b' },
    ];
    const dispatch = (command) => p.evaluate((data) => {
      window.__obs.eventSources[0].dispatchEvent(new MessageEvent('command', { data }));
    }, JSON.stringify(command));
    for (const command of commands) await dispatch(command);

    // A known command through the same path shows that the unknown ones were read and dropped.
    await dispatch({ type: 'info' });
    await waitFor(() => overlayShown(p), { what: 'the overlay' });
    const after = await p.evaluate(() => ({
      sameDocument: window.__beforeCommands === true,
      audioContexts: window.__obs.contexts.length,
      mediaPlays: window.__obs.mediaPlays.length,
    }));
    assert.deepEqual(after, { sameDocument: true, audioContexts: 0, mediaPlays: 0 });
    assert.equal(navigations, 0);
    assert.equal(await activeSrc(p), asset('a'));
  });
});

describe('sound', () => {
  const sound = (url) => kiosk.command('sound', { url });
  const soundSummary = (p) => p.evaluate(() => {
    const o = window.__obs;
    return {
      started: o.bufferStarts.map((s) => s.buffer.duration),
      stopped: o.bufferStarts.map((s) => o.bufferStops.includes(s)),
      media: o.mediaPlays.map((m) => [m.src, m.outcome]),
      warnings: o.warnings.map((w) => [w.text, w.error]),
    };
  });

  test('only the latest request plays, the playing sound goes on until the next one starts, a repeat starts over', async (t) => {
    const { page: p } = await display(t, { contents: [content(asset('a'), { durationSeconds: 0 })] });
    // These two arrive late, long after the requests that follow them.
    for (const late of ['short', 'mid']) {
      await p.route(`**/kiosk/assets/sounds/${late}.wav`, async (route) => {
        await sleep(700);
        await route.continue();
      });
    }
    await sound('/kiosk/assets/sounds/short.wav');
    await sound('/kiosk/assets/sounds/long.wav');
    await waitFor(() => p.evaluate(() => window.__obs.decodes === 2), { what: 'both sounds decoded' });
    assert.deepEqual(await soundSummary(p), { started: [5], stopped: [false], media: [], warnings: [] });

    await sound('/kiosk/assets/sounds/mid.wav');
    await sleep(300);
    assert.deepEqual((await soundSummary(p)).stopped, [false], 'the long sound plays on while the next one loads');
    await waitFor(() => p.evaluate(() => window.__obs.bufferStarts.length === 2), { what: 'the next sound' });
    assert.deepEqual(await soundSummary(p), { started: [5, 1], stopped: [true, false], media: [], warnings: [] });

    await sound('/kiosk/assets/sounds/mid.wav');
    await waitFor(() => p.evaluate(() => window.__obs.bufferStarts.length === 3), { what: 'the repeat' });
    assert.deepEqual(await soundSummary(p), { started: [5, 1, 1], stopped: [true, true, false], media: [], warnings: [] });
  });

  test('a sound the buffered path cannot take falls back to the media element', async (t) => {
    const cases = [
      {
        name: 'a file that does not decode',
        url: () => '/kiosk/assets/sounds/broken.wav',
        warnings: [
          ['kiosk buffered sound playback failed', /^EncodingError/],
          ['kiosk sound playback failed', /^NotSupportedError/],
        ],
        outcome: 'NotSupportedError',
      },
      {
        name: 'another origin that allows no cross-origin reads',
        url: () => kiosk.url('/kiosk/assets/sounds/long.wav').replace('127.0.0.1', 'localhost'),
        warnings: [['kiosk buffered sound playback failed', /^TypeError/]],
        outcome: 'playing',
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const { page: p } = await display(t, { contents: [content(asset('a'), { durationSeconds: 0 })] });
        const url = c.url();
        await sound(url);
        const media = await waitFor(async () => {
          const s = await soundSummary(p);
          return s.media.length === 1 && s.media[0][1] !== 'pending' && s.warnings.length === c.warnings.length && s;
        }, { what: 'the media element to settle' });
        assert.deepEqual(media.media, [[new URL(url, kiosk.base).href, c.outcome]]);
        assert.deepEqual(media.started, []);
        media.warnings.forEach(([text, error], i) => {
          assert.equal(text, c.warnings[i][0]);
          assert.match(error, c.warnings[i][1]);
        });
        // Neither key is "victory": no fanfare.
        assert.equal(await p.evaluate(() => window.__obs.contexts.some((c) => c.__oscillators.length > 0)), false);
      });
    }
  });

  test('a victory whose sound file is missing ends in the fanfare, whose audio context is then closed', async (t) => {
    const { page: p } = await display(t, { contents: [content(asset('a'), { durationSeconds: 0 })] });
    await kiosk.command('victory');

    const fanfare = () => p.evaluate(() => {
      const context = window.__obs.contexts.find((c) => c.__oscillators.length > 0);
      if (!context) return null;
      const oscillators = context.__oscillators;
      const t0 = Math.min(...oscillators.map((o) => o.__start));
      const at = (time) => Math.round((time - t0) * 1000) / 1000;
      return {
        state: context.state,
        shared: window.__obs.contexts.filter((c) => c !== context).map((c) => c.state),
        notes: oscillators.map((o) => ({
          type: o.type,
          frequency: (o.frequency.__values || []).map(([value, time]) => [value, at(time)]),
          start: at(o.__start),
          stop: at(o.__stop),
        })),
      };
    });
    const played = await waitFor(fanfare, { what: 'the fanfare' });
    const table = [[523.25, 0, 0.14], [659.25, 0.16, 0.14], [783.99, 0.32, 0.18], [1046.5, 0.54, 0.34], [783.99, 0.92, 0.12], [1046.5, 1.08, 0.42]];
    assert.deepEqual(played.notes, table.map(([frequency, offset, duration]) => ({
      type: 'triangle',
      frequency: [[frequency, offset]],
      start: offset,
      stop: Math.round((offset + duration + 0.03) * 1000) / 1000,
    })));

    const warnings = await p.evaluate(() => window.__obs.warnings.map((w) => [w.text, w.error]));
    assert.deepEqual(warnings.map(([text]) => text), ['kiosk buffered sound playback failed', 'kiosk sound playback failed']);
    assert.equal(warnings[0][1], 'Error: sound request failed with HTTP 404');

    const closed = await waitFor(async () => {
      const f = await fanfare();
      return f.state === 'closed' && f;
    }, { what: 'the fanfare context to close' });
    assert.deepEqual(closed.shared, ['running']);
  });
});
