// Measures corvane against a bare QWebEngineView window on this machine, side by side, and prints
// every figure with its goal. Started by bench/run.sh, which builds the programs and provides a
// virtual display with a tray and a session keyring; docs/testing.md ("Benchmarks") says what each
// figure is, bench/RESULTS.md how they were taken.
//
// Settings (environment):
//   BENCH_RUNS           cold starts of each program (default 7)
//   BENCH_IDLE_SECONDS   how long each program idles hidden before the idle memory figure (75:
//                        past corvane's 60 s, after which it runs tray-only)
//   BENCH_OPENS          tray-only runs whose "Открыть" is timed (BENCH_RUNS)
//   BENCH_CALLS          bridge round trips (1000)
//   BENCH_CONNECTS       connect/disconnect cycles (10)
//   BENCH_SETTLE_SECONDS wait after a start before the memory figure and attaching (5)
//   BENCH_PARTS          which measurements to take, comma-separated, of starts, connect, idle,
//                        opens, serving, traffic (all)

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { freePort, sleep, waitFor } from '../host/tests/e2e/waiting.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const closeWindowScript = path.join(here, '..', 'host', 'tests', 'e2e', 'close_window.py');

const setting = (name, fallback) => Number(process.env[name] ?? fallback);
const runs = setting('BENCH_RUNS', 7);
const idleSeconds = setting('BENCH_IDLE_SECONDS', 75);
const calls = setting('BENCH_CALLS', 1000);
const connects = setting('BENCH_CONNECTS', 10);
const settleSeconds = setting('BENCH_SETTLE_SECONDS', 5);
const opens = setting('BENCH_OPENS', runs);
const parts = (process.env.BENCH_PARTS ?? '').split(',').map((part) => part.trim()).filter(Boolean);
const wanted = (part) => parts.length === 0 || parts.includes(part);
// corvane gives up the web engine after this long hidden (its shipped default).
const TRAY_ONLY_DELAY_SECONDS = 60;

const corvaneBin = required('CORVANE_BIN');
const bareBin = required('BARE_BIN');
const standInEngine = required('CORVANE_STAND_IN_ENGINE');
const serveBench = required('SERVE_BENCH');

