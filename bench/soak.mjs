// The real program over its bridge: CYCLES connect/disconnect cycles (default 100) from the page,
// with the stand-in engine, printing before and after: engines left running, the host process's
// open descriptors, and the memory of its process tree. Started by bench/soak.sh, which builds the
// programs and provides a virtual display with a tray and a session keyring.
//   CORVANE_BIN, CORVANE_STAND_IN_ENGINE: the programs; SOAK_PROGRAM_CYCLES: the cycles.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { freePort, sleep, waitFor } from '../host/tests/e2e/waiting.js';

const cycles = Number(process.env.SOAK_PROGRAM_CYCLES ?? 100);
const corvaneBin = required('CORVANE_BIN');
const standInEngine = required('CORVANE_STAND_IN_ENGINE');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run bench/soak.sh`);
  return value;
}

function pids() {
  return fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).map(Number);
}

function read(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return ''; // the process ended while we looked
  }
}

// Live (not zombie) processes started from this file.
function enginesRunning(engine) {
  return pids().filter((pid) => {
    const argv0 = read(`/proc/${pid}/cmdline`).split('\0')[0];
    const stat = read(`/proc/${pid}/stat`);
    return argv0 === engine && stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  }).length;
}

function processTree(rootPid) {
  const parents = new Map();
  for (const pid of pids()) {
    const stat = read(`/proc/${pid}/stat`);
    if (stat) parents.set(pid, Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
  }
  const tree = [rootPid];
  for (let i = 0; i < tree.length; i += 1) {
    for (const [pid, parent] of parents) if (parent === tree[i]) tree.push(pid);
  }
  return tree;
}

function measure(hostPid, engine) {
  let pss = 0;
  for (const pid of processTree(hostPid)) {
    const match = read(`/proc/${pid}/smaps_rollup`).match(/^Pss:\s+(\d+) kB/m);
    if (match) pss += Number(match[1]);
  }
  const rss = Number(read(`/proc/${hostPid}/status`).match(/^VmRSS:\s+(\d+) kB/m)?.[1] ?? NaN);
  return {
    engines: enginesRunning(engine),
    descriptors: fs.readdirSync(`/proc/${hostPid}/fd`).length,
    hostRssMiB: rss / 1024,
    treePssMiB: pss / 1024,
  };
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-soak-'));
  const workDir = path.join(root, 'work');
  fs.mkdirSync(path.join(workDir, 'binaries'), { recursive: true });
  const engine = path.join(workDir, 'binaries', 'sing-box');
  fs.copyFileSync(standInEngine, engine);
  fs.chmodSync(engine, 0o755);

  const port = await freePort();
  const env = {
    ...process.env,
    XDG_DATA_HOME: path.join(root, 'data'),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const child = spawn(corvaneBin, [], { cwd: workDir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const exited = new Promise((resolve) => child.on('exit', resolve));

  try {
    const browser = await waitFor(
      async () => {
        if (child.exitCode !== null) throw new Error(`corvane exited early:\n${errors}`);
        try {
          return await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
        } catch {
          return null;
        }
      },
      { timeout: 60000, what: "corvane's remote-debugging port" },
    );
    const page = await waitFor(
      async () => (await browser.pages()).find((p) => p.url().startsWith('corvane://app/')),
      { timeout: 60000, what: "corvane's page" },
    );
    await page.waitForFunction(() => 'corvaneHost' in window, { timeout: 60000 });
    // One cycle first, so that what stays open for good (the launch's first use) is counted in.
    const cycle = () =>
      page.evaluate(async () => {
        const host = window.corvaneHost;
        await host.invoke('start_connection', { configJson: '{"log":{"level":"info"}}' });
        const running = await host.invoke('get_connection_status');
        await host.invoke('stop_connection');
        return running;
      });
    await cycle();
    await sleep(2000);
    const before = measure(child.pid, engine);
    const began = Date.now();
    let failures = 0;
    let leftover = 0;
    for (let i = 0; i < cycles; i += 1) {
      try {
        if (!(await cycle())) failures += 1;
      } catch (error) {
        failures += 1;
        console.error(`cycle ${i}: ${error}`);
      }
      leftover += enginesRunning(engine);
    }
    const seconds = (Date.now() - began) / 1000;
    await sleep(2000);
    const after = measure(child.pid, engine);
    browser.disconnect();

    const f1 = (n) => n.toFixed(1);
    console.log(
      `Program soak (over the bridge): ${cycles} connect/disconnect cycles in ${f1(seconds)} s ` +
        `(${f1((seconds * 1000) / cycles)} ms a cycle), failed cycles: ${failures}\n` +
        `  engines running without a record: before ${before.engines}, after ${after.engines} ` +
        `(summed over every cycle's end: ${leftover})\n` +
        `  host open descriptors: before ${before.descriptors}, after ${after.descriptors}\n` +
        `  memory: host RSS before ${f1(before.hostRssMiB)} MiB, after ${f1(after.hostRssMiB)} MiB; ` +
        `process tree PSS before ${f1(before.treePssMiB)} MiB, after ${f1(after.treePssMiB)} MiB`,
    );
    if (failures || after.engines) process.exitCode = 1;
  } finally {
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
    await exited;
    clearTimeout(timer);
    fs.rmSync(root, { recursive: true, force: true });
  }
}

await main();
