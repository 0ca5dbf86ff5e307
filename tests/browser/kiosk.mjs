// Helpers for the browser tests: the built service on a loopback port with its own
// configuration and asset directory, Debian's Chromium kept off the network, and an
// init script that lets the tests observe the display page from outside.

import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const bin = process.env.RUK_KIOSK_BIN || path.join(repoRoot, 'build/test/cmd/ruk-kiosk/ruk-kiosk');
export const screenshotDir = path.join(repoRoot, 'build/screenshots');

const HOST = '127.0.0.1';

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls fn until it returns a truthy value and returns that value; on timeout fails with
// the last value seen, which usually says what went wrong.
export async function waitFor(fn, { timeout = 10000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last value: ${JSON.stringify(last)}`);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, HOST, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A mono 16-bit PCM WAV of a sine tone; the durations tell the test sounds apart once decoded.
export function wav(seconds, frequency = 440, rate = 8000) {
  const samples = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + samples * 2);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) {
    out.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * frequency * i) / rate)), 44 + i * 2);
  }
  return out;
}

// A content page that counts its own loads in the display page, so a test can tell a
// frame that stayed loaded from one that loaded again.
export function contentPage(name, colour) {
  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>${name}</title></head>
<body style="margin:0;height:100vh;display:grid;place-items:center;background:${colour};color:#fff;font:64px sans-serif">
${name}
<script>
var loads = top.__contentLoads || (top.__contentLoads = {});
loads[${JSON.stringify(name)}] = (loads[${JSON.stringify(name)}] || 0) + 1;
</script>
</body></html>
`;
}

// The service on a free loopback port. A save that changes the browser arguments
// restarts the browser through systemctl, so a stand-in that does nothing comes first
// on PATH; `systemctl` replaces its script, `args` are more flags, `binary` is the
// executable to run (a copy, for a test that installs over it).
export class Kiosk {
  static async start(assets = {}, { args: extraArgs = [], systemctl = '#!/bin/sh\nexit 0\n', binary = bin } = {}) {
    const dir = await mkdtemp(path.join(os.tmpdir(), 'ruk-kiosk-browser-'));
    const assetDir = path.join(dir, 'assets');
    await mkdir(assetDir, { recursive: true });
    for (const [name, body] of Object.entries(assets)) {
      await mkdir(path.dirname(path.join(assetDir, name)), { recursive: true });
      await writeFile(path.join(assetDir, name), body);
    }
    const configPath = path.join(dir, 'config.json');
    await writeFile(configPath, JSON.stringify({ kioskId: 'browser-test', name: 'Browser test', frameUrl: 'about:blank' }));

    const binDir = path.join(dir, 'bin');
    await mkdir(binDir);
    await writeFile(path.join(binDir, 'systemctl'), systemctl, { mode: 0o755 });

    const port = await freePort();
    const env = {
      ...process.env, HOME: path.join(dir, 'home'), XDG_CONFIG_HOME: path.join(dir, 'xdg'), PATH: `${binDir}:${process.env.PATH}`,
    };
    delete env.RUK_KIOSK_CONFIG;
    // The admin password file lives in the test's folder: one set on the machine never applies.
    const args = [`-listen=${HOST}:${port}`, `-config=${configPath}`, `-asset-dir=${assetDir}`, '-update-on-start=false',
      `-admin-password-file=${path.join(dir, 'admin.passwd')}`, ...extraArgs];
    const child = spawn(binary, args, { cwd: dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const kiosk = new Kiosk(dir, port, child, () => stderr);
    await waitFor(async () => {
      if (child.exitCode !== null) throw new Error(`ruk-kiosk exited with ${child.exitCode}:\n${stderr}`);
      try {
        return (await fetch(`${kiosk.base}/health`)).ok;
      } catch {
        return false;
      }
    }, { timeout: 20000, what: 'the service to listen' });
    return kiosk;
  }

  constructor(dir, port, child, log) {
    this.dir = dir;
    this.passwordFile = path.join(dir, 'admin.passwd');
    this.headers = {};  // sent with every request of request(); an Authorization, say
    this.child = child;
    this.log = log;
    this.base = `http://${HOST}:${port}`;
  }

  url(pathname) {
    return this.base + pathname;
  }

  async request(method, pathname, body) {
    const response = await fetch(this.url(pathname), {
      method,
      headers: { ...this.headers, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${pathname}: ${response.status} ${text}`);
    return JSON.parse(text);
  }

  // Saves a whole configuration: the fixed identity plus the given members.
  saveConfig(members) {
    return this.request('PUT', '/api/config', { kioskId: 'browser-test', name: 'Browser test', frameUrl: 'about:blank', ...members });
  }

  command(route, body) {
    return this.request('POST', `/api/display/${route}`, body);
  }

  // Ends the service; an unclean exit (a sanitizer report among others) fails the run.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await exited;
    }
    await rm(this.dir, { recursive: true, force: true });
    if (this.child.exitCode !== 0) throw new Error(`ruk-kiosk ended with ${this.child.exitCode ?? this.child.signalCode}:\n${this.log()}`);
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--autoplay-policy=no-user-gesture-required',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--no-proxy-server',
      // Nothing but loopback resolves, so a stray outside address fails at once.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
    ],
  });
}

// Runs first in the display page (and in no content frame): counts applied
// configurations and records warnings, audio contexts, oscillators, buffer sources and
// media elements, without changing what the page does.
function observe() {
  if (window !== window.top) return;
  const obs = {
    configEvents: 0,
    configReplies: 0,
    eventSources: [],
    warnings: [],
    contexts: [],
    bufferStarts: [],
    bufferStops: [],
    decodes: 0,
    mediaPlays: [],
  };
  window.__obs = obs;

  const warn = console.warn;
  console.warn = function (...args) {
    const error = args[1];
    obs.warnings.push({ text: args[0], error: error instanceof Error ? `${error.name}: ${error.message}` : String(error) });
    return warn.apply(this, args);
  };

  const addEventListener = EventTarget.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (type, listener, options) {
    if (!obs.eventSources.includes(this)) obs.eventSources.push(this);
    let wrapped = listener;
    if (type === 'config') {
      wrapped = function (event) {
        try {
          return listener.call(this, event);
        } finally {
          obs.configEvents += 1;
        }
      };
    }
    return addEventListener.call(this, type, wrapped, options);
  };

  // The page applies the reply's JSON in the next microtask, before any later task.
  const fetch0 = window.fetch;
  window.fetch = function (input, init) {
    const result = fetch0.call(this, input, init);
    if (new URL(String(input), location.href).pathname !== '/api/config') return result;
    return result.then((response) => {
      // Refused behind an admin password: the page leaves it to the stream.
      if (response.status === 401) obs.configReplies += 1;
      const json = response.json.bind(response);
      response.json = () => json().then((value) => {
        obs.configReplies += 1;
        return value;
      });
      return response;
    });
  };

  const AudioContext0 = window.AudioContext;
  window.AudioContext = class extends AudioContext0 {
    constructor(...args) {
      super(...args);
      this.__oscillators = [];
      obs.contexts.push(this);
    }
  };

  const createOscillator = BaseAudioContext.prototype.createOscillator;
  BaseAudioContext.prototype.createOscillator = function (...args) {
    const node = createOscillator.apply(this, args);
    (this.__oscillators || []).push(node);
    return node;
  };

  const decodeAudioData = BaseAudioContext.prototype.decodeAudioData;
  BaseAudioContext.prototype.decodeAudioData = function (...args) {
    const result = decodeAudioData.apply(this, args);
    const settled = () => { obs.decodes += 1; };
    result.then(settled, settled);
    return result;
  };

  const setValueAtTime = AudioParam.prototype.setValueAtTime;
  AudioParam.prototype.setValueAtTime = function (value, time) {
    (this.__values || (this.__values = [])).push([value, time]);
    return setValueAtTime.call(this, value, time);
  };

  // Buffer sources have a start of their own (with offset and duration).
  for (const type of [AudioScheduledSourceNode, AudioBufferSourceNode]) {
    const start = type.prototype.start;
    type.prototype.start = function (when = 0, ...rest) {
      this.__start = when;
      if (type === AudioBufferSourceNode) obs.bufferStarts.push(this);
      return start.call(this, when, ...rest);
    };
  }
  const stop = AudioScheduledSourceNode.prototype.stop;
  AudioScheduledSourceNode.prototype.stop = function (when = 0) {
    this.__stop = when;
    if (this instanceof AudioBufferSourceNode) obs.bufferStops.push(this);
    return stop.call(this, when);
  };

  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    const entry = { src: this.src, outcome: 'pending' };
    obs.mediaPlays.push(entry);
    const result = play.call(this);
    result.then(() => { entry.outcome = 'playing'; }, (error) => { entry.outcome = error.name; });
    return result;
  };
}

// A fresh browser context and display page; with `clock`, the page's timers run only
// when the test moves the clock on.
// `init` is one more init script, run after the observer.
export async function openDisplay(browser, kiosk, { clock = false, viewport = { width: 1280, height: 720 }, init } = {}) {
  const context = await browser.newContext({ viewport });
  // Everything the pages ask for must come from the service on this machine.
  const offsite = [];
  const local = new RegExp(`^http://(127\\.0\\.0\\.1|localhost):${new URL(kiosk.base).port}/`);
  context.on('request', (r) => { if (!local.test(r.url()) && !r.url().startsWith('data:')) offsite.push(r.url()); });
  await context.addInitScript(observe);
  if (init) await context.addInitScript(init);
  if (clock) {
    await context.clock.install({ time: new Date('2030-01-01T08:00:00Z') });
    await context.clock.pauseAt(new Date('2030-01-01T08:00:01Z'));
  }
  const page = await context.newPage();
  await page.goto(kiosk.url('/kiosk/view'));
  await settled(page);
  return { context, page, offsite };
}

// Both the configuration reply and the stream's first event have been applied, so the
// rotation has made its last restart of the load.
export function settled(page) {
  return waitFor(() => page.evaluate(() => !!window.__obs && window.__obs.configEvents > 0 && window.__obs.configReplies > 0),
    { what: 'the configuration to be applied' });
}

// The frames in document order: source address, whether active, title, a tag that stays
// with the element, and how often each content page has loaded.
export function frames(page) {
  return page.evaluate(() => {
    window.__frameTags = window.__frameTags || 0;
    return {
      frames: [...document.querySelectorAll('iframe')].map((f) => {
        if (!f.__tag) f.__tag = ++window.__frameTags;
        return {
          src: f.src,
          active: f.classList.contains('active'),
          visible: getComputedStyle(f).visibility === 'visible',
          title: f.title,
          allow: f.getAttribute('allow'),
          scrolling: f.getAttribute('scrolling'),
          tag: f.__tag,
        };
      }),
      loads: { ...(window.__contentLoads || {}) },
    };
  });
}

export async function activeSrc(page) {
  const state = await frames(page);
  const active = state.frames.filter((f) => f.active);
  return active.length === 1 ? active[0].src : `${active.length} active frames`;
}

// Saves a configuration and waits until the page has applied it from its stream.
export async function saveAndApply(kiosk, page, members) {
  const before = await page.evaluate(() => window.__obs.configEvents);
  await kiosk.saveConfig(members);
  await waitFor(() => page.evaluate((n) => window.__obs.configEvents > n, before), { what: 'the saved configuration to arrive' });
}

// The page's counters after a full garbage collection, through the DevTools protocol
// (one session per page, kept on it): DOM nodes, documents, frames, event listeners, used
// JS heap in bytes, and the display page's audio elements.
export async function collectedMetrics(page) {
  if (!page.__cdp) {
    page.__cdp = await page.context().newCDPSession(page);
    await page.__cdp.send('Performance.enable');
  }
  // Twice: a detached frame or element can take a second pass to go.
  await page.__cdp.send('HeapProfiler.collectGarbage');
  await page.__cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await page.__cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
  return {
    nodes: m.Nodes,
    documents: m.Documents,
    frames: m.Frames,
    listeners: m.JSEventListeners,
    jsHeap: m.JSHeapUsedSize,
    audio: await page.evaluate(() => document.querySelectorAll('audio').length),
  };
}