// The launch script's fixed wait between starting the engine and calling it connected, before
// "connected" waited for the engine's control line to answer: the figure to beat.
const OLD_LAUNCH_PAUSE_MS = 500;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run bench/run.sh`);
  return value;
}

// --- statistics ----------------------------------------------------------------------------

const sorted = (values) => [...values].sort((a, b) => a - b);
function quantile(values, q) {
  const s = sorted(values);
  const index = Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1));
  return s[index];
}
const median = (values) => {
  const s = sorted(values);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

// --- memory --------------------------------------------------------------------------------

// The program and everything it started (the web engine's zygote, renderer and GPU processes).
function processTree(rootPid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      // The command name may hold spaces and parentheses; the fields after its last ")" do not.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), Number(fields[1]));
    } catch {
      // The process ended while we looked.
    }
  }
  const tree = [rootPid];
  for (let i = 0; i < tree.length; i += 1) {
    for (const [pid, parent] of parents) if (parent === tree[i]) tree.push(pid);
  }
  return tree;
}

// Proportional set size, in MiB: shared pages are split between the processes that map them,
// also processes outside the tree (another Qt WebEngine program lowers it); so the private part
// (USS), which sharing does not change, is given beside it.
function treeMemory(rootPid) {
  let pss = 0;
  let uss = 0;
  for (const pid of processTree(rootPid)) {
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
      pss += field('Pss');
      uss += field('Private_Clean') + field('Private_Dirty');
    } catch {
      // gone
    }
  }
  return { pss: pss / 1024, uss: uss / 1024 };
}

// --- the two programs ----------------------------------------------------------------------

// A fresh user for every start: empty data folder (so the web profile is created, as on a first
// run), the stand-in engine where the program looks for it.
function makeUser() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-bench-'));
  const user = { root, dataHome: path.join(root, 'data'), workDir: path.join(root, 'work') };
  fs.mkdirSync(path.join(user.workDir, 'binaries'), { recursive: true });
  fs.symlinkSync(standInEngine, path.join(user.workDir, 'binaries', 'sing-box'));
  return user;
}

// When each page became interactive, read afterwards from the page's own timeline, so that no
// debugger is attached while the page loads (attaching slows a loading page down).
//   corvane: shown (first contentful paint) and the start-up status answered (the page's mark);
//   bare: its one line parsed and shown.
async function pageTimeline(mark) {
  const entry = (name) => performance.getEntriesByName(name)[0];
  const deadline = performance.now() + 30000;
  while (!(entry('first-contentful-paint') && (!mark || entry(mark))) && performance.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  const nav = performance.getEntriesByType('navigation')[0];
  const fcp = entry('first-contentful-paint')?.startTime;
  const answered = mark ? entry(mark)?.startTime : 0;
  if (fcp === undefined || answered === undefined) throw new Error('the page never became interactive');
  return {
    origin: performance.timeOrigin,
    dcl: nav.domContentLoadedEventEnd,
    fcp,
    interactive: Math.max(nav.domInteractive, fcp, answered),
  };
}

const programs = {
  corvane: { bin: corvaneBin, urlPrefix: 'corvane://app/', mark: 'corvane-start-up-answered' },
  bare: { bin: bareBin, urlPrefix: 'bare://page/', mark: null },
};

// Starts a program, lets it settle, takes its memory, and only then attaches over the
// remote-debugging port.
async function start(name, args = [], extraEnv = {}) {
  const program = programs[name];
  const user = makeUser();
  const port = await freePort();
  const env = {
    ...process.env,
    ...extraEnv,
    XDG_DATA_HOME: user.dataHome,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const startedAt = Date.now();
  const child = spawn(program.bin, args, { cwd: user.workDir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const exited = new Promise((resolve) => child.on('exit', resolve));

  await sleep(settleSeconds * 1000);
  if (child.exitCode !== null) throw new Error(`${name} exited early:\n${errors}`);
  const memory = treeMemory(child.pid);

  const browser = await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error(`${name} exited early:\n${errors}`);
      try {
        return await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
      } catch {
        return null;
      }
    },
    { timeout: 30000, what: `${name}'s remote-debugging port` },
  );
  const page = await waitFor(
    async () => (await browser.pages()).find((p) => p.url().startsWith(program.urlPrefix)),
    { timeout: 30000, what: `${name}'s page` },
  );
  const timeline = await page.evaluate(pageTimeline, program.mark);
  return {
    name,
    child,
    browser,
    page,
    user,
    port,
    pss: memory.pss,
    uss: memory.uss,
    startMs: Math.round(timeline.origin + timeline.interactive - startedAt),
    // Where the time went: process start to the page's navigation start (the host and the web
    // engine coming up); then, from navigation start, DOMContentLoaded, first paint, interactive.
    phases: {
      navigation: timeline.origin - startedAt,
      dcl: timeline.dcl,
      fcp: timeline.fcp,
      interactive: timeline.interactive,
    },
    async stop() {
      browser.disconnect();
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
      await exited;
      clearTimeout(timer);
      fs.rmSync(user.root, { recursive: true, force: true });
    },
  };
}

// --- X11 -----------------------------------------------------------------------------------

const run = (program, args) => execFileSync(program, args, { encoding: 'utf8' });

function windowByTitle(title) {
  for (const line of run('xwininfo', ['-root', '-tree']).split('\n')) {
    const match = line.match(/^\s*(0x[0-9a-f]+) "([^"]*)"/);
    if (match && match[2] === title) {
      const id = match[1];
      return { id, viewable: run('xwininfo', ['-id', id]).includes('IsViewable') };
    }
  }
  return null;
}

// Corvane's tray icon: a small window of its class inside the tray's panel.
function trayIconWindow() {
  for (const line of run('xwininfo', ['-root', '-tree']).split('\n')) {
    const match = line.match(/^\s*(0x[0-9a-f]+) "Corvane": \("corvane" "Corvane"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
    if (match && +match[2] <= 64 && +match[3] <= 64 && run('xwininfo', ['-id', match[1]]).includes('IsViewable')) {
      return { x: +match[4], y: +match[5] };
    }
  }
  return null;
}

// The web engine's processes (zygotes, renderer, GPU) among a program's descendants.
function webEngineProcesses(rootPid) {
  return processTree(rootPid).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('QtWebEngineProcess');
    } catch {
      return false;
    }
  });
}

