// The hidden/shown cycle: the real program hidden until it gives up the web engine (tray-only),
// then brought back by a second launch, CYCLES times (default 10), printing before and after: the
// host's open descriptors, its zombie children, and the memory of its process tree. Started by
// bench/soak.sh (virtual display with a tray, session keyring); nothing here asserts a time.
//   CORVANE_BIN: the program; SOAK_SWITCH_CYCLES: the cycles.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sleep, waitFor } from '../host/tests/e2e/waiting.js';
import { closeMainWindow, mainWindowShown, trayIcon } from '../host/tests/e2e/x11.js';

const cycles = Number(process.env.SOAK_SWITCH_CYCLES ?? 10);
const corvaneBin = process.env.CORVANE_BIN;
if (!corvaneBin) throw new Error('CORVANE_BIN is not set; run bench/soak.sh');

const read = (file) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return ''; // ended while we looked
  }
};

function processes() {
  return fs
    .readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .map((entry) => {
      const stat = read(`/proc/${entry}/stat`);
      const [state, parent] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      return { pid: Number(entry), state, parent: Number(parent) };
    })
    .filter((p) => p.state);
}

function tree(rootPid) {
  const all = processes();
  const found = [rootPid];
  for (let i = 0; i < found.length; i += 1) {
    for (const p of all) if (p.parent === found[i]) found.push(p.pid);
  }
  return found;
}

const webEngineProcesses = (rootPid) =>
  tree(rootPid).filter((pid) => read(`/proc/${pid}/cmdline`).includes('QtWebEngineProcess'));

function measure(hostPid) {
  let pss = 0;
  for (const pid of tree(hostPid)) {
    const match = read(`/proc/${pid}/smaps_rollup`).match(/^Pss:\s+(\d+) kB/m);
    if (match) pss += Number(match[1]);
  }
  return {
    descriptors: fs.readdirSync(`/proc/${hostPid}/fd`).length,
    zombies: processes().filter((p) => p.parent === hostPid && p.state === 'Z').length,
    treePssMiB: pss / 1024,
  };
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-soak-switch-'));
  const env = {
    ...process.env,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    CORVANE_TRAY_ONLY_AFTER_SECONDS: '2',
  };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const start = () => spawn(corvaneBin, [], { cwd: root, env, stdio: 'ignore' });
  const child = start();
  const exited = new Promise((resolve) => child.on('exit', resolve));

  const hide = async () => {
    await closeMainWindow();
    await waitFor(() => webEngineProcesses(child.pid).length === 0 && trayIcon(), {
      timeout: 60000,
      what: 'the tray-only run',
    });
  };
  // A second launch hands over to the running program, which starts again with its page.
  const show = async () => {
    const second = start();
    await new Promise((resolve) => second.on('exit', resolve));
    await waitFor(mainWindowShown, { timeout: 60000, what: 'the window back' });
  };

  let failures = 0;
  try {
    await waitFor(mainWindowShown, { timeout: 60000, what: 'the window' });
    // One cycle first, so that what stays for good is counted in.
    await hide();
    await show();
    await sleep(2000);
    const before = measure(child.pid);
    for (let i = 0; i < cycles; i += 1) {
      try {
        await hide();
        await show();
      } catch (error) {
        failures += 1;
        console.error(`cycle ${i}: ${error}`);
      }
    }
    await sleep(2000);
    const after = measure(child.pid);
    const f1 = (n) => n.toFixed(1);
    console.log(
      `Hidden/shown soak: ${cycles} cycles through tray-only, failed cycles: ${failures}\n` +
        `  host open descriptors: before ${before.descriptors}, after ${after.descriptors}\n` +
        `  zombie children: before ${before.zombies}, after ${after.zombies}\n` +
        `  process tree PSS: before ${f1(before.treePssMiB)} MiB, after ${f1(after.treePssMiB)} MiB`,
    );
    if (failures || after.zombies) process.exitCode = 1;
  } finally {
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
    await exited;
    clearTimeout(timer);
    fs.rmSync(root, { recursive: true, force: true });
  }
}

await main();
