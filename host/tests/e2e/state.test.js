// The connection as the host observes it, against the real program: what the engine inherits, the
// engine's own end, the program's restart, refusals, a slow elevation prompt and a refused stop.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { afterEach, describe, test } from 'node:test';
import {
  ORDINARY,
  alive,
  enginePid,
  handOver,
  installPkexec,
  launch,
  makeUser,
  sleep,
  waitFor,
} from './harness.js';
import { TrayItem, clickTrayRow, openTrayMenu, pickTrayItem, trayIcon } from './x11.js';
import { recordAlerts } from './ui.js';

const BUSY = 'Подключение уже выполняется.';
const ENDED_BY_ITSELF = 'sing-box неожиданно завершился.';
// The banner names the engine as the user knows it.
const ENDED_SHOWN = 'VPN неожиданно завершился.';
const CONFIG = '{"outbounds":[]}';

const recordFile = (user) => path.join(user.configDir, 'engine.json');
const readRecord = (user) => JSON.parse(fs.readFileSync(recordFile(user), 'utf8'));

// When a process started, as the kernel tells it: boot time plus its start in clock ticks.
function startedAtMs(pid) {
  const btime = Number(fs.readFileSync('/proc/stat', 'utf8').match(/^btime (\d+)$/m)[1]);
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
  return btime * 1000 + (ticks * 1000) / ticksPerSecond;
}

async function connect(app, user) {
  assert.deepEqual(await app.invoke('start_connection', { configJson: CONFIG }), {
    ok: true,
    value: 'Connected',
  });
  const pid = enginePid(user);
  assert.ok(alive(pid));
  return pid;
}

const connectionState = async (app) => (await app.invoke('get_connection_state')).value;

// Records every connection-state event the page hears, with the page's clock.
async function recordStates(app) {
  await app.page.evaluate(async () => {
    window.states = [];
    await window.corvaneHost.listen('connection-state', (state) =>
      window.states.push({ ...state, heardAt: Date.now() }),
    );
  });
  return () => app.page.evaluate(() => window.states);
}

// Kills the program the hard way, as a crash would: nothing of it runs its exit path.
async function crash(app) {
  app.browser.disconnect();
  app.child.kill('SIGKILL');
  return app.exited;
}

