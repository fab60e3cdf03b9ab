// The program as a desktop user meets it: the tray, the close button, the system's end request,
// a second launch, and the engine's fate in each case.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { alive, corvaneBin, launch, makeUser, sleep, waitFor } from './harness.js';
import {
  clickTrayIcon,
  closeMainWindow,
  mainWindowShown,
  openTrayMenu,
  pickTrayItem,
  pressKeysInMainWindow,
  trayIcon,
  TrayItem,
} from './x11.js';

const { SHOW, CONNECT, DISCONNECT, QUIT } = TrayItem;

async function startEngine(app, user) {
  assert.deepEqual(await app.invoke('start_connection', { configJson: '{"outbounds":[]}' }), {
    ok: true,
    value: 'Connected',
  });
  const pid = Number(fs.readFileSync(path.join(user.configDir, 'singbox.pid'), 'utf8'));
  assert.ok(alive(pid));
  return pid;
}

// Records host events in the page, as the front end's own subscription would see them.
async function recordEvents(app) {
  await app.page.evaluate(async () => {
    window.heard = [];
    for (const name of ['tray-connect', 'tray-disconnect']) {
      await window.corvaneHost.listen(name, (payload) => window.heard.push([name, payload]));
    }
  });
  return () => app.page.evaluate(() => window.heard);
}

describe('desktop', () => {
  let app;
  afterEach(async () => {
    await app?.quit('SIGKILL');
    app = null;
  });

  test('Ctrl + zooms the real window, Ctrl − and Ctrl 0 take it back', async () => {
    const user = makeUser();
    app = await launch(user);
    await waitFor(mainWindowShown, { what: 'the window' });
    // The window keeps its 480 px; the page's own width shrinks as its text grows.
    const pageWidth = () => app.page.evaluate(() => document.documentElement.clientWidth);
    assert.equal(await pageWidth(), 480);
    await pressKeysInMainWindow('ctrl+plus');
    await waitFor(async () => (await pageWidth()) < 480, { what: 'the page to zoom in' });
    // 1.1, then 1.25, 1.5, 1.75 and 2: the steps a browser offers.
    await pressKeysInMainWindow('ctrl+plus', 'ctrl+plus', 'ctrl+plus', 'ctrl+plus');
    await waitFor(async () => (await pageWidth()) === 240, { what: 'the page at 200 %' });
    await pressKeysInMainWindow('ctrl+minus');
    await waitFor(async () => (await pageWidth()) > 240, { what: 'the page to zoom out' });
    await pressKeysInMainWindow('ctrl+0');
    await waitFor(async () => (await pageWidth()) === 480, { what: 'the page back at 100 %' });
  });

  test('the tray icon offers its menu, and quitting from it stops the engine', async () => {
    const user = makeUser();
    app = await launch(user);
    const engine = await startEngine(app, user);
    assert.ok(await waitFor(trayIcon, { what: 'the tray icon' }));
    const menu = await openTrayMenu();
    assert.ok(menu.height >= 4 * 16, `four rows fit in ${menu.height} px`);
    await pickTrayItem(QUIT);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.equal(alive(engine), false);
  });

  test('closing hides to the tray; the tray brings the window back', async () => {
    const user = makeUser();
    app = await launch(user);
    const heard = await recordEvents(app);
    const engine = await startEngine(app, user);

    await closeMainWindow();
    assert.equal(mainWindowShown(), false);
    assert.equal(app.child.exitCode, null);
    assert.ok(alive(engine));

    // The tray stops the engine itself; the page hears only the state.
    await pickTrayItem(DISCONNECT);
    await waitFor(() => !alive(engine), { what: 'the engine stopped by the tray' });
    assert.equal(mainWindowShown(), false, 'disconnect leaves a hidden window hidden');

    await pickTrayItem(CONNECT);
    await waitFor(async () => (await heard()).length === 1, { what: 'tray-connect' });
    await waitFor(mainWindowShown, { what: 'the window after connect' });
    assert.deepEqual(await heard(), [['tray-connect', null]]);

    await closeMainWindow();
    await clickTrayIcon(1);
    await waitFor(mainWindowShown, { what: 'the window after a left click' });

    await closeMainWindow();
    await pickTrayItem(SHOW);
    await waitFor(mainWindowShown, { what: 'the window after Открыть' });
  });

  test('with hiding turned off, closing ends the program and the engine', async () => {
    const user = makeUser();
    app = await launch(user);
    const engine = await startEngine(app, user);
    await app.invoke('set_minimize_on_close', { enabled: false });
    await closeMainWindow();
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.equal(alive(engine), false);
  });

  test('the end request ends the engine and keeps what the page stored', async () => {
    const user = makeUser();
    app = await launch(user);
    const engine = await startEngine(app, user);
    await app.page.evaluate(() => localStorage.setItem('corvane_test_mark', 'kept'));
    assert.deepEqual(await app.quit('SIGTERM'), { code: 0, signal: null });
    assert.equal(alive(engine), false);

    app = await launch(user);
    assert.equal(await app.page.evaluate(() => localStorage.getItem('corvane_test_mark')), 'kept');
    // The web engine's cache stays in the local cache folder, apart from the stored data.
    assert.ok(fs.existsSync(path.join(user.cacheHome, 'com.halvorn.corvane', 'webview-cache')));
    assert.ok(!fs.existsSync(path.join(user.dataHome, 'com.halvorn.corvane', 'webview', 'cache')));
  });

  test('a second launch hands over to the running program and ends', async () => {
    const user = makeUser();
    app = await launch(user);
    await closeMainWindow();
    assert.equal(mainWindowShown(), false);

    const second = spawnSync(corvaneBin, [], {
      cwd: user.workDir,
      env: {
        ...process.env,
        XDG_DATA_HOME: user.dataHome,
        XDG_CACHE_HOME: user.cacheHome,
        QTWEBENGINE_DISABLE_SANDBOX: '1',
      },
      timeout: 30000,
    });
    assert.equal(second.status, 0);
    await waitFor(mainWindowShown, { what: 'the first window to come back' });
    await sleep(200);
    assert.equal(app.child.exitCode, null);
  });
});
