// The real program as an ordinary user, through the engine service: connect, disconnect and quit
// with no elevation prompt (a pkexec that records any call), the engine running as corvane-engine.
// The service and a real polkit on a private system bus run as root beside the program.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { alive, handOver, installPkexec, launch, makeUser, tempDir, waitFor } from './harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const serviceBin = process.env.CORVANE_ENGINE_SERVICE;
const standIn = process.env.CORVANE_STAND_IN_ENGINE;
const isRoot = process.getuid && process.getuid() === 0;
const CONFIG = '{"outbounds":[]}';

const statusField = (pid, name) =>
  fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${name}:\\s*(.*)$`, 'm'))[1];

describe('through the engine service', { skip: !isRoot || !serviceBin }, () => {
  let environment;
  let service;
  let dir;
  let busAddress;

  const socket = () => path.join(dir, 'run', 'engine.sock');
  const engineFile = () => path.join(dir, 'bin', 'sing-box');
  // The engine the service started, by its command line.
  const engineOfService = () =>
    fs
      .readdirSync('/proc')
      .filter((entry) => /^\d+$/.test(entry))
      .map(Number)
      .find((pid) => {
        try {
          return (
            fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === engineFile() &&
            alive(pid)
          );
        } catch {
          return false;
        }
      }) ?? null;

  before(async () => {
    environment = spawn(path.join(here, '..', 'service', 'polkit-env-hold.sh'), [], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    busAddress = await new Promise((resolve, reject) => {
      let text = '';
      environment.stdout.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(text.trim());
      });
      environment.on('exit', (code) => reject(new Error(`polkit environment exited ${code}`)));
    });
    // The engine from a folder only root can change, as the service demands.
    dir = tempDir('corvane-service-e2e-');
    fs.chmodSync(dir, 0o755);
    fs.mkdirSync(path.join(dir, 'bin'), { mode: 0o755 });
    fs.copyFileSync(standIn, engineFile());
    fs.chmodSync(engineFile(), 0o755);
    service = spawn(
      serviceBin,
      ['--socket', socket(), '--state-dir', path.join(dir, 'state'), '--engine-dir',
        path.join(dir, 'engine'), '--engine', engineFile()],
      { env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: busAddress }, stdio: 'inherit' },
    );
    await waitFor(() => fs.existsSync(socket()), { what: 'the service socket' });
  });

  after(async () => {
    if (service) {
      service.kill('SIGTERM');
      await new Promise((resolve) => (service.exitCode !== null ? resolve() : service.on('exit', resolve)));
    }
    const engine = dir && engineOfService();
    if (engine) process.kill(engine, 'SIGKILL');
    if (environment) {
      environment.stdin.end();
      await new Promise((resolve) => environment.on('exit', resolve));
    }
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  // The program as the granted test user, pointed at this service; `prepare` sees the user's
  // folders before they are handed over.
  async function launchAsTestUser(prepare = () => {}) {
    const uid = Number(execFileSync('id', ['-u', 'corvane-test-a'], { encoding: 'utf8' }));
    const gid = Number(execFileSync('id', ['-g', 'corvane-test-a'], { encoding: 'utf8' }));
    const user = makeUser();
    prepare(user);
    handOver(user, { uid, gid });
    const app = await launch(user, {
      runAs: { uid, gid },
      extraEnv: { CORVANE_ENGINE_SOCKET: socket() },
    });
    return { app, user };
  }

  test('an ordinary user connects, disconnects and quits without a prompt', async () => {
    const engineUid = execFileSync('id', ['-u', 'corvane-engine'], { encoding: 'utf8' }).trim();
    let prompts;
    const { app, user } = await launchAsTestUser((fresh) => {
      prompts = path.join(fresh.root, 'pkexec-calls');
      installPkexec(fresh, `echo "$@" >> '${prompts}'\nexit 126`);
    });
    try {
      assert.deepEqual(await app.invoke('start_connection', { configJson: CONFIG }), {
        ok: true,
        value: 'Connected',
      });
      const engine = engineOfService();
      assert.ok(engine, 'the service started the engine');
      assert.equal(statusField(engine, 'Uid').split(/\s+/)[0], engineUid);
      assert.equal(statusField(engine, 'CapEff'), '0000000000003400');
      assert.equal(statusField(engine, 'CapAmb'), '0000000000003400');
      assert.equal((await app.invoke('get_connection_state')).value.state, 'connected');
      // The program's own engine record is not used with the service.
      assert.ok(!fs.existsSync(path.join(user.configDir, 'engine.json')));

      assert.deepEqual(await app.invoke('stop_connection'), { ok: true, value: 'Disconnected' });
      await waitFor(() => !alive(engine), { what: 'the engine to end' });

      assert.equal((await app.invoke('start_connection', { configJson: CONFIG })).ok, true);
      const second = engineOfService();
      assert.ok(second);
      const { code } = await app.quit();
      assert.equal(code, 0);
      await waitFor(() => !alive(second), { what: 'the engine to end with the quit' });
      assert.ok(!fs.existsSync(prompts), `pkexec was called: ${fs.existsSync(prompts) && fs.readFileSync(prompts, 'utf8')}`);
    } finally {
      if (app.child.exitCode === null) await app.quit();
      fs.rmSync(user.root, { recursive: true, force: true });
    }
  });
  // The engine's control line is the service's; the window still shows what goes through the
  // tunnel, read off the line the service hands to the user who started the engine.
  test('the tunnel\'s traffic reaches the window through the service', async () => {
    const { app, user } = await launchAsTestUser();
    try {
      await app.page.evaluate(async () => {
        window.figures = [];
        await window.corvaneHost.listen('traffic', (payload) =>
          window.figures.push(typeof payload === 'string' ? JSON.parse(payload) : payload),
        );
      });
      const configJson = JSON.stringify({
        outbounds: [{ type: 'direct', tag: 'proxy' }],
        stand_in: { traffic: { up: 1200, down: 34000 } },
      });
      assert.deepEqual(await app.invoke('start_connection', { configJson }), { ok: true, value: 'Connected' });
      const moving = await waitFor(
        () => app.page.evaluate(() => window.figures.find((figures) => figures.down >= 34000) ?? null),
        { what: 'the speed through the service' },
      );
      assert.ok(moving.up >= 1200, JSON.stringify(moving));
      assert.deepEqual(await app.invoke('stop_connection'), { ok: true, value: 'Disconnected' });
    } finally {
      if (app.child.exitCode === null) await app.quit();
      fs.rmSync(user.root, { recursive: true, force: true });
    }
  });
});