// Corvane hides to the tray when its window is closed (minimize on close is on by default).
async function hideCorvane() {
  const window = await waitFor(() => windowByTitle('Corvane Beta v1.0.0'), { timeout: 30000, what: 'corvane window' });
  run('/usr/bin/python3', [closeWindowScript, String(parseInt(window.id, 16))]);
  await waitFor(() => !windowByTitle('Corvane Beta v1.0.0')?.viewable, { timeout: 30000, what: 'corvane hidden' });
}

// The bare window has no tray; unmapping it is what hiding does.
async function hideBare() {
  const window = await waitFor(() => windowByTitle('bare_webview'), { timeout: 30000, what: 'bare window' });
  run('xdotool', ['windowunmap', '--sync', window.id]);
}

// --- the measurements ----------------------------------------------------------------------

async function measureStarts() {
  const fresh = () => ({ startMs: [], pss: [], uss: [], phases: [] });
  const result = { corvane: fresh(), bare: fresh() };
  for (let i = 0; i < runs; i += 1) {
    // Alternating, so slow drifts of the machine reach both alike.
    for (const name of i % 2 ? ['bare', 'corvane'] : ['corvane', 'bare']) {
      const session = await start(name);
      result[name].startMs.push(session.startMs);
      result[name].phases.push(session.phases);
      result[name].pss.push(session.pss);
      result[name].uss.push(session.uss);
      await session.stop();
      log(`  run ${i + 1}/${runs} ${name}: ${session.startMs} ms, ${result[name].pss.at(-1).toFixed(1)} MiB`);
    }
  }
  return result;
}

// Times the page's calls of get_connection_status; with "bare", the same call on a bare
// QWebChannel object that answers at once: the floor of the toolkit's bridge.
async function roundTrips(count, through) {
  const call =
    through === 'corvane'
      ? () => window.corvaneHost.invoke('get_connection_status')
      : await window.echoReady.then(
          (echo) => () =>
            new Promise((resolve) =>
              echo.invoke('get_connection_status', JSON.stringify({}), (reply) => resolve(JSON.parse(reply).value)),
            ),
        );
  for (let i = 0; i < 50; i += 1) await call();
  // The page's clock ticks in 0.1 ms steps (with jitter), too coarse for one call alone; so
  // every call is timed, and so is every block of 20, whose mean has 5 µs resolution.
  const times = [];
  const blocks = [];
  const begin = performance.now();
  for (let b = 0; b < count / 20; b += 1) {
    const blockStart = performance.now();
    for (let i = 0; i < 20; i += 1) {
      const t = performance.now();
      await call();
      times.push(performance.now() - t);
    }
    blocks.push((performance.now() - blockStart) / 20);
  }
  return { times, blocks, total: performance.now() - begin };
}

async function measureBridgeFloor() {
  const session = await start('bare', ['--channel']);
  try {
    return await session.page.evaluate(roundTrips, calls, 'bare');
  } finally {
    await session.stop();
  }
}

// The stand-in engine's own moments of each start ({"started": ms} or {"serving": ms} lines).
function engineMoments(file) {
  const lines = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n') : [];
  return lines.filter(Boolean).map((line) => JSON.parse(line));
}

async function measureBridgeAndConnect() {
  // The stand-in engine notes when its process began and when its control line began to serve.
  const timesFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-bench-times-')), 'times.jsonl');
  const session = await start('corvane', [], { CORVANE_STAND_IN_TIMES: timesFile });
  try {
    const bridge = await session.page.evaluate(roundTrips, calls, 'corvane');

    const connect = [];
    const disconnect = [];
    // The host's share of a connect: the page's call until the engine's process begins, and the
    // engine's control line serving until the page hears "connected".
    const toEngine = [];
    const toEvent = [];
    const engineOwn = [];
    for (let i = 0; i < connects; i += 1) {
      const before = engineMoments(timesFile).length;
      const times = await session.page.evaluate(async () => {
        const host = window.corvaneHost;
        const epoch = () => performance.timeOrigin + performance.now();
        let connectedAt = null;
        const unlisten = await host.listen('connection-state', (state) => {
          if (state?.state === 'connected' && connectedAt === null) connectedAt = epoch();
        });
        const calledAt = epoch();
        let t = performance.now();
        const answer = await host.invoke('start_connection', { configJson: '{"log":{"level":"info"}}' });
        const connectMs = performance.now() - t;
        unlisten();
        if (!(await host.invoke('get_connection_status'))) throw new Error(`not running after ${answer}`);
        t = performance.now();
        await host.invoke('stop_connection');
        return { connectMs, disconnectMs: performance.now() - t, calledAt, connectedAt };
      });
      connect.push(times.connectMs);
      disconnect.push(times.disconnectMs);
      const moments = engineMoments(timesFile).slice(before);
      const started = moments.find((m) => 'started' in m)?.started;
      const serving = moments.find((m) => 'serving' in m)?.serving;
      if (started !== undefined && serving !== undefined && times.connectedAt !== null) {
        toEngine.push(started - times.calledAt);
        toEvent.push(times.connectedAt - serving);
        engineOwn.push(serving - started);
      }
    }
    return { bridge, connect, disconnect, toEngine, toEvent, engineOwn };
  } finally {
    await session.stop();
    fs.rmSync(path.dirname(timesFile), { recursive: true, force: true });
  }
}

