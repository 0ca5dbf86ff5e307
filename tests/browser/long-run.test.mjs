// The display page over a long run, accelerated: 1-second items, a command every second
// (open with a new id, info, a sound, a victory, an open of a stored item, a sound by an
// address of its own), a configuration every 3 seconds with new content and sound
// addresses. Samples taken after a full garbage collection must stay flat between the
// first and the last third of the run, and rotation must stay on time.
//
// RUK_LONG_RUN_MINUTES sets the length (3 by default, as scripts/test runs it;
// bench/display-long-run runs 30 or more). RUK_LONG_RUN_REPORT names a file that receives
// the samples as a Markdown table and a summary.

import assert from 'node:assert/strict';
import { readdir, readFile, writeFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import {
  Kiosk, collectedMetrics, contentPage, launchBrowser, openDisplay, saveAndApply, settled, sleep, waitFor, wav,
} from './kiosk.mjs';

const minutes = Number(process.env.RUK_LONG_RUN_MINUTES || 3);
const reportPath = process.env.RUK_LONG_RUN_REPORT || '';
const runSeconds = Math.round(minutes * 60);
const configEverySeconds = 3;
// The commands and configurations repeat every 12 seconds (see command() and
// configuration()); samples are taken at the same point of that cycle, so each one sees
// the same number of sounds and persistent frames. Caches, compiled code and the HTTP
// cache fill first; sampling starts after that.
const cycleSeconds = 12;
const warmUpSeconds = cycleSeconds * Math.max(2, Math.round(runSeconds / 10 / cycleSeconds));
const sampleEverySeconds = cycleSeconds * Math.min(5, Math.max(1, Math.round(runSeconds / 18 / cycleSeconds)));

// Growth allowed between the medians of the first and the last third of the samples.
// Each figure is below what one leak per configuration or per command would add over the
// run, and above what a sample taken while a content frame loads or goes differs by.
const bounds = {
  // A leaked audio element is about 130 nodes; a content page about 10, and up to three
  // frames are loaded at a time.
  nodes: 100,
  // One frame more or less, loading at the moment of the sample.
  documents: 2,
  frames: 2,
  // A player leaving after its sound holds three listeners; a handful of those in flight.
  listeners: 10,
  // Used heap after collection moves by a few tens of KiB over a run. About 130 commands
  // and configurations lie between the medians in 3 minutes (1,400 in 30), so this
  // catches 2 KiB kept per command or configuration (under 200 bytes in 30 minutes).
  jsHeap: 256 * 1024,
};
// Lateness of the page's 1-second timers (median of a third, in ms): on time is a few ms,
// so these only fail on a rotation that slips, not on a busy machine.
const latenessBounds = { median: 250, growth: 100 };

// No sounds/victory.wav: each victory falls back to the fanfare.
const assets = {
  'pages/a.html': contentPage('A', '#1d4ed8'),
  'pages/b.html': contentPage('B', '#15803d'),
  'pages/c.html': contentPage('C', '#b45309'),
  'pages/d.html': contentPage('D', '#7e22ce'),
  'sounds/alarm.wav': wav(0.25, 440),
  'sounds/mock.wav': wav(0.25, 550),
  'sounds/extra.wav': wav(0.25, 660),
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

const asset = (name, query) => kiosk.url(`/kiosk/assets/pages/${name}.html?${query}`);
const item = (url, members = {}) => ({ url, durationSeconds: 1, enabled: true, persist: false, ...members });

// Configuration i: a stored item with a fixed address, one whose address changes under a
// fixed id, new addresses with and without persistence; sounds with a new address each
// time, a fixed one, the missing victory, and on every other save a key of its own and a
// key sharing another's address.
function configuration(i) {
  const sounds = {
    alarm: `/kiosk/assets/sounds/alarm.wav?v=${i}`,
    mock: '/kiosk/assets/sounds/mock.wav',
    victory: '/kiosk/assets/sounds/victory.wav',
  };
  if (i % 2 === 1) {
    sounds[`extra${i}`] = `/kiosk/assets/sounds/extra.wav?v=${i}`;
    sounds.chime = sounds.alarm;
  }
  return {
    contents: [
      item(asset('a', 'fixed'), { id: 'lobby', persist: true }),
      item(asset('b', `v=${i}`)),
      item(asset('c', `v=${i}`), { id: 'menu', persist: true }),
      item(asset('d', `v=${i}`), { persist: i % 2 === 0 }),
    ],
    sounds,
  };
}

const distinctAddresses = (cfg) => new Set(Object.values(cfg.sounds)).size;

// Tick k's command: one a second, in a fixed cycle.
function command(k) {
  switch (k % 6) {
    case 0: return ['open', { id: `pop-${k}`, name: `Pop ${k}`, url: asset('d', `open=${k}`), durationSeconds: 1, persist: k % 12 === 0 }];
    case 1: return ['info'];
    case 2: return ['sound', { sound: 'alarm' }];
    case 3: return ['victory'];
    case 4: return ['open', { id: 'lobby' }];
    default: return ['sound', { url: `/kiosk/assets/sounds/mock.wav?c=${k}` }];
  }
}

// Runs in the display page: the lateness of each timer of a second or more when it fires.
function timing() {
  if (window !== window.top) return;
  window.__lateness = [];
  const setTimeout0 = window.setTimeout;
  window.setTimeout = function (handler, delay, ...args) {
    if (typeof handler !== 'function' || !(delay >= 1000)) return setTimeout0.call(this, handler, delay, ...args);
    const due = performance.now() + delay;
    return setTimeout0.call(this, function (...a) {
      window.__lateness.push(performance.now() - due);
      return handler.apply(this, a);
    }, delay, ...args);
  };
}

// Proportional set size of this run's renderer processes (the browser's descendants), in
// KiB: reported, not checked, since the allocators keep freed memory for a while.
async function rendererPss() {
  const parents = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const ours = (pid) => {
    for (let p = parents.get(pid); p; p = parents.get(p)) if (p === process.pid) return true;
    return false;
  };
  let total = 0;
  for (const pid of parents.keys()) {
    if (!ours(pid)) continue;
    try {
      const cmdline = await readFile(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmdline.includes('--type=renderer')) continue;
      const rollup = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
      total += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] || 0);
    } catch { /* gone meanwhile */ }
  }
  return total;
}

