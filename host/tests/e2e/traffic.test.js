// What goes through the tunnel, as the user sees it under the power button while a download runs
// through the stand-in engine's proxy, and read only while the window is shown; and a connect
// while the configuration service is out of reach, made with the configuration kept from the
// last good one.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { DEMO_KEY, startConfigService } from './config-service.js';
import { freePort, launch, makeUser, signOutAndQuit, sleep, waitFor } from './harness.js';
import { getThroughSocks } from './socks.js';
import { CONFIG_FAILED_MESSAGE, clickPower, recordAlerts, signInWith, textOf, waitForStatus } from './ui.js';
import { TrayItem, closeMainWindow, mainWindowShown, pickTrayItem } from './x11.js';

const SERVICE = new URL(process.env.CORVANE_SERVICE_URL ?? 'http://127.0.0.2:18080');
assert.match(SERVICE.hostname, /^127\.(?!0\.0\.1$)/, `${SERVICE} is not a usable loopback address`);

const NOTICE_PREFIX = 'Сервер Corvane недоступен — подключено с сохранённой конфигурацией от ';

/** A web server on 127.0.0.1 whose every answer is a download: `chunks` of 64 KiB, one each `everyMs`. */
async function startDownloadServer({ chunks = 60, everyMs = 50 } = {}) {
  const server = http.createServer(async (request, response) => {
    const piece = Buffer.alloc(64 * 1024, 0x61);
    for (let sent = 0; sent < chunks && !response.destroyed; sent += 1) {
      response.write(piece);
      await new Promise((resolve) => setTimeout(resolve, everyMs));
    }
    response.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

// "↑ 0 бит/с ↓ 8,4 Мбит/с · 3,9 МБ" → the download speed in bits per second and the total in bytes.
const UNITS = { 'бит/с': 1, 'Кбит/с': 1e3, 'Мбит/с': 1e6, 'Гбит/с': 1e9, Б: 1, КБ: 1e3, МБ: 1e6, ГБ: 1e9 };
function readLine(text) {
  const match = /^↑ ([\d,]+) (\S+) ↓ ([\d,]+) (\S+) · ([\d,]+) (\S+)$/.exec(text ?? '');
  if (!match) return null;
  const figure = (value, unit) => Number(value.replace(',', '.')) * UNITS[unit];
  return { down: figure(match[3], match[4]), total: figure(match[5], match[6]) };
}

const engineLog = (user) => {
  try {
    return fs.readFileSync(path.join(user.configDir, 'engine.log'), 'utf8');
  } catch {
    return '';
  }
};
const count = (text, what) => text.split(what).length - 1;

describe('traffic and the kept configuration', () => {
  let service;
  let download;
  let socksPort;
  let app;
  let user;

  const startService = () => startConfigService({ host: SERVICE.hostname, port: Number(SERVICE.port), socksPort });

  before(async () => {
    socksPort = await freePort();
    service = await startService();
    download = await startDownloadServer();
  });

  after(async () => {
    await service?.close();
    await download?.close();
  });

  afterEach(async () => {
    app = await signOutAndQuit(app, user);
    // A service stopped by a test comes back where the page looks for it, once its address is
    // free again.
    if (!service) {
      service = await waitFor(() => startService().catch(() => null), {
        what: 'the configuration service to start again',
      });
    }
    service.heal();
  });

  async function signedInAndConnected() {
    user = makeUser();
    app = await launch(user);
    assert.equal(await signInWith(app.page, DEMO_KEY), null);
    await waitForStatus(app.page, 'Отключено');
    await clickPower(app.page);
    await waitForStatus(app.page, 'Подключено');
  }

  const trafficLine = () => textOf(app.page, '.traffic-line');

  test('the speed moves while a download runs through the proxy, and nothing is read while hidden', async () => {
    await signedInAndConnected();
    const quiet = await waitFor(async () => readLine(await trafficLine()), { what: 'the traffic line' });
    assert.equal(quiet.down, 0, 'nothing passes yet');

    const fetched = getThroughSocks(socksPort, download.port, '/big');
    const moving = await waitFor(
      async () => {
        const figures = readLine(await trafficLine());
        return figures && figures.down > 0 ? figures : null;
      },
      { what: 'the download speed to show' },
    );
    assert.ok(moving.down > 100_000, `a download shows as one: ${moving.down} bit/s`);
    const body = await fetched;
    assert.ok(body.length >= 60 * 64 * 1024, 'the whole download came through');
    // Over: the speed drops back, the session's total keeps what went through the tunnel.
    const after = await waitFor(
      async () => {
        const figures = readLine(await trafficLine());
        return figures && figures.down === 0 && figures.total >= 3_900_000 ? figures : null;
      },
      { what: 'the speed to settle and the total to hold the download' },
    );
    assert.ok(after.total < 20_000_000, `only the tunnel's traffic: ${after.total} bytes`);

    // Hidden to the tray: the stream is closed and nothing more is asked of the engine.
    await closeMainWindow();
    assert.equal(mainWindowShown(), false);
    await waitFor(() => count(engineLog(user), '[api] /traffic stream ended') >= 1, {
      what: 'the traffic stream to end with the window',
    });
    const asked = count(engineLog(user), '[api] GET /connections');
    const streams = count(engineLog(user), '[api] GET /traffic');
    // Longer than the totals' interval: an absence can only be watched for a while.
    await sleep(4000);
    assert.equal(count(engineLog(user), '[api] GET /connections'), asked, 'no totals asked while hidden');
    assert.equal(count(engineLog(user), '[api] GET /traffic'), streams, 'no stream opened while hidden');

    // Shown again: the figures come back.
    await pickTrayItem(TrayItem.SHOW);
    await waitFor(mainWindowShown, { what: 'the window to come back' });
    await waitFor(() => count(engineLog(user), '[api] GET /traffic') > streams, { what: 'a new stream' });
  });

  test('the service out of reach: connected with the kept configuration, and its notice', async () => {
    await signedInAndConnected();
    const keptDir = path.join(user.configDir, 'kept');
    const kept = fs.readdirSync(keptDir);
    assert.equal(kept.length, 1, 'the configuration that connected is kept');
    assert.equal(fs.statSync(path.join(keptDir, kept[0])).mode & 0o777, 0o600);
    assert.equal(fs.statSync(keptDir).mode & 0o777, 0o700);
    await clickPower(app.page);
    await waitForStatus(app.page, 'Отключено');

    // A refused key is an answer: no fallback.
    const alerts = recordAlerts(app.page);
    service.fail('config', '401');
    await clickPower(app.page);
    assert.equal(await alerts.next('the refusal'), CONFIG_FAILED_MESSAGE);
    await waitForStatus(app.page, 'Отключено');
    service.heal();

    // The service stopped: nothing answers at its address.
    await service.close();
    service = null;
    fs.rmSync(path.join(user.configDir, 'singbox.json'));
    await clickPower(app.page);
    const now = new Date();
    const day = `${String(now.getDate()).padStart(2, '0')}.${String(now.getMonth() + 1).padStart(2, '0')}`;
    assert.equal(await alerts.next('the notice'), NOTICE_PREFIX + day);
    await waitForStatus(app.page, 'Подключено');
    const ran = JSON.parse(fs.readFileSync(path.join(user.configDir, 'singbox.json'), 'utf8'));
    assert.equal(ran.inbounds[0].listen_port, socksPort, "the kept configuration is the engine's");
    const answer = await getThroughSocks(socksPort, download.port, '/kept');
    assert.ok(answer.length > 0, 'traffic passes on the kept configuration');

    // Sign-out leaves nothing kept behind.
    await app.invoke('set_account_key', { key: '' });
    assert.equal(fs.existsSync(keptDir), false);
  });
});