// One program at a time: PSS splits shared pages between every process mapping them, so two
// Qt WebEngine programs running together would each look smaller than either alone.
async function idleHidden(name, hide) {
  const session = await start(name);
  try {
    const shown = { pss: session.pss, uss: session.uss };
    // The debugging connection is dropped so that only the program itself idles.
    session.browser.disconnect();
    await hide();
    await sleep(idleSeconds * 1000);
    let trayOnly = false;
    if (name === 'corvane' && idleSeconds > TRAY_ONLY_DELAY_SECONDS) {
      // The hand-over takes a moment; the figure is of the tray-only run.
      await waitFor(() => webEngineProcesses(session.child.pid).length === 0, {
        timeout: 30000,
        what: 'corvane to run tray-only',
      });
      await sleep(settleSeconds * 1000);
      trayOnly = true;
    }
    return { shown, hidden: treeMemory(session.child.pid), trayOnly };
  } finally {
    await session.stop();
  }
}

async function measureIdle() {
  const corvane = await idleHidden('corvane', hideCorvane);
  const bare = await idleHidden('bare', hideBare);
  return {
    shown: { corvane: corvane.shown, bare: bare.shown },
    hidden: { corvane: corvane.hidden, bare: bare.hidden },
    trayOnly: corvane.trayOnly,
  };
}

// What reading the tunnel's traffic costs: connected, the host reads the engine's /traffic stream
// and its /connections while the window is shown, and nothing once it is hidden, so the tray-only
// run of a connected corvane should weigh what a disconnected one does. The control-line requests
// are counted from the stand-in engine's log in each state; the memory is that of the tray-only
// run past the delay, connected and not.
async function trafficHidden(connected) {
  const session = await start('corvane');
  const engineLog = path.join(session.user.dataHome, 'com.halvorn.corvane', 'config', 'engine.log');
  const requests = () => {
    const text = fs.existsSync(engineLog) ? fs.readFileSync(engineLog, 'utf8') : '';
    return { streams: text.split('GET /traffic').length - 1, totals: text.split('GET /connections').length - 1 };
  };
  try {
    if (connected) {
      const answer = await session.page.evaluate(() =>
        window.corvaneHost.invoke('start_connection', { configJson: '{"log":{"level":"info"}}' }),
      );
      if (answer !== 'Connected') throw new Error(`not connected: ${answer}`);
    }
    await sleep(settleSeconds * 1000);
    const shown = requests();
    session.browser.disconnect();
    await hideCorvane();
    await sleep(idleSeconds * 1000);
    await waitFor(() => webEngineProcesses(session.child.pid).length === 0, {
      timeout: 30000,
      what: 'corvane to run tray-only',
    });
    const atTrayOnly = requests();
    await sleep(settleSeconds * 1000);
    const memory = treeMemory(session.child.pid);
    const hidden = requests();
    return { shown, atTrayOnly, hidden, memory };
  } finally {
    await session.stop();
  }
}

async function measureTraffic() {
  return { disconnected: await trafficHidden(false), connected: await trafficHidden(true) };
}

