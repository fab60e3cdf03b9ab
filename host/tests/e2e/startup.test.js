// Start-up options as a desktop user meets them: saving "start with the system" writes an
// autostart entry, and the program started from that entry's Exec line (as the session would at
// login) waits hidden in the tray, its page loaded; a second login start ends quietly.

import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { DEMO_KEY, startConfigService } from './config-service.js';
import {
  alive,
  corvaneBin,
  enginePid,
  freePort,
  launch,
  makeUser,
  sleep,
  waitFor,
} from './harness.js';
import { clickText, clickTitled, signInWith, status, waitForStatus } from './ui.js';
import { TrayItem, closeMainWindow, mainWindowShown, pickTrayItem, trayIcon } from './x11.js';

// The service address built into the page under test (a loopback address, see user.test.js).
const SERVICE = new URL(process.env.CORVANE_SERVICE_URL ?? 'http://127.0.0.2:18080');

// Connecting at start is the page's part: it asks the host how it was started. A page built
// before it learnt to ask has nothing to test here.
function pageAsksForLaunchOptions() {
  const assets = path.join(process.env.CORVANE_FRONTEND_BUILD ?? '', 'assets');
  try {
    return fs
      .readdirSync(assets)
      .some(
        (name) =>
          name.endsWith('.js') &&
          fs.readFileSync(path.join(assets, name), 'utf8').includes('get_launch_options'),
      );
  } catch {
    return false;
  }
}

// The Exec value of a desktop entry as a program and its arguments, read as GLib reads it: the
// string escapes first, then field codes (%% is a literal %), then double-quoted arguments with
// \" \` \$ \\ inside.
function parseExec(value) {
  const escapes = { s: ' ', n: '\n', t: '\t', r: '\r', '\\': '\\' };
  const text = value
    .replace(/\\([sntr\\])/g, (_, c) => escapes[c])
    .replace(/%(.)/g, (_, c) => {
      if (c !== '%') throw new Error(`field code %${c} in ${value}`);
      return '%';
    });
  const args = [];
  let current = null;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === ' ' || c === '\t' || c === '\n') {
      if (current !== null) args.push(current);
      current = null;
    } else if (c === '"') {
      current ??= '';
      for (i += 1; text[i] !== '"'; i += 1) {
        if (i >= text.length) throw new Error(`unterminated quote in ${value}`);
        if (text[i] === '\\' && '"`$\\'.includes(text[i + 1])) i += 1;
        current += text[i];
      }
    } else {
      current = (current ?? '') + c;
    }
  }
  if (current !== null) args.push(current);
  return args;
}

const entryPath = (configHome) =>
  path.join(configHome, 'autostart', 'com.halvorn.corvane.desktop');

function execLine(configHome) {
  const line = fs
    .readFileSync(entryPath(configHome), 'utf8')
    .split('\n')
    .find((l) => l.startsWith('Exec='));
  return parseExec(line.slice('Exec='.length));
}

