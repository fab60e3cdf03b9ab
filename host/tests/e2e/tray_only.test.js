// Hidden for a while, the program gives up the web engine and keeps only its tray, and takes the
// page back when the user asks for it; the connection lives on through both hand-overs. The
// delay is shortened here to a few seconds.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { DEMO_KEY, startConfigService } from './config-service.js';
import { alive, corvaneBin, enginePid, freePort, launch, makeUser, signOutAndQuit, waitFor } from './harness.js';
import { signInWith, waitForStatus } from './ui.js';
import {
  TrayItem,
  clickTrayIcon,
  closeMainWindow,
  mainWindowShown,
  pickTrayItem,
  trayIcon,
} from './x11.js';

const { SHOW, CONNECT, DISCONNECT, QUIT } = TrayItem;
const SERVICE = new URL(process.env.CORVANE_SERVICE_URL ?? 'http://127.0.0.2:18080');
const TRAY_ONLY_ENV = { CORVANE_TRAY_ONLY_AFTER_SECONDS: '2' };

// The program's descendants that belong to the web engine (zygotes, renderer, GPU process).
function webEngineProcesses(rootPid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      children.set(parent, [...(children.get(parent) ?? []), Number(entry)]);
    } catch {
      // ended meanwhile
    }
  }
  const found = [];
  for (const queue = [rootPid]; queue.length; ) {
    for (const child of children.get(queue.shift()) ?? []) {
      queue.push(child);
      try {
        if (fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('QtWebEngineProcess')) found.push(child);
      } catch {
        // ended meanwhile
      }
    }
  }
  return found;
}

async function startEngine(app, user) {
  assert.deepEqual(await app.invoke('start_connection', { configJson: '{"outbounds":[]}' }), {
    ok: true,
    value: 'Connected',
  });
  const pid = enginePid(user);
  assert.ok(pid && alive(pid));
  return pid;
}

// What the process runs now: its program's name, and whether it maps any of Qt WebEngine.
function image(pid) {
  return {
    program: path.basename(fs.readlinkSync(`/proc/${pid}/exe`)),
    webEngineMapped: fs.readFileSync(`/proc/${pid}/maps`, 'utf8').includes('libQt6WebEngine'),
  };
}

// Closes the window and waits for the tray-only run: same process, no web engine's processes, a
// tray icon; the process now runs corvane-tray, which maps nothing of the web engine (or, with no
// corvane-tray to go to, goes on in corvane itself).
async function goTrayOnly(app, program = 'corvane-tray') {
  await closeMainWindow();
  await waitFor(() => webEngineProcesses(app.child.pid).length === 0 && trayIcon(), {
    timeout: 30000,
    what: 'the web engine to end',
  });
  assert.equal(app.child.exitCode, null);
  assert.equal(mainWindowShown(), false);
  const now = image(app.child.pid);
  assert.equal(now.program, program);
  if (program === 'corvane-tray') assert.equal(now.webEngineMapped, false);
}

// After a hand-over back to the page the same process serves a new page on the same port.
async function reattach(app) {
  await waitFor(() => image(app.child.pid).program === 'corvane', { timeout: 30000, what: 'corvane again' });
  const browserURL = `http://${new URL(app.browser.wsEndpoint()).host}`;
  app.browser.disconnect();
  app.browser = await waitFor(
    async () => {
      try {
        return await puppeteer.connect({ browserURL, defaultViewport: null });
      } catch {
        return null;
      }
    },
    { timeout: 30000, what: 'the page back' },
  );
  app.page = await waitFor(
    async () => (await app.browser.pages()).find((p) => p.url().startsWith('corvane://app/')),
    { what: 'the app page' },
  );
  await app.page.waitForFunction(() => document.readyState === 'complete' && 'corvaneHost' in window);
  const page = app.page;
  app.invoke = (command, args) =>
    page.evaluate(
      (c, a) => window.corvaneHost.invoke(c, a).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })),
      command,
      args,
    );
}

const connectionState = (app) =>
  app.page.evaluate(() => window.corvaneHost.invoke('get_connection_state'));

