// What the display page lets go when a configuration no longer needs it: players and
// decoded buffers of sound addresses, their remembered failures, forced items. The
// display runs for months, and a management system may stamp new addresses on each save.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  Kiosk, activeSrc, collectedMetrics, contentPage, frames, launchBrowser, openDisplay, saveAndApply, waitFor, wav,
} from './kiosk.mjs';

// No sounds/victory.wav: the default victory sound is missing on purpose.
const assets = {
  'pages/a.html': contentPage('A', '#1d4ed8'),
  'pages/c.html': contentPage('C', '#b45309'),
  'sounds/alarm.wav': wav(0.25, 440),
  'sounds/mock.wav': wav(0.25, 550),
  'sounds/mid.wav': wav(1, 660),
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
const resting = () => ({ contents: [{ id: 'a', url: asset('a'), durationSeconds: 0, enabled: true, persist: true }] });

async function display(t, members) {
  await kiosk.saveConfig(members);
  const opened = await openDisplay(browser, kiosk);
  t.after(async () => {
    await opened.context.close();
    assert.deepEqual(opened.offsite, [], 'requests outside the service');
  });
  return opened.page;
}

// The audio elements in the document, by address.
const players = (p) => p.evaluate(() => [...document.querySelectorAll('audio')].map((a) => ({
  src: a.getAttribute('src'), paused: a.paused, ended: a.ended,
})));

describe('sound addresses', () => {
  test('an address stamped anew on each save leaves one player, not one per save', async (t) => {
    const defaults = {
      victory: '/kiosk/assets/sounds/victory.wav', alarm: '/kiosk/assets/sounds/alarm.wav', mock: '/kiosk/assets/sounds/mock.wav',
    };
    const p = await display(t, { ...resting(), sounds: defaults });
    await waitFor(async () => (await frames(p)).loads.A === 1, { what: 'A to load' });
    const first = await collectedMetrics(p);
    assert.equal(first.audio, 3);

    const saves = 20;
    for (let i = 1; i <= saves; i++) {
      await saveAndApply(kiosk, p, { ...resting(), sounds: { alarm: `/kiosk/assets/sounds/alarm.wav?v=${i}` } });
    }
    // Every buffer was asked for and has settled, so none is held by a load in flight.
    await waitFor(() => p.evaluate(() => window.__obs.decodes >= 20), { what: 'the sounds to decode' });
    const last = await collectedMetrics(p);
    t.diagnostic(`after ${saves} saves: audio ${first.audio} -> ${last.audio}, nodes ${first.nodes} -> ${last.nodes}, `
      + `listeners ${first.listeners} -> ${last.listeners}, JS heap ${first.jsHeap} -> ${last.jsHeap}`);
    assert.equal(last.audio, 1);
    assert.deepEqual(await players(p), [{ src: `/kiosk/assets/sounds/alarm.wav?v=${saves}`, paused: true, ended: false }]);
    // One player is well over a hundred nodes with its controls: two fewer players than at
    // the start and no more frames, so the count may only have gone down.
    assert.ok(last.nodes <= first.nodes, `nodes ${first.nodes} -> ${last.nodes}`);
    assert.ok(last.listeners <= first.listeners, `listeners ${first.listeners} -> ${last.listeners}`);
    assert.equal(last.documents, first.documents);
  });

  test('a sound playing when its address leaves plays to its end, then its player goes', async (t) => {
    const cases = [
      {
        name: 'decoded buffer',
        url: () => '/kiosk/assets/sounds/mid.wav',
        started: (p) => p.evaluate(() => window.__obs.bufferStarts.length === 1),
      },
      {
        // Another origin that allows no cross-origin reads: the page falls back to the element.
        name: 'media element',
        url: () => kiosk.url('/kiosk/assets/sounds/mid.wav').replace('127.0.0.1', 'localhost'),
        started: (p) => p.evaluate(() => window.__obs.mediaPlays.some((m) => m.outcome === 'playing')),
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const url = c.url();
        const p = await display(t, { ...resting(), sounds: { bell: url, alarm: '/kiosk/assets/sounds/alarm.wav' } });
        await kiosk.command('sound', { sound: 'bell' });
        await waitFor(() => c.started(p), { what: 'the sound to start' });

        await saveAndApply(kiosk, p, { ...resting(), sounds: { alarm: '/kiosk/assets/sounds/alarm.wav' } });
        const playing = await players(p);
        const state = await p.evaluate(() => ({
          stopped: window.__obs.bufferStops.length,
          media: window.__obs.mediaPlays.map((m) => m.outcome),
        }));
        assert.equal(state.stopped, 0, 'the buffered sound was stopped');
        assert.ok(state.media.every((outcome) => outcome === 'playing'), `media plays: ${state.media}`);
        if (c.name === 'media element') {
          // Still in the document and sounding: removing it would pause it.
          assert.deepEqual(playing.find((a) => a.src === url), { src: url, paused: false, ended: false });
        }
        await waitFor(async () => (await players(p)).length === 1, { timeout: 5000, what: 'the player to go' });
        assert.equal((await players(p))[0].src, '/kiosk/assets/sounds/alarm.wav');
        assert.equal((await collectedMetrics(p)).audio, 1);
      });
    }
  });

  test('a sound that fails to load is reported once, and again only once named anew', async (t) => {
    const missing = { alarm: '/kiosk/assets/sounds/alarm.wav', gone: '/kiosk/assets/sounds/gone.wav' };
    const p = await display(t, { ...resting(), sounds: missing });
    const preloadFailures = () => p.evaluate(() => window.__obs.warnings
      .filter((w) => w.text === 'kiosk sound preload failed').map((w) => w.error));
    await waitFor(async () => (await preloadFailures()).length === 1, { what: 'the failure to be reported' });

    // Two more keys for the same address share its load.
    for (let i = 0; i < 3; i++) {
      await saveAndApply(kiosk, p, { ...resting(), sounds: { ...missing, again: missing.gone, once: missing.gone } });
    }
    assert.deepEqual(await preloadFailures(), ['Error: sound request failed with HTTP 404']);
    assert.equal((await players(p)).length, 2);

    // Dropped, the failure is forgotten: named again, the address is tried again.
    await saveAndApply(kiosk, p, { ...resting(), sounds: { alarm: missing.alarm } });
    await saveAndApply(kiosk, p, { ...resting(), sounds: missing });
    await waitFor(async () => (await preloadFailures()).length === 2, { what: 'the new failure to be reported' });
  });
});

describe('forced items', () => {
  test('each opened item stands in for the one opened before it, frame and all', async (t) => {
    const p = await display(t, resting());
    const opens = 12;
    for (let i = 1; i <= opens; i++) {
      const url = `${asset('c')}?open=${i}`;
      await kiosk.command('open', { id: `pop-${i}`, name: `Pop ${i}`, url, durationSeconds: 0, persist: true });
      await waitFor(async () => (await activeSrc(p)) === url, { what: `open ${i} on screen` });
    }
    const state = await frames(p);
    assert.deepEqual(state.frames.map((f) => [f.src, f.active, f.title]), [
      [asset('a'), false, 'Kiosk display content'],
      [`${asset('c')}?open=${opens}`, true, `Pop ${opens}`],
    ]);

    // The last one is still known by its id and keeps its first address.
    await kiosk.command('open', { id: 'a' });
    await waitFor(async () => (await activeSrc(p)) === asset('a'), { what: 'A on screen' });
    await kiosk.command('open', { id: `pop-${opens}`, url: asset('c') });
    await waitFor(async () => (await activeSrc(p)) === `${asset('c')}?open=${opens}`, { what: 'the forced item again' });
    assert.equal((await frames(p)).frames.length, 2);
  });
});