describe('start-up options', () => {
  let app;
  afterEach(async () => {
    await app?.quit('SIGKILL');
    app = null;
  });

  test('the Exec parser follows the entry rules', () => {
    assert.deepEqual(parseExec('/usr/bin/corvane --autostart'), [
      '/usr/bin/corvane',
      '--autostart',
    ]);
    assert.deepEqual(parseExec(String.raw`"/a b/o'c \\$x\\\\y" --autostart`), [
      "/a b/o'c $x\\y",
      '--autostart',
    ]);
    assert.deepEqual(parseExec('/opt/100%%/c'), ['/opt/100%/c']);
  });

  test('started from the autostart entry, the program waits hidden in the tray', async () => {
    const user = makeUser();
    const { configHome } = user;

    // An ordinary start shows the window; the user turns both options on.
    app = await launch(user);
    await waitFor(mainWindowShown, { what: 'the window of an ordinary start' });
    assert.deepEqual(await app.invoke('get_launch_options', {}), {
      ok: true,
      value: { autostart: false },
    });
    assert.deepEqual(await app.invoke('get_autostart', {}), { ok: true, value: false });
    assert.deepEqual(await app.invoke('set_autostart', { enabled: true }), {
      ok: true,
      value: null,
    });
    assert.deepEqual(await app.invoke('get_autostart', {}), { ok: true, value: true });
    assert.deepEqual(await app.invoke('set_minimize_on_start', { enabled: true }), {
      ok: true,
      value: null,
    });
    const prefs = path.join(user.configDir, 'preferences.json');
    assert.deepEqual(JSON.parse(fs.readFileSync(prefs, 'utf8')), { minimizeOnStart: true });
    assert.equal(fs.statSync(prefs).mode & 0o777, 0o600);

    const command = execLine(configHome);
    assert.deepEqual(command, [fs.realpathSync(corvaneBin), '--autostart']);
    await app.quit('SIGTERM');

    // The session starts the entry at login.
    app = await launch(user, { command });
    assert.deepEqual(await app.invoke('get_launch_options', {}), {
      ok: true,
      value: { autostart: true },
    });
    await waitFor(trayIcon, { what: 'the tray icon' });
    await sleep(1000);
    assert.equal(mainWindowShown(), false, 'the window stays hidden');
    assert.equal(await app.page.evaluate(() => document.readyState), 'complete');

    // A second login start while it runs ends at once and shows nothing.
    const env = { ...process.env, XDG_DATA_HOME: user.dataHome, XDG_CONFIG_HOME: configHome };
    if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    const second = spawnSync(command[0], command.slice(1), {
      cwd: user.workDir,
      env,
      timeout: 30000,
    });
    assert.equal(second.status, 0);
    await sleep(1000);
    assert.equal(mainWindowShown(), false, 'a login start brings nothing forward');
    assert.equal(app.child.exitCode, null);

    // The tray brings the window; an ordinary second launch still hands over.
    await pickTrayItem(TrayItem.SHOW);
    await waitFor(mainWindowShown, { what: 'the window after Открыть' });
    await closeMainWindow();
    assert.equal(mainWindowShown(), false);
    const plain = spawnSync(corvaneBin, [], { cwd: user.workDir, env, timeout: 30000 });
    assert.equal(plain.status, 0);
    await waitFor(mainWindowShown, { what: 'the window after a second ordinary launch' });

    // Both options off again: the entry is gone and the next start shows the window.
    assert.deepEqual(await app.invoke('set_autostart', { enabled: false }), {
      ok: true,
      value: null,
    });
    assert.equal(fs.existsSync(entryPath(configHome)), false);
    assert.deepEqual(await app.invoke('get_autostart', {}), { ok: true, value: false });
    await app.invoke('set_minimize_on_start', { enabled: false });
    await app.quit('SIGTERM');
    app = await launch(user);
    await waitFor(mainWindowShown, { what: 'the window of a start with the option off' });
  });

  test('with no tray to come back from, a start in the tray starts minimized', async () => {
    // A display of its own without a tray; Xvfb picks a free display number and tells it.
    const xvfb = spawn(
      'Xvfb',
      ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] },
    );
    try {
      const display = await new Promise((resolve, reject) => {
        let text = '';
        xvfb.stdio[3].on('data', (chunk) => {
          text += chunk;
          if (text.includes('\n')) resolve(`:${text.trim()}`);
        });
        xvfb.on('exit', () => reject(new Error('Xvfb ended before it gave its display')));
      });
      const user = makeUser();
      fs.mkdirSync(user.configDir, { recursive: true });
      fs.writeFileSync(path.join(user.configDir, 'preferences.json'), '{"minimizeOnStart": true}');
      app = await launch(user, { extraEnv: { DISPLAY: display } });
      const x = (program, args) =>
        execFileSync(program, ['-display', display, ...args], { encoding: 'utf8' });
      const mainWindowLine = /^\s*(0x[0-9a-f]+) "Corvane Beta v1\.0\.0"/m;
      const window = await waitFor(() => x('xwininfo', ['-root', '-tree']).match(mainWindowLine), {
        what: 'the main window',
      });
      const hints = x('xprop', ['-id', window[1], 'WM_HINTS', '_NET_WM_STATE']);
      assert.match(hints, /Initial state is Iconic State/);
      assert.match(hints, /_NET_WM_STATE_HIDDEN/);
    } finally {
      await app?.quit('SIGKILL');
      app = null;
      xvfb.kill();
    }
  });

  describe('with the service', () => {
    let service;
    before(async () => {
      service = await startConfigService({
        host: SERVICE.hostname,
        port: Number(SERVICE.port),
        socksPort: await freePort(),
      });
    });
    after(async () => {
      await service?.close();
    });

    const configRequests = () =>
      service.requests.filter((r) => r.path.startsWith('/api/v1/config/'));

    test(
      'a login start connects in the chosen mode, hidden in the tray; an ordinary one never does',
      { skip: !pageAsksForLaunchOptions() && 'the built page does not ask for its launch options' },
      async () => {
        const user = makeUser();
        const { configHome } = user;
        try {
          app = await launch(user);
          assert.equal(await signInWith(app.page, DEMO_KEY), null);
          await waitForStatus(app.page, 'Отключено');
          await clickTitled(app.page, 'Аккаунт');
          await clickText(app.page, '.radio-item', 'Запустить и подключиться в полном режиме');
          await clickText(app.page, '.checkbox-item', 'Сворачивать в трей при запуске');
          await clickText(app.page, '.footer-btns .btn-primary', 'Сохранить изменения');
          await waitFor(() => fs.existsSync(entryPath(configHome)), {
            what: 'the autostart entry',
          });
          const prefs = path.join(user.configDir, 'preferences.json');
          await waitFor(
            () =>
              fs.existsSync(prefs) && JSON.parse(fs.readFileSync(prefs, 'utf8')).minimizeOnStart,
            { what: 'the start-in-tray preference' },
          );
          const command = execLine(configHome);
          await app.quit('SIGTERM');

          // An ordinary start: in the tray (every start), and no connection of its own.
          app = await launch(user);
          await waitForStatus(app.page, 'Отключено');
          await sleep(3000);
          assert.equal(configRequests().length, 0, 'an ordinary start asks for no configuration');
          assert.equal(await status(app.page), 'Отключено');
          assert.equal(mainWindowShown(), false);
          await app.quit('SIGTERM');

          // The login start connects by itself, in full mode, while the window stays hidden.
          app = await launch(user, { command });
          await waitFor(() => configRequests().length === 1, {
            what: 'the configuration request',
          });
          assert.match(configRequests()[0].query, /(^|&)mode=full(&|$)/);
          await waitForStatus(app.page, 'Подключено');
          assert.ok(alive(enginePid(user)), 'the engine runs');
          assert.equal(mainWindowShown(), false);
        } finally {
          await app?.invoke('set_account_key', { key: '' });
          await app?.invoke('set_autostart', { enabled: false });
        }
      },
    );
  });
});