// From a left click on the tray icon of a tray-only corvane (which does what "Открыть" does) to
// its page interactive again, read like a cold start's from the new page's own timeline. Each
// is paired with a bare cold start just before it, so both meet the machine in the same state.
async function measureOpens() {
  const times = [];
  const phases = [];
  const bareTimes = [];
  for (let i = 0; i < opens; i += 1) {
    const bare = await start('bare');
    bareTimes.push(bare.startMs);
    await bare.stop();
    const session = await start('corvane', [], { CORVANE_TRAY_ONLY_AFTER_SECONDS: '2' });
    try {
      session.browser.disconnect();
      await hideCorvane();
      await waitFor(() => webEngineProcesses(session.child.pid).length === 0 && trayIconWindow(), {
        timeout: 30000,
        what: 'corvane to run tray-only',
      });
      // Settled, as before a cold start.
      await sleep(settleSeconds * 1000);
      const icon = trayIconWindow();
      const clickedAt = Date.now();
      run('xdotool', ['mousemove', String(icon.x + 8), String(icon.y + 8), 'click', '1']);
      await sleep(settleSeconds * 1000);
      const browser = await waitFor(
        async () => {
          try {
            return await puppeteer.connect({ browserURL: `http://127.0.0.1:${session.port}`, defaultViewport: null });
          } catch {
            return null;
          }
        },
        { timeout: 30000, what: "corvane's page back" },
      );
      try {
        const page = await waitFor(
          async () => (await browser.pages()).find((p) => p.url().startsWith(programs.corvane.urlPrefix)),
          { timeout: 30000, what: "corvane's page" },
        );
        const timeline = await page.evaluate(pageTimeline, programs.corvane.mark);
        times.push(Math.round(timeline.origin + timeline.interactive - clickedAt));
        phases.push(timeline.origin - clickedAt);
      } finally {
        browser.disconnect();
      }
      log(`  open ${i + 1}/${opens}: ${times.at(-1)} ms (bare cold start before it: ${bareTimes.at(-1)} ms)`);
    } finally {
      await session.stop();
    }
  }
  return { times, navigation: phases, bareTimes };
}

function measureServing() {
  const output = run(serveBench, ['--benchmark_format=json']);
  const report = JSON.parse(output);
  const byName = Object.fromEntries(report.benchmarks.map((b) => [b.name.split('/')[0], b]));
  return {
    wholeTableMs: byName.serve_whole_table.real_time,
    entries: byName.serve_whole_table.entries,
    largestMs: byName.serve_largest_entry.real_time,
    largestKey: byName.serve_largest_entry.label,
  };
}

// --- report --------------------------------------------------------------------------------

function log(line) {
  process.stderr.write(`${line}\n`);
}

function machine() {
  const cpu = fs.readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m)?.[1] ?? '?';
  const memMiB = Math.round(os.totalmem() / 2 ** 20);
  const osName = fs.readFileSync('/etc/os-release', 'utf8').match(/^PRETTY_NAME="?([^"\n]*)/m)?.[1];
  const qt = run('dpkg-query', ['-W', '-f=${Version}', 'libqt6webenginecore6']).trim();
  return `${osName}, ${os.cpus().length} × ${cpu}, ${memMiB} MiB RAM, Qt WebEngine ${qt}, kernel ${os.release()}`;
}

const verdict = (ok) => (ok ? 'met' : 'MISSED');
const f1 = (n) => n.toFixed(1);
const f3 = (n) => n.toFixed(3);

