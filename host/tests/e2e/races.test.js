// The program under races and neighbours: launches close together, an opener that never
// returns, a signal at the switch to tray-only, repeated switches, a connect that the switch
// must not lose, no session bus at all, and a crash.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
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
  signOutAndQuit,
  sleep,
  waitFor,
} from './harness.js';
import { clickPower, signInWith } from './ui.js';
import { TrayItem, closeMainWindow, mainWindowShown, pickTrayItem, trayIcon } from './x11.js';

const SERVICE = new URL(process.env.CORVANE_SERVICE_URL ?? 'http://127.0.0.2:18080');
const TRAY_ONLY_ENV = { CORVANE_TRAY_ONLY_AFTER_SECONDS: '2' };

function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [state, parent] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(parent) === pid) found.push({ pid: Number(entry), state });
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// The program's descendants that belong to the web engine.
function webEngineProcesses(rootPid) {
  const found = [];
  for (const queue = [rootPid]; queue.length; ) {
    for (const { pid } of childrenOf(queue.shift())) {
      queue.push(pid);
      try {
        if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('QtWebEngineProcess')) found.push(pid);
      } catch {
        // ended meanwhile
      }
    }
  }
  return found;
}

const zombiesOf = (pid) => childrenOf(pid).filter((child) => child.state === 'Z');

async function goTrayOnly(app) {
  await closeMainWindow();
  await waitFor(() => webEngineProcesses(app.child.pid).length === 0 && trayIcon(), {
    timeout: 30000,
    what: 'the tray-only run',
  });
}

