// The block outside the tunnel through the real program and the engine service: the page's
// preference and its texts, a block the service cannot put in place shown to the user, and the
// block held after the engine's end and lifted from the main screen. The service runs in a
// network namespace of its own, so its nftables table touches nothing of this machine's.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { DEMO_KEY, startConfigService } from './config-service.js';
import { alive, freePort, handOver, installPkexec, launch, makeUser, tempDir, waitFor } from './harness.js';
import { clickPower, clickText, clickTitled, recordAlerts, signInWith, textOf, waitForStatus } from './ui.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const serviceBin = process.env.CORVANE_ENGINE_SERVICE;
const standIn = process.env.CORVANE_STAND_IN_ENGINE;
const isRoot = process.getuid && process.getuid() === 0;
const hasNft = fs.existsSync('/usr/sbin/nft');
const SERVICE = new URL(process.env.CORVANE_SERVICE_URL ?? 'http://127.0.0.2:18080');
const TUN_CONFIG = JSON.stringify({
  inbounds: [{ type: 'tun', interface_name: 'cvtun0' }],
  outbounds: [{ type: 'direct' }],
});

const BLOCK = 'Блокировать интернет без VPN';
const ALLOW_LAN = 'Разрешить локальную сеть';
const BLOCKED = 'Интернет заблокирован до подключения';
const LIFT = 'Отключить блокировку';
const NO_TUNNEL = 'Блокировка интернета без VPN невозможна: в конфигурации нет туннеля.';

describe('the block outside the tunnel', { skip: !isRoot || !serviceBin || !hasNft }, () => {
  let environment;
  let service;
  let dir;

  const socket = () => path.join(dir, 'run', 'engine.sock');
  const engineFile = () => path.join(dir, 'bin', 'sing-box');
  const inServiceNet = (args) =>
    execFileSync('nsenter', [`--net=/proc/${service.pid}/ns/net`, ...args], { stdio: 'pipe' });
  const tablePresent = () => {
    try {
      inServiceNet(['nft', 'list', 'table', 'inet', 'corvane']);
      return true;
    } catch {
      return false;
    }
  };
  const engineOfService = () =>
    fs
      .readdirSync('/proc')
      .filter((entry) => /^\d+$/.test(entry))
      .map(Number)
      .find((pid) => {
        try {
          return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === engineFile() && alive(pid);
        } catch {
          return false;
        }
      }) ?? null;

  before(async () => {
    environment = spawn(path.join(here, '..', 'service', 'polkit-env-hold.sh'), [], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const busAddress = await new Promise((resolve, reject) => {
      let text = '';
      environment.stdout.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(text.trim());
      });
      environment.on('exit', (code) => reject(new Error(`polkit environment exited ${code}`)));
    });
    dir = tempDir('corvane-block-e2e-');
    fs.chmodSync(dir, 0o755);
    fs.mkdirSync(path.join(dir, 'bin'), { mode: 0o755 });
    fs.copyFileSync(standIn, engineFile());
    fs.chmodSync(engineFile(), 0o755);
    // unshare and the shell exec the service, so its pid is the service's own; the engine's
    // loopback works in its namespace as on any machine.
    service = spawn(
      'unshare',
      ['-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh', serviceBin, '--socket', socket(), '--state-dir', path.join(dir, 'state'), '--engine-dir',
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

  test('the preference, a block that fails, and the block lifted from the main screen', async () => {
    const uid = Number(execFileSync('id', ['-u', 'corvane-test-a'], { encoding: 'utf8' }));
    const gid = Number(execFileSync('id', ['-g', 'corvane-test-a'], { encoding: 'utf8' }));
    const user = makeUser();
    installPkexec(user, 'exit 126');
    handOver(user, { uid, gid });
    const configService = await startConfigService({
      host: SERVICE.hostname,
      port: Number(SERVICE.port),
      socksPort: await freePort(),
    });
    const app = await launch(user, { runAs: { uid, gid }, extraEnv: { CORVANE_ENGINE_SOCKET: socket() } });
    try {
      const alerts = recordAlerts(app.page);
      assert.equal(await signInWith(app.page, DEMO_KEY), null);
      assert.deepEqual((await app.invoke('get_block_support')).value, { available: true, reason: null });

      // The preference: off, the local network on, and its explanation.
      await clickTitled(app.page, 'Аккаунт');
      const switches = await app.page.evaluate((block, lan) => {
        const named = (text) =>
          [...document.querySelectorAll('.checkbox-item')].find((item) => item.textContent.trim() === text)
            .querySelector('input');
        return {
          block: named(block).checked,
          blockDisabled: named(block).disabled,
          lan: named(lan).checked,
          hint: document.querySelector('#block-hint').textContent,
        };
      }, BLOCK, ALLOW_LAN);
      assert.deepEqual(switches, {
        block: false,
        blockDisabled: false,
        lan: true,
        hint: 'В полном режиме, пока VPN не подключён, трафик не уходит в интернет мимо туннеля.',
      });
      await clickText(app.page, '.checkbox-item span', BLOCK);
      await clickText(app.page, 'button', 'Сохранить изменения');
      await clickText(app.page, '.mode-option', 'Полный');

      // The demo configuration has no tunnel: the block can't be made, and the user is told.
      await clickPower(app.page);
      assert.equal(await alerts.next('the refusal shown'), NO_TUNNEL);
      await waitForStatus(app.page, 'Отключено');
      assert.equal(tablePresent(), false);

      // With a tunnel the block holds after the engine's end, and the page says so.
      assert.deepEqual(
        await app.invoke('start_connection', { configJson: TUN_CONFIG, block: true, allowLan: true }),
        { ok: true, value: 'Connected' },
      );
      assert.equal(tablePresent(), true);
      const engine = engineOfService();
      assert.ok(engine);
      process.kill(engine, 'SIGKILL');
      await waitFor(async () => (await textOf(app.page, '.block-note p')) === BLOCKED, {
        what: 'the blocked notice',
      });
      assert.equal(tablePresent(), true);

      await clickText(app.page, '.block-note button', LIFT);
      await waitFor(async () => (await app.page.$('.block-note')) === null, { what: 'the notice to go' });
      assert.equal(tablePresent(), false);
      assert.equal((await app.invoke('get_connection_state')).value.blocking, false);
    } finally {
      if (app.child.exitCode === null) await app.quit();
      await configService.close();
      fs.rmSync(user.root, { recursive: true, force: true });
    }
  });
});