describe('tray-only while hidden', () => {
  let app;
  let user;
  afterEach(async () => {
    await app?.quit('SIGKILL');
    app = null;
  });

  test('hidden past the delay the web engine ends; "Открыть" brings the page back on the same engine', async () => {
    user = makeUser();
    app = await launch(user, { extraEnv: TRAY_ONLY_ENV });
    const engine = await startEngine(app, user);
    await goTrayOnly(app);
    assert.ok(alive(engine), 'the engine runs on in tray-only mode');

    await pickTrayItem(SHOW);
    await waitFor(mainWindowShown, { timeout: 30000, what: 'the window back' });
    await reattach(app);
    const state = await connectionState(app);
    assert.equal(state.state, 'connected');
    assert.equal(enginePid(user), engine);
    assert.ok(alive(engine));
  });

  test('a left click and a second launch bring the window back', async () => {
    user = makeUser();
    app = await launch(user, { extraEnv: TRAY_ONLY_ENV });
    await goTrayOnly(app);
    await clickTrayIcon(1);
    await waitFor(mainWindowShown, { timeout: 30000, what: 'the window after a left click' });
    await reattach(app);

    await goTrayOnly(app);
    const second = spawnSync(corvaneBin, [], {
      cwd: user.workDir,
      env: { ...process.env, XDG_DATA_HOME: user.dataHome, QTWEBENGINE_DISABLE_SANDBOX: '1' },
      timeout: 30000,
    });
    assert.equal(second.status, 0);
    await waitFor(mainWindowShown, { timeout: 30000, what: 'the window after a second launch' });
  });

  test('"Отключить" works without the page, and the page then shows it', async () => {
    user = makeUser();
    app = await launch(user, { extraEnv: TRAY_ONLY_ENV });
    const engine = await startEngine(app, user);
    await goTrayOnly(app);
    await pickTrayItem(DISCONNECT);
    await waitFor(() => !alive(engine), { timeout: 15000, what: 'the engine to end' });

    await pickTrayItem(SHOW);
    await reattach(app);
    assert.equal((await connectionState(app)).state, 'disconnected');
  });

  test('without corvane-tray beside it, tray-only goes on in the program itself', async () => {
    user = makeUser();
    const alone = path.join(user.root, 'alone');
    fs.mkdirSync(alone);
    fs.copyFileSync(corvaneBin, path.join(alone, 'corvane'));
    fs.chmodSync(path.join(alone, 'corvane'), 0o755);
    app = await launch(user, { extraEnv: TRAY_ONLY_ENV, command: [path.join(alone, 'corvane')] });
    const engine = await startEngine(app, user);
    await goTrayOnly(app, 'corvane');
    assert.ok(alive(engine));

    await pickTrayItem(SHOW);
    await waitFor(mainWindowShown, { timeout: 30000, what: 'the window back' });
    await reattach(app);
    assert.equal((await connectionState(app)).state, 'connected');
    assert.equal(enginePid(user), engine);
  });

  test('"Выход" from tray-only stops the engine and exits with 0', async () => {
    user = makeUser();
    app = await launch(user, { extraEnv: TRAY_ONLY_ENV });
    const engine = await startEngine(app, user);
    await goTrayOnly(app);
    await pickTrayItem(QUIT);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.equal(alive(engine), false);
  });
});

describe('"Подключить" from tray-only', () => {
  let service;
  let app;
  let user;
  before(async () => {
    service = await startConfigService({ host: SERVICE.hostname, port: Number(SERVICE.port), socksPort: await freePort() });
  });
  after(async () => service?.close());
  afterEach(async () => {
    app = await signOutAndQuit(app, user);
  });

  test('loads the page unseen and connects as the power button would', async () => {
    user = makeUser();
    app = await launch(user, { extraEnv: TRAY_ONLY_ENV });
    assert.equal(await signInWith(app.page, DEMO_KEY), null);
    await goTrayOnly(app);
    const requestsBefore = service.requests.length;

    await pickTrayItem(CONNECT);
    await reattach(app);
    await waitForStatus(app.page, 'Подключено');
    assert.ok(service.requests.length > requestsBefore, 'the page fetched the configuration');
    const engine = enginePid(user);
    assert.ok(engine && alive(engine));
    assert.equal(mainWindowShown(), false, 'the window stays hidden');

    // Still hidden, it goes tray-only again, the connection with it.
    await waitFor(() => webEngineProcesses(app.child.pid).length === 0, { timeout: 30000, what: 'tray-only again' });
    assert.ok(alive(engine));
    await pickTrayItem(QUIT);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.equal(alive(engine), false);
  });

  test('a failed connect shows the window with its banner', async () => {
    user = makeUser();
    app = await launch(user, { extraEnv: TRAY_ONLY_ENV });
    assert.equal(await signInWith(app.page, DEMO_KEY), null);
    await goTrayOnly(app);
    service.fail('config', '500');
    try {
      await pickTrayItem(CONNECT);
      // The page asks the host to show the window, then tells the user inside it.
      await waitFor(mainWindowShown, { what: 'the main window shown for the failure' });
      await reattach(app);
      await app.page.waitForSelector('[role=alert] .banner-text', { timeout: 10000 });
      assert.equal(enginePid(user), null);
    } finally {
      service.heal();
    }
  });
});