function median(values) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN;
}

const kib = (bytes) => Math.round(bytes / 1024);

function report(samples, totals, verdict) {
  const rows = samples.map((s) => `| ${s.at} | ${s.nodes} | ${s.documents} | ${s.frames} | ${s.listeners} | ${s.audio} / ${s.addresses} `
    + `| ${kib(s.jsHeap)} | ${s.rendererPss} | ${s.timers} | ${s.lateMedian.toFixed(1)} / ${s.lateMax.toFixed(0)} |`);
  return [
    `${minutes} min: ${totals.configs} configurations, ${totals.commands} commands (${totals.opens} opens, ${totals.victories} victories), `
      + `${totals.timers} timers fired, ${totals.fanfares} fanfares (all closed: ${totals.fanfaresClosed}), `
      + `${totals.contentLoads} content loads, ${samples.length} samples every ${sampleEverySeconds} s after ${warmUpSeconds} s; `
      + `renderer Pss after a critical memory pressure signal at the end: ${totals.pssAfterPressure} KiB`,
    '',
    '| s | nodes | documents | frames | listeners | audio / addresses | JS heap KiB | renderer Pss KiB | timers | late ms median / max |',
    '|---|---|---|---|---|---|---|---|---|---|',
    ...rows,
    '',
    ...verdict,
    '',
  ].join('\n');
}

