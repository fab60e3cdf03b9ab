// Starts the real corvane program and connects to its page over the remote-debugging port.
// Expects a display (Xvfb) in DISPLAY and the program's path in CORVANE_BIN.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { freePort, sleep, waitFor } from './waiting.js';

export { freePort, sleep, waitFor };

export const corvaneBin = process.env.CORVANE_BIN;
export const standInEngine = process.env.CORVANE_STAND_IN_ENGINE;

export function tempDir(prefix = 'corvane-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/** Whether a process with this id runs (a zombie counts as ended). */
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) [ZX] /.test(stat);
  } catch {
    return false;
  }
}

/** The id of the engine the program last launched for this user, or null. */
export function enginePid(user) {
  try {
    return Number(fs.readFileSync(path.join(user.configDir, 'singbox.pid'), 'utf8')) || null;
  } catch {
    return null;
  }
}

/** Ids of the engines running on this user's configuration (`run -c <configDir>/singbox.json`). */
export function enginesOf(user) {
  const config = path.join(user.configDir, 'singbox.json');
  return fs
    .readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .filter((pid) => {
      try {
        const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
        return args.includes('run') && args.includes(config) && alive(Number(pid));
      } catch {
        return false;
      }
    })
    .map(Number);
}

// A user's world for one run: data folder, configuration home (where a login registration
// goes, never the machine's own), working folder (with the engine where the program looks for
// it), and a PATH whose xdg-open only records what it was asked to open.
export function makeUser() {
  const root = tempDir();
  const user = {
    root,
    dataHome: path.join(root, 'data'),
    configHome: path.join(root, 'config'),
    cacheHome: path.join(root, 'cache'),
    workDir: path.join(root, 'work'),
    binDir: path.join(root, 'bin'),
    opened: path.join(root, 'opened.txt'),
    engineLog: path.join(root, 'engine.log'),
    configDir: path.join(root, 'data', 'com.halvorn.corvane', 'config'),
  };
  fs.mkdirSync(path.join(user.workDir, 'binaries'), { recursive: true });
  fs.mkdirSync(user.binDir, { recursive: true });
  if (standInEngine) fs.symlinkSync(standInEngine, path.join(user.workDir, 'binaries', 'sing-box'));
  fs.writeFileSync(
    path.join(user.binDir, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$1" >> '${user.opened}'\n`,
    { mode: 0o755 },
  );
  return user;
}

// An ordinary desktop user, for running the program without administrator rights: the engine it
// launches then needs elevation, and one launched as root is out of its reach.
export const ORDINARY = Object.freeze({ uid: 65534, gid: 65534 });

/** Hands the user's whole world to another system user. */
export function handOver(user, { uid, gid }) {
  execFileSync('chown', ['-R', `${uid}:${gid}`, user.root]);
}

/** Installs a stand-in for pkexec on the user's PATH. */
export function installPkexec(user, body) {
  fs.writeFileSync(path.join(user.binDir, 'pkexec'), `#!/bin/sh
${body}`, { mode: 0o755 });
}

// `unsetEnv` names variables the program does not get. `runAs` ({uid, gid}) starts the program
// as that system user: it then owns no keyring (its
// session bus is not ours), and its pkexec is the one on the user's PATH. `command` is the
// program and its arguments, by default the program alone.
// The account key lives in the test session's keyring, which every test shares: a test leaves it
// empty so the next one starts as a new user. A program that has already ended is started again
// for that. Returns null, the app slot's value afterwards.
export async function signOutAndQuit(app, user) {
  if (app && (app.child.exitCode !== null || app.child.signalCode !== null)) {
    app = await launch(user);
  }
  if (app) {
    await app.invoke('set_account_key', { key: '' });
    await app.quit();
  }
  return null;
}

export async function launch(
  user,
  { extraEnv = {}, unsetEnv = [], runAs = null, command = [corvaneBin] } = {},
) {
  const port = await freePort();
  const env = {
    ...process.env,
    PATH: `${user.binDir}:${process.env.PATH}`,
    XDG_DATA_HOME: user.dataHome,
    XDG_CONFIG_HOME: user.configHome,
    XDG_CACHE_HOME: user.cacheHome,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    CORVANE_STAND_IN_LOG: user.engineLog,
    ...(runAs ? { HOME: user.root, DBUS_SESSION_BUS_ADDRESS: 'disabled:' } : {}),
    ...extraEnv,
  };
  if (runAs) delete env.XDG_RUNTIME_DIR;
  for (const name of unsetEnv) delete env[name];
  if (runAs || (process.getuid && process.getuid() === 0)) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const child = spawn(command[0], command.slice(1), {
    cwd: user.workDir,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    ...(runAs ? { uid: runAs.uid, gid: runAs.gid } : {}),
  });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  // Anything the program left behind (a clipboard tool, say) may hold its output pipes open.
  const exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      child.stdout.destroy();
      child.stderr.destroy();
      resolve({ code, signal });
    }),
  );

  const browserURL = `http://127.0.0.1:${port}`;
  const browser = await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error(`corvane exited early:\n${output}`);
      try {
        return await puppeteer.connect({ browserURL, defaultViewport: null });
      } catch {
        return null;
      }
    },
    { what: 'the remote-debugging port' },
  );
  const page = await waitFor(
    async () => (await browser.pages()).find((p) => p.url().startsWith('corvane://app/')),
    { what: 'the app page' },
  );
  await page.waitForFunction(() => document.readyState === 'complete' && 'corvaneHost' in window);

  return {
    child,
    browser,
    page,
    exited,
    output: () => output,
    invoke: (command, args) =>
      page.evaluate(
        (c, a) =>
          window.corvaneHost.invoke(c, a).then(
            (value) => ({ ok: true, value }),
            (error) => ({ ok: false, error }),
          ),
        command,
        args,
      ),
    // Ends the program as the system would; one that hangs is killed so no test leaks it, and
    // an engine that a killed program left behind is ended too (its proxy goes with it).
    async quit(signal = 'SIGTERM') {
      browser.disconnect();
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
      const result = await exited;
      clearTimeout(timer);
      const engine = enginePid(user);
      if (engine && alive(engine)) process.kill(engine, 'SIGKILL');
      return result;
    },
  };
}
