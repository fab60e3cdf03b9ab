// Resume while connected, against the real program: a private system bus on which a logind
// stand-in sends PrepareForSleep(false), and an engine whose tunnel stopped passing traffic while
// the machine slept. The program notices, starts the engine again and carries on connected.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { startConfigService } from './config-service.js';
import { alive, enginePid, freePort, launch, makeUser, tempDir, waitFor } from './harness.js';

const RECOVERING = 'Восстановление подключения…';
const SERVICE = new URL(process.env.CORVANE_SERVICE_URL ?? 'http://127.0.0.2:18080');
const logindStandIn = process.env.CORVANE_LOGIND_STAND_IN;

// A system bus of the test's own: the program and the logind stand-in find it through
// DBUS_SYSTEM_BUS_ADDRESS, and the machine's own bus (if any) never hears of either.
async function startSystemBus() {
  const dir = tempDir('corvane-system-bus-');
  const socket = path.join(dir, 'system_bus_socket');
  const config = path.join(dir, 'bus.conf');
  fs.writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=${socket}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const daemon = spawn('dbus-daemon', ['--nofork', '--nopidfile', `--config-file=${config}`], {
    stdio: 'ignore',
  });
  await waitFor(() => fs.existsSync(socket), { what: 'the private system bus' });
  return {
    address: `unix:path=${socket}`,
    stop() {
      daemon.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Records every connection-state event the page hears.
async function recordStates(app) {
  await app.page.evaluate(async () => {
    window.states = [];
    await window.corvaneHost.listen('connection-state', (state) => window.states.push(state));
  });
  return () => app.page.evaluate(() => window.states);
}

describe('resume while connected', () => {
  let bus;
  let service;
  let app;
  before(async () => {
    bus = await startSystemBus();
    // It also answers the build's probe address, which the engine fetches through its tunnel.
    service = await startConfigService({
      host: SERVICE.hostname,
      port: Number(SERVICE.port),
      socksPort: await freePort(),
    });
  });
  after(async () => {
    await service?.close();
    bus?.stop();
  });
  afterEach(async () => {
    await app?.quit('SIGKILL');
    app = null;
  });

  test('an engine that fails its first check is started again, and the connection carries on', async () => {
    assert.ok(logindStandIn, 'CORVANE_LOGIND_STAND_IN names the logind stand-in');
    const user = makeUser();
    app = await launch(user, { extraEnv: { DBUS_SYSTEM_BUS_ADDRESS: bus.address } });
    // The stand-in engine passes no traffic while its own process id is listed in this file
    // (an empty one would block every engine).
    const block = path.join(user.root, 'block');
    const configJson = JSON.stringify({
      outbounds: [{ type: 'vless', tag: 'proxy', server: '127.0.0.1', server_port: 9 }],
      stand_in: { delay_ms: 42, block_file: block },
    });
    assert.deepEqual(await app.invoke('start_connection', { configJson }), { ok: true, value: 'Connected' });
    const state = async () => (await app.invoke('get_connection_state')).value;
    await waitFor(async () => (await state()).latencyMs === 42, { what: 'the first delay' });
    const first = enginePid(user);
    const { since } = await state();
    const heard = await recordStates(app);

    // The machine slept; the first engine's tunnel belongs to a network that is gone.
    fs.writeFileSync(block, `${first}\n`);
    execFileSync(logindStandIn, ['resume'], { env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: bus.address } });

    const states = await waitFor(
      async () => {
        const all = await heard();
        const last = all.at(-1);
        return last?.state === 'connected' && enginePid(user) !== first ? all : null;
      },
      { timeout: 40000, what: 'the engine started again' },
    );
    assert.equal(states[0].state, 'connecting');
    assert.equal(states[0].reason, RECOVERING);
    assert.equal(states[0].since, since);
    assert.ok(states.every((s) => s.error === null), JSON.stringify(states));
    const second = enginePid(user);
    assert.ok(alive(second));
    assert.equal(alive(first), false);
    // Connected again since the connection began, and traffic passes through the new engine.
    await waitFor(async () => (await state()).latencyMs === 42, { what: 'the new engine\'s delay' });
    const now = await state();
    assert.equal(now.state, 'connected');
    assert.equal(now.since, since);
    assert.equal(now.reachable, true);
    assert.equal(now.reason, null);
    assert.equal((await app.invoke('get_connection_status')).value, true);
  });
});