async function main() {
  const loadBefore = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  let starts = null;
  if (wanted('starts')) {
    log(`Cold starts (${runs} of each)…`);
    starts = await measureStarts();
  }
  let connecting = null;
  let bridgeFloor = null;
  if (wanted('connect')) {
    log('Bridge round trips and connects…');
    connecting = await measureBridgeAndConnect();
    bridgeFloor = await measureBridgeFloor();
  }
  let idle = null;
  if (wanted('idle')) {
    log(`Idle hidden for ${idleSeconds} s…`);
    idle = await measureIdle();
  }
  let opened = null;
  if (wanted('opens')) {
    log(`"Открыть" from tray-only (${opens})…`);
    opened = await measureOpens();
  }
  let traffic = null;
  if (wanted('traffic')) {
    log(`Tray-only connected and not, ${idleSeconds} s hidden each…`);
    traffic = await measureTraffic();
  }
  let serving = null;
  if (wanted('serving')) {
    log('Serving the packed front end…');
    serving = measureServing();
  }

  const rows = [];
  const pssC = starts ? median(starts.corvane.pss) : idle?.shown.corvane.pss;
  if (starts) {
    const startC = median(starts.corvane.startMs);
    const startB = median(starts.bare.startMs);
    const startRatio = startC / startB;
    const pssB = median(starts.bare.pss);
    const pssRatio = pssC / pssB;
    const ussC = median(starts.corvane.uss);
    const ussB = median(starts.bare.uss);
    rows.push(
      ['Cold start to interactive, corvane / bare (median of ' + runs + ')',
        `${startC} ms / ${startB} ms = ${startRatio.toFixed(2)} ×`, '≤ 1.10 ×', verdict(startRatio <= 1.1)],
      ['Memory shown (PSS of process tree, median), corvane / bare',
        `${f1(pssC)} MiB / ${f1(pssB)} MiB = ${pssRatio.toFixed(2)} × (private: ${f1(ussC)} / ${f1(ussB)} MiB)`,
        '≤ 1.15 ×', verdict(pssRatio <= 1.15)],
    );
  }
  if (idle) {
    const idleRatio = idle.hidden.corvane.pss / idle.hidden.bare.pss;
    const trayOnlyRatio = idle.hidden.corvane.pss / pssC;
    rows.push(
      [`Memory after ${idleSeconds} s hidden, ${idle.trayOnly ? 'tray-only' : 'hidden'}: PSS corvane / corvane shown (median above)`,
        `${f1(idle.hidden.corvane.pss)} MiB / ${f1(pssC)} MiB = ${trayOnlyRatio.toFixed(2)} ×` +
        ` (private: ${f1(idle.hidden.corvane.uss)} MiB; this run shown before: ${f1(idle.shown.corvane.pss)} MiB)`,
        '≤ 0.12 ×', idle.trayOnly ? verdict(trayOnlyRatio <= 0.12) : '— (not past the delay)'],
      [`Memory after ${idleSeconds} s hidden, corvane / bare unmapped (PSS)`,
        `${f1(idle.hidden.corvane.pss)} MiB / ${f1(idle.hidden.bare.pss)} MiB = ${idleRatio.toFixed(2)} ×` +
        ` (private: ${f1(idle.hidden.corvane.uss)} / ${f1(idle.hidden.bare.uss)} MiB; PSS shown before:` +
        ` ${f1(idle.shown.corvane.pss)} / ${f1(idle.shown.bare.pss)} MiB)`, 'for reference', '—'],
    );
  }
  if (opened) {
    const openMedian = median(opened.times);
    const openBare = median(opened.bareTimes);
    const openRatio = openMedian / openBare;
    rows.push(
      [`"Открыть" from tray-only (left click) to interactive / bare cold start, each taken in turn (medians of ${opened.times.length})`,
        `${openMedian} ms / ${openBare} ms = ${openRatio.toFixed(2)} ×`, '≤ 1.3 ×', verdict(openRatio <= 1.3)],
    );
  }
  if (connecting) {
    const { bridge, connect, disconnect, toEngine, toEvent, engineOwn } = connecting;
    const rtMedian = median(bridge.blocks);
    const rtP95 = quantile(bridge.times, 0.95);
    const connectMedian = median(connect);
    const overheadParts = toEngine.length ? [median(toEngine), median(toEvent)] : [NaN, NaN];
    const overhead = overheadParts[0] + overheadParts[1];
    rows.push(
      [`Bridge round trip (${bridge.times.length} calls): median of 20-call blocks; per call median, p95 (0.1 ms clock); mean`,
        `${f3(rtMedian)} ms; ${f1(median(bridge.times) * 10) / 10} ms, ${f1(rtP95 * 10) / 10} ms; ${f3(bridge.total / bridge.times.length)} ms`,
        'median < 0.3 ms', verdict(rtMedian < 0.3)],
      ['Bridge floor: bare QWebChannel method, same loop (median of blocks; mean)',
        `${f3(median(bridgeFloor.blocks))} ms; ${f3(bridgeFloor.total / bridgeFloor.times.length)} ms`, 'for reference', '—'],
      [`Connect, launch to ready (start_connection until the engine's control line answers, median of ${connects}), against the old fixed ${OLD_LAUNCH_PAUSE_MS} ms pause`,
        `${f1(connectMedian)} ms (min ${f1(Math.min(...connect))}, max ${f1(Math.max(...connect))}); ` +
        `disconnect ${f1(median(disconnect))} ms`, `< ${OLD_LAUNCH_PAUSE_MS} ms`, verdict(connectMedian < OLD_LAUNCH_PAUSE_MS)],
      [`Connect overhead: page's call → engine process begins + engine's control line serving → page hears "connected" (medians of ${toEngine.length})`,
        `${f1(overheadParts[0])} ms + ${f1(overheadParts[1])} ms = ${f1(overhead)} ms (the engine's own start between them: ${toEngine.length ? f1(median(engineOwn)) : '?'} ms)`,
        '< 10 ms', verdict(overhead < 10)],
    );
  }
  if (traffic) {
    const { connected, disconnected } = traffic;
    const ratio = connected.memory.pss / disconnected.memory.pss;
    rows.push(
      [`Tray-only memory after ${idleSeconds} s hidden, connected (the traffic read while shown) / disconnected (PSS)`,
        `${f1(connected.memory.pss)} MiB / ${f1(disconnected.memory.pss)} MiB = ${ratio.toFixed(2)} ×` +
        ` (private: ${f1(connected.memory.uss)} / ${f1(disconnected.memory.uss)} MiB)`,
        '≤ 1.05 ×', verdict(ratio <= 1.05)],
      [`Control-line traffic requests while connected: in the first ${settleSeconds} s shown; then hidden and tray-only`,
        `${connected.shown.streams} stream(s) and ${connected.shown.totals} totals shown; ` +
        `${connected.hidden.streams - connected.shown.streams} and ${connected.hidden.totals - connected.shown.totals} more ` +
        `in ${idleSeconds + settleSeconds} s hidden (of which after the stream closed and tray-only began: ` +
        `${connected.hidden.totals - connected.atTrayOnly.totals})`,
        'none after hiding', verdict(connected.hidden.totals === connected.shown.totals && connected.hidden.streams === connected.shown.streams)],
    );
  }
  if (serving) {
    rows.push(
      [`Serving the packed front end (${serving.entries} entries)`,
        `${f3(serving.wholeTableMs)} ms (largest, ${serving.largestKey}: ${f3(serving.largestMs)} ms)`,
        '< 10 ms', verdict(serving.wholeTableMs < 10)],
    );
  }

  console.log(`Machine: ${machine()}`);
  const loadAfter = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`Date: ${new Date().toISOString()}; load average before ${loadBefore}, after ${loadAfter}\n`);
  console.log('| figure | measured | goal | |');
  console.log('|---|---|---|---|');
  for (const row of rows) console.log(`| ${row.join(' | ')} |`);
  if (starts) {
    console.log(
      `\nStart times (ms) corvane: ${starts.corvane.startMs.join(', ')}; bare: ${starts.bare.startMs.join(', ')}` +
        `\nShown PSS (MiB) corvane: ${starts.corvane.pss.map(f1).join(', ')}; bare: ${starts.bare.pss.map(f1).join(', ')}` +
        `\n\nStart phases, median (ms): navigation start after process start; then, from navigation start, DOMContentLoaded, first contentful paint, interactive` +
        ['corvane', 'bare'].map((name) => {
          const p = starts[name].phases;
          const m = (key) => f1(median(p.map((x) => x[key])));
          return `\n  ${name}: ${m('navigation')}; ${m('dcl')}, ${m('fcp')}, ${m('interactive')}`;
        }).join(''),
    );
  }
  if (connecting) {
    const { connect, toEngine, toEvent, engineOwn } = connecting;
    console.log(
      `\nConnect, launch to ready (ms): ${connect.map(f1).join(', ')}` +
        `\nConnect overhead parts (ms): call → engine start ${toEngine.map(f1).join(', ')}; engine serving → event ${toEvent.map(f1).join(', ')}; engine's own start ${engineOwn.map(f1).join(', ')}`,
    );
  }
  if (opened) {
    console.log(
      `\n"Открыть" to interactive (ms): ${opened.times.join(', ')}; of which to the new page's navigation start: ` +
        `${opened.navigation.map((ms) => Math.round(ms)).join(', ')}; bare cold starts taken in turn: ${opened.bareTimes.join(', ')}`,
    );
  }
}

await main();