describe('connection state', () => {
  let app;
  const leftovers = [];
  afterEach(async () => {
    await app?.quit('SIGKILL');
    app = null;
    for (const pid of leftovers.splice(0)) if (alive(pid)) process.kill(pid, 'SIGKILL');
  });

  test('the engine holds no descriptor above the standard streams', async () => {
    const user = makeUser();
    app = await launch(user);
    const pid = await connect(app, user);
    // Beyond them, only what the engine opened itself: the listener of its control line, and
    // the connections it accepted there (the program reads the traffic while its window shows).
    const config = JSON.parse(fs.readFileSync(path.join(user.configDir, 'singbox.json'), 'utf8'));
    const port = Number(config.experimental.clash_api.external_controller.split(':')[1]);
    const portHex = port.toString(16).toUpperCase().padStart(4, '0');
    const onControlLine = fs
      .readFileSync(`/proc/${pid}/net/tcp`, 'utf8')
      .split('\n')
      .map((line) => line.trim().split(/\s+/))
      .filter((fields) => fields[1] === `0100007F:${portHex}`);
    assert.ok(
      onControlLine.some((fields) => fields[3] === '0A'),
      `no listener on ${port}`,
    );
    const own = new Set(onControlLine.map((fields) => `socket:[${fields[9]}]`));
    const descriptors = fs
      .readdirSync(`/proc/${pid}/fd`)
      .map(Number)
      .sort((a, b) => a - b)
      .filter((fd) => fd > 2 && !own.has(fs.readlinkSync(`/proc/${pid}/fd/${fd}`)));
    assert.deepEqual(descriptors, []);
    assert.equal(fs.readlinkSync(`/proc/${pid}/fd/1`), path.join(user.configDir, 'engine.log'));
  });

  test('the page hears connecting, connected since the engine began, and the latency', async () => {
    const user = makeUser();
    app = await launch(user);
    const heard = await recordStates(app);
    assert.deepEqual(await connectionState(app), {
      state: 'disconnected',
      since: (await connectionState(app)).since,
      error: null,
      latencyMs: null,
      reachable: true,
      reason: null,
      blocking: false,
    });
    const pid = await connect(app, user);
    const states = await heard();
    assert.deepEqual(
      states.map((s) => s.state),
      ['connecting', 'connected'],
    );
    const connected = await connectionState(app);
    assert.equal(connected.state, 'connected');
    assert.equal(connected.error, null);
    // No outbound names a server: there is nothing to measure.
    assert.equal(connected.latencyMs, null);
    assert.ok(Math.abs(connected.since - startedAtMs(pid)) < 1500, `${connected.since}`);
    assert.equal((await app.invoke('get_connection_status')).value, true);
    assert.equal(readRecord(user).pid, pid);
    assert.equal(fs.statSync(recordFile(user)).mode & 0o777, 0o600);
  });

  test('the delay is the engine\'s own, through the traffic\'s outbound, or null', async () => {
    // The build's probe address, served here: the stand-in fetches it through the tunnel.
    const probe = new URL(process.env.CORVANE_PROBE_URL);
    const probed = [];
    const server = http.createServer((request, response) => {
      probed.push(request.url);
      response.writeHead(204);
      response.end();
    });
    await new Promise((resolve) => server.listen(Number(probe.port || 80), probe.hostname, resolve));
    const withServer = (switches) =>
      JSON.stringify({
        outbounds: [
          { type: 'direct', tag: 'direct' },
          { type: 'vless', tag: 'proxy', server: '127.0.0.1', server_port: 9 },
        ],
        // The traffic's outbound, the one the delay is measured through: the engine would
        // otherwise send it out the first one, directly.
        route: { final: 'proxy' },
        stand_in: switches,
      });
    try {
      const user = makeUser();
      app = await launch(user);
      assert.equal((await app.invoke('start_connection', { configJson: withServer({ delay_ms: 42 }) })).ok, true);
      await waitFor(async () => (await connectionState(app)).latencyMs === 42, { what: 'the engine\'s figure' });
      assert.equal((await connectionState(app)).reachable, true);
      assert.ok(probed.includes(probe.pathname), `${probed}`);

      // An engine whose traffic does not pass: no figure.
      const heard = await recordStates(app);
      const block = path.join(user.configDir, 'block');
      fs.writeFileSync(block, '');
      const blocked = withServer({ delay_ms: 42, block_file: block });
      assert.equal((await app.invoke('start_connection', { configJson: blocked })).ok, true);
      await sleep(500);
      assert.equal((await connectionState(app)).latencyMs, null);
      assert.ok((await heard()).every((s) => s.latencyMs === null));
    } finally {
      server.close();
    }
  });

  test('an engine killed from outside is reported within a second', async () => {
    const user = makeUser();
    app = await launch(user);
    // The page alerts the user to the engine's end; the alert is closed as a user would.
    const alerts = recordAlerts(app.page);
    const heard = await recordStates(app);
    const pid = await connect(app, user);

    const killedAt = Date.now();
    process.kill(pid, 'SIGKILL');
    const ended = await waitFor(
      async () => (await heard()).find((s) => s.state === 'disconnected'),
      { what: 'the disconnected state', timeout: 5000 },
    );
    assert.equal(ended.error, ENDED_BY_ITSELF);
    assert.ok(ended.heardAt - killedAt < 1000, `heard after ${ended.heardAt - killedAt} ms`);
    assert.equal((await app.invoke('get_connection_status')).value, false);
    assert.equal((await connectionState(app)).error, ENDED_BY_ITSELF);
    assert.equal(fs.existsSync(recordFile(user)), false);
    assert.equal(enginePid(user), null, 'the id file goes with the engine');
    assert.equal(await alerts.next('the engine-ended alert'), ENDED_SHOWN);
    // The log screen's lines end with how the engine ended.
    await waitFor(
      async () => (await app.invoke('get_engine_log')).value.lines.at(-1)?.text === 'sing-box завершился (сигнал SIGKILL)',
      { what: 'the end line in the engine log' },
    );
  });

  test('a program killed and started again adopts its engine, and disconnect ends it', async () => {
    const user = makeUser();
    app = await launch(user);
    const pid = await connect(app, user);
    const before = await connectionState(app);
    await crash(app);
    assert.ok(alive(pid), 'the engine outlives the crash');

    app = await launch(user);
    const after = await connectionState(app);
    assert.equal(after.state, 'connected');
    assert.ok(Math.abs(after.since - before.since) < 50, `${after.since} vs ${before.since}`);
    assert.equal((await app.invoke('get_connection_status')).value, true);

    assert.deepEqual(await app.invoke('stop_connection'), { ok: true, value: 'Disconnected' });
    assert.equal(alive(pid), false);
    assert.equal(fs.existsSync(recordFile(user)), false);
    assert.equal((await connectionState(app)).state, 'disconnected');
  });

  test('a record naming a stranger is removed and the stranger left alone', async () => {
    const user = makeUser();
    const stranger = spawn('sleep', ['60'], { stdio: 'ignore' });
    leftovers.push(stranger.pid);
    await waitFor(() => alive(stranger.pid), { what: 'the stranger' });
    fs.mkdirSync(user.configDir, { recursive: true });
    fs.writeFileSync(
      recordFile(user),
      JSON.stringify({ pid: stranger.pid, startTime: 12345, executable: '/usr/bin/sleep' }),
    );

    app = await launch(user);
    assert.equal((await connectionState(app)).state, 'disconnected');
    assert.equal(fs.existsSync(recordFile(user)), false);
    assert.deepEqual(await app.invoke('stop_connection'), { ok: true, value: 'Disconnected' });
    assert.ok(alive(stranger.pid));
  });

  test('a second start while one is pending is refused at once', async () => {
    const user = makeUser();
    app = await launch(user);
    // An engine slow to answer keeps the first start pending while the second is asked, so the
    // refusal comes first because it waits for nothing, not because the engine happened to be slow.
    const answers = await app.page.evaluate(async (configJson) => {
      const order = [];
      const settle = (name, promise) =>
        promise.then(
          (value) => order.push({ name, ok: true, value }),
          (error) => order.push({ name, ok: false, error }),
        );
      const first = settle('first', window.corvaneHost.invoke('start_connection', { configJson }));
      const second = settle('second', window.corvaneHost.invoke('start_connection', { configJson }));
      await Promise.all([first, second]);
      return order;
    }, JSON.stringify({ outbounds: [], stand_in: { start_delay_ms: 1500 } }));
    assert.deepEqual(answers, [
      { name: 'second', ok: false, error: BUSY },
      { name: 'first', ok: true, value: 'Connected' },
    ]);
    const pid = enginePid(user);
    assert.ok(alive(pid));
    assert.equal(readRecord(user).pid, pid);
    assert.equal(fs.readFileSync(user.engineLog, 'utf8').trim().split('\n').length, 1);
  });

  test('the tray offers only what can act now', async () => {
    const user = makeUser();
    app = await launch(user);
    await app.page.evaluate(async () => {
      window.heard = [];
      for (const name of ['tray-connect', 'tray-disconnect']) {
        await window.corvaneHost.listen(name, () => window.heard.push(name));
      }
    });
    await connect(app, user);
    await sleep(300); // the tray follows the state on the window's thread

    // "Подключить" is disabled while connected: clicking it leaves the menu open and says nothing.
    const menu = await openTrayMenu();
    const clickRow = (index) => clickTrayRow(menu, index);
    clickRow(TrayItem.CONNECT);
    await sleep(500);
    assert.deepEqual(await app.page.evaluate(() => window.heard), []);
    // "Отключить" stops the engine itself, without asking the page.
    const pid = enginePid(user);
    clickRow(TrayItem.DISCONNECT);
    await waitFor(() => !alive(pid), { what: 'the engine stopped by the tray' });
    await waitFor(async () => (await connectionState(app)).state === 'disconnected', {
      what: 'the state after the tray disconnect',
    });
    assert.deepEqual(await app.page.evaluate(() => window.heard), []);
  });

  test('a slow elevation prompt freezes neither the page nor the tray', async () => {
    const user = makeUser();
    const asked = path.join(user.root, 'pkexec.log');
    installPkexec(user, `printf 'asked\\n' >> '${asked}'\nsleep 3\nexec "$@"\n`);
    handOver(user, ORDINARY);
    app = await launch(user, { runAs: ORDINARY });
    await waitFor(trayIcon, { what: 'the tray icon' });

    await app.page.evaluate((configJson) => {
      window.startDone = false;
      window.started = window.corvaneHost
        .invoke('start_connection', { configJson })
        .then(
          (value) => ({ ok: true, value }),
          (error) => ({ ok: false, error }),
        )
        .finally(() => (window.startDone = true));
    }, CONFIG);
    await waitFor(() => fs.existsSync(asked), { what: 'the elevation prompt' });

    assert.equal((await connectionState(app)).state, 'connecting');
    await openTrayMenu();
    execFileSync('xdotool', ['key', 'Escape']);
    assert.equal(await app.page.evaluate(() => window.startDone), false, 'still at the prompt');

    assert.deepEqual(await app.page.evaluate(() => window.started), {
      ok: true,
      value: 'Connected',
    });
    assert.equal((await connectionState(app)).state, 'connected');
  });

  test('a quit whose stop is refused asks once, exits 0 and keeps the record', async () => {
    const user = makeUser();
    app = await launch(user);
    const pid = await connect(app, user);
    leftovers.push(pid);
    await crash(app);

    // The same user again, now without administrator rights: the engine is out of its reach,
    // and the user declines the one elevation prompt.
    const asked = path.join(user.root, 'pkexec.log');
    installPkexec(user, `printf 'asked\\n' >> '${asked}'\nexit 126\n`);
    handOver(user, ORDINARY);
    app = await launch(user, { runAs: ORDINARY });
    assert.equal((await connectionState(app)).state, 'connected');

    await waitFor(trayIcon, { what: 'the tray icon' });
    await pickTrayItem(TrayItem.QUIT);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.equal(fs.readFileSync(asked, 'utf8'), 'asked\n');
    assert.ok(alive(pid));
    assert.equal(readRecord(user).pid, pid);
    app = null;
  });
});