test(`the display page stays flat over ${minutes} min of accelerated use`, { timeout: (runSeconds + 120) * 1000 }, async (t) => {
  let cfgIndex = 1;
  let cfg = configuration(cfgIndex);
  await kiosk.saveConfig(cfg);
  const { context, page: p, offsite } = await openDisplay(browser, kiosk, { init: timing });
  t.after(() => context.close());

  // The one refresh of the run comes first: a reload starts the page afresh, so one in
  // the middle would hide whatever grew before it.
  await p.evaluate(() => { window.__beforeRefresh = true; });
  await kiosk.command('refresh');
  await waitFor(() => p.evaluate(() => window.__beforeRefresh === undefined).catch(() => false), { what: 'a reload' });
  await settled(p);
  await p.evaluate(() => { window.__sameDocument = true; });

  const totals = { configs: 1, commands: 1, opens: 0, victories: 0, timers: 0, fanfares: 0, fanfaresClosed: true, contentLoads: 0 };
  const samples = [];
  const lateness = [];
  const audioMismatches = [];
  const start = Date.now();
  const elapsed = () => (Date.now() - start) / 1000;

  for (let k = 0; ; k++) {
    // Ticks keep to the clock however long a tick's work took.
    const wait = start + k * 1000 - Date.now();
    if (wait > 0) await sleep(wait);
    if (elapsed() >= runSeconds) break;

    if (k > 0 && k % configEverySeconds === 0) {
      cfgIndex += 1;
      cfg = configuration(cfgIndex);
      await saveAndApply(kiosk, p, cfg);
      totals.configs += 1;
    }
    const [route, body] = command(k);
    await kiosk.command(route, body);
    totals.commands += 1;
    if (route === 'open') totals.opens += 1;
    if (route === 'victory') totals.victories += 1;

    if (k < warmUpSeconds || (k - warmUpSeconds) % sampleEverySeconds !== 0) continue;
    // Read and emptied before the collection, so that what the observers hold (closed
    // fanfare contexts with their oscillators, buffer sources) is not counted as the page's.
    const seen = await p.evaluate(() => {
      const o = window.__obs;
      const fanfares = o.contexts.filter((c) => c.__oscillators.length > 0);
      const now = fanfares.map((c) => c.currentTime);
      const result = {
        sameDocument: window.__sameDocument === true,
        fanfares: fanfares.filter((c) => c.state === 'closed').length,
        // A fanfare lasts under 1.5 s; older ones must have closed their context.
        openOld: fanfares.filter((c, i) => c.state !== 'closed' && now[i] > 3).length,
        lateness: window.__lateness.splice(0),
        contentLoads: Object.values(window.__contentLoads || {}).reduce((a, b) => a + b, 0),
      };
      o.contexts = o.contexts.filter((c) => c.state !== 'closed');
      for (const list of [o.warnings, o.bufferStarts, o.bufferStops, o.mediaPlays]) list.length = 0;
      window.__contentLoads = {};
      return result;
    });
    const metrics = await collectedMetrics(p);
    assert.ok(seen.sameDocument, 'the page was reloaded during the run');
    // One player per address of the last configuration, as none plays through its element.
    if (metrics.audio !== distinctAddresses(cfg)) {
      audioMismatches.push(`${metrics.audio} audio elements for ${distinctAddresses(cfg)} addresses at ${Math.round(elapsed())} s`);
    }
    totals.fanfares += seen.fanfares;
    if (seen.openOld > 0) totals.fanfaresClosed = false;
    totals.timers += seen.lateness.length;
    totals.contentLoads += seen.contentLoads;
    lateness.push(seen.lateness);
    samples.push({
      at: Math.round(elapsed()),
      ...metrics,
      addresses: distinctAddresses(cfg),
      rendererPss: await rendererPss(),
      timers: seen.lateness.length,
      lateMedian: median(seen.lateness),
      lateMax: Math.max(0, ...seen.lateness),
    });
  }
  assert.deepEqual(offsite, [], 'requests outside the service');

  // Caches give memory back under pressure and a leak does not: the renderer's size after
  // a critical pressure signal tells the two apart in a long run's report.
  await p.context().newCDPSession(p).then((cdp) => cdp.send('Memory.simulatePressureNotification', { level: 'critical' }));
  await sleep(2000);
  await collectedMetrics(p);
  totals.pssAfterPressure = await rendererPss();

  const third = Math.max(1, Math.floor(samples.length / 3));
  const firstThird = samples.slice(0, third);
  const lastThird = samples.slice(-third);
  const verdict = [];
  const failures = [];
  for (const [name, bound] of Object.entries(bounds)) {
    const from = median(firstThird.map((s) => s[name]));
    const to = median(lastThird.map((s) => s[name]));
    const line = `${name}: ${from} -> ${to} (growth ${to - from}, bound ${bound})`;
    verdict.push(`- ${line}`);
    if (to - from > bound) failures.push(line);
  }
  const lateFirst = median(lateness.slice(0, third).flat());
  const lateLast = median(lateness.slice(-third).flat());
  const lateAll = lateness.flat();
  const lateLine = `timer lateness median: ${lateFirst.toFixed(1)} -> ${lateLast.toFixed(1)} ms `
    + `(p95 of the run ${quantile(lateAll, 0.95).toFixed(1)} ms; bounds: median ${latenessBounds.median} ms, growth ${latenessBounds.growth} ms)`;
  verdict.push(`- ${lateLine}`);
  if (!(lateLast <= latenessBounds.median) || lateLast - lateFirst > latenessBounds.growth) failures.push(lateLine);

  const text = report(samples, totals, verdict);
  for (const line of text.split('\n')) t.diagnostic(line);
  if (reportPath) await writeFile(reportPath, text);

  assert.ok(samples.length >= 6, `only ${samples.length} samples`);
  assert.ok(totals.timers > runSeconds / 4, `only ${totals.timers} timers fired in ${runSeconds} s`);
  assert.ok(totals.fanfares > 0 && totals.fanfaresClosed, `fanfares: ${totals.fanfares}, all closed: ${totals.fanfaresClosed}`);
  assert.deepEqual(failures, []);
  assert.deepEqual(audioMismatches, []);
});