// The program started bare, as a desktop would: no remote debugging to wait for.
function startBare(user) {
  return spawn(corvaneBin, [], {
    cwd: user.workDir,
    env: {
      ...process.env,
      PATH: `${user.binDir}:${process.env.PATH}`,
      XDG_DATA_HOME: user.dataHome,
      XDG_CONFIG_HOME: user.configHome,
      XDG_CACHE_HOME: user.cacheHome,
      ...(process.getuid && process.getuid() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
    },
    stdio: 'ignore',
  });
}

const ended = (child) => child.exitCode !== null || child.signalCode !== null;

describe('one instance for sure', () => {
  test('two launches close together give one running program', async () => {
    for (const apart of [0, 50]) {
      const user = makeUser();
      const first = startBare(user);
      await sleep(apart);
      const second = startBare(user);
      try {
        // One of them hands over and ends with 0; the other runs on, its window forward.
        await waitFor(() => ended(first) || ended(second), { timeout: 60000, what: `one to end (${apart} ms)` });
        const [gone, staying] = ended(first) ? [first, second] : [second, first];
        assert.equal(gone.exitCode, 0, `${apart} ms apart`);
        await waitFor(mainWindowShown, { timeout: 30000, what: 'the window' });
        await sleep(1000);
        assert.equal(ended(staying), false, `${apart} ms apart: both ended`);
      } finally {
        for (const child of [first, second]) if (!ended(child)) child.kill('SIGTERM');
        await waitFor(() => ended(first) && ended(second), { timeout: 20000, what: 'the program to end' });
      }
    }
  });
});

describe('neighbours of the page', () => {
  let app;
  afterEach(async () => {
    await app?.quit('SIGKILL');
    app = null;
  });

  test('an opener that never returns freezes nothing and holds only the standard streams', async () => {
    const user = makeUser();
    const record = path.join(user.root, 'opener');
    fs.writeFileSync(
      path.join(user.binDir, 'xdg-open'),
      `#!/bin/sh\necho $$ > '${record}.pid'\nls /proc/self/fd > '${record}.tmp'\nmv '${record}.tmp' '${record}'\nexec sleep 60\n`,
      { mode: 0o755 },
    );
    app = await launch(user);
    assert.deepEqual(await app.invoke('open_telegram'), { ok: true, value: null });
    await waitFor(() => fs.existsSync(record), { what: 'the opener' });
    const opener = Number(fs.readFileSync(`${record}.pid`, 'utf8'));
    try {
      // The program answers while the opener still runs.
      assert.deepEqual(await app.invoke('get_connection_status'), { ok: true, value: false });
      assert.ok(alive(opener));
      // The standard streams, and 3 for the listing itself.
      assert.equal(fs.readFileSync(record, 'utf8'), '0\n1\n2\n3\n');
    } finally {
      process.kill(opener, 'SIGKILL');
    }
  });

  test('a crash of the program leaves none of its web engine processes running', async () => {
    const user = makeUser();
    app = await launch(user);
    const web = webEngineProcesses(app.child.pid);
    assert.ok(web.length > 0);
    await app.quit('SIGKILL');
    app = null;
    await waitFor(() => web.every((pid) => !alive(pid)), { timeout: 30000, what: 'the web engine to end' });
  });

  // No session bus at all, as on a plain X session that started none, and an address whose
  // socket is gone: either way there is no store to ask, and the owner-only file decides.
  const withoutSessionBus = [
    ['without any session bus', { unsetEnv: ['DBUS_SESSION_BUS_ADDRESS'] }],
    [
      'with a session bus address whose socket is missing',
      { extraEnv: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/corvane-session-bus' } },
    ],
  ];
  for (const [how, environment] of withoutSessionBus) {
    test(`${how} the key is kept in the owner-only file`, async () => {
      const user = makeUser();
      const keyFile = path.join(user.configDir, 'account-key');
      app = await launch(user, environment);
      const service = await startConfigService({
        host: SERVICE.hostname,
        port: Number(SERVICE.port),
        socksPort: await freePort(),
      });
      try {
        assert.equal(await signInWith(app.page, DEMO_KEY), null);
        await waitFor(() => fs.existsSync(keyFile), { what: 'the key file' });
        assert.equal(fs.readFileSync(keyFile, 'utf8'), DEMO_KEY);
        assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);
        assert.deepEqual(await app.invoke('get_account_key'), { ok: true, value: DEMO_KEY });
        assert.deepEqual(await app.invoke('set_account_key', { key: '' }), { ok: true, value: null });
        assert.equal(fs.existsSync(keyFile), false);
      } finally {
        await service.close();
      }
    });
  }
});

describe('the switch to tray-only', () => {
  let app;
  afterEach(async () => {
    await app?.quit('SIGKILL');
    app = null;
  });

  test('a SIGTERM about the moment of the switch ends the program', async () => {
    // Whenever it comes, before, during or just after the hand-over, it is never lost.
    for (const delay of [1900, 2050, 2300]) {
      const user = makeUser();
      app = await launch(user, { extraEnv: TRAY_ONLY_ENV });
      await closeMainWindow();
      await sleep(delay);
      app.child.kill('SIGTERM');
      const result = await Promise.race([app.exited, sleep(20000).then(() => 'still running')]);
      assert.deepEqual(result, { code: 0, signal: null }, `SIGTERM ${delay} ms after hiding`);
      app = null;
    }
  });

  test('hidden and shown again three times, the program keeps no zombie', async () => {
    const user = makeUser();
    app = await launch(user, { extraEnv: TRAY_ONLY_ENV });
    for (let cycle = 0; cycle < 3; cycle++) {
      await goTrayOnly(app);
      assert.deepEqual(zombiesOf(app.child.pid), [], `cycle ${cycle}: tray-only`);
      await pickTrayItem(TrayItem.SHOW);
      await waitFor(mainWindowShown, { timeout: 30000, what: 'the window back' });
    }
    assert.deepEqual(zombiesOf(app.child.pid), []);
  });
});

describe('a connect the switch must not lose', () => {
  let service;
  let app;
  let user;
  before(async () => {
    service = await startConfigService({
      host: SERVICE.hostname,
      port: Number(SERVICE.port),
      socksPort: await freePort(),
    });
  });
  after(async () => service?.close());
  afterEach(async () => {
    service.heal();
    // The page this test held is gone with the switches: a new run signs the user out.
    await app?.quit('SIGKILL');
    app = await signOutAndQuit(app, user);
  });

  test('"Подключить" from tray-only while the configuration is slow ends in an engine', async () => {
    user = makeUser();
    app = await launch(user, { extraEnv: TRAY_ONLY_ENV });
    assert.equal(await signInWith(app.page, DEMO_KEY), null);
    await goTrayOnly(app);
    // Slower than the switch's delay: the page still fetches when the count would end.
    service.delay('config', 5000);
    await pickTrayItem(TrayItem.CONNECT);
    await waitFor(() => enginePid(user) !== null && alive(enginePid(user)), {
      timeout: 30000,
      what: 'the engine',
    });
    assert.equal(mainWindowShown(), false);
  });

  // The window's run, hidden while a connect fetches its configuration more slowly than the
  // switch's delay: the connect ends in an engine, never in nothing.
  const connectsWithTheWindowHidden = [
    [
      'the power button, then the window closed',
      async (page) => {
        await clickPower(page);
        await closeMainWindow();
      },
    ],
    [
      // The tray's item shows the window; the user closes it again at once.
      'the tray\'s "Подключить", then the window closed',
      async () => {
        await pickTrayItem(TrayItem.CONNECT);
        await closeMainWindow();
      },
    ],
  ];
  for (const [how, connect] of connectsWithTheWindowHidden) {
    test(`a connect under way in the page is not lost at the switch: ${how}`, async () => {
      user = makeUser();
      app = await launch(user, { extraEnv: TRAY_ONLY_ENV });
      assert.equal(await signInWith(app.page, DEMO_KEY), null);
      service.delay('config', 5000);
      await connect(app.page);
      await waitFor(() => enginePid(user) !== null && alive(enginePid(user)), {
        timeout: 30000,
        what: 'the engine',
      });
      const engine = enginePid(user);
      // Connected, the run goes tray-only as usual, the engine with it.
      await waitFor(() => webEngineProcesses(app.child.pid).length === 0, {
        timeout: 30000,
        what: 'tray-only after the connect',
      });
      assert.equal(mainWindowShown(), false);
      assert.ok(alive(engine));
      assert.equal(enginePid(user), engine);
    });
  }
});
