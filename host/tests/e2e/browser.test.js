// The page as it is developed: in an ordinary browser (Debian's Chromium), served from the
// development server's address, starting the engine through corvane-companion. And the
// companion's refusals, for any other page or a request that is not the page's.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import puppeteer from 'puppeteer-core';
import { DEMO_KEY, engineConfiguration, startConfigService } from './config-service.js';
import { alive, enginePid, freePort, makeUser, tempDir, waitFor, withoutControlLine } from './harness.js';
import { getThroughSocks, portOpen, startTargetServer } from './socks.js';
import { signInWith, waitForStatus } from './ui.js';

const COMPANION = process.env.CORVANE_COMPANION;
const COMPANION_PORT = 17421;
const COMPANION_URL = `http://127.0.0.1:${COMPANION_PORT}`;
const DEV_ORIGIN = 'http://127.0.0.1:1420';
const PAGE_BUILD = process.env.CORVANE_FRONTEND_BUILD;
const SERVICE = new URL(process.env.CORVANE_SERVICE_URL ?? 'http://127.0.0.2:18080');
const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
};

// Serves a built page the way the development server does: files, and the entry document for
// every other path.
async function servePage(folder, host, port) {
  const server = http.createServer((request, response) => {
    const wanted = path.normalize(path.join(folder, new URL(request.url, 'http://x').pathname));
    const file =
      wanted.startsWith(folder) && fs.existsSync(wanted) && fs.statSync(wanted).isFile()
        ? wanted
        : path.join(folder, 'index.html');
    response.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
    });
    response.end(fs.readFileSync(file));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  return { close: () => new Promise((resolve) => server.close(resolve)) };
}

async function startCompanion(user) {
  const child = spawn(COMPANION, [], {
    cwd: user.workDir,
    env: { ...process.env, XDG_DATA_HOME: user.dataHome, CORVANE_STAND_IN_LOG: user.engineLog },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error(`corvane-companion ended: ${errors}`);
      return portOpen(COMPANION_PORT);
    },
    { what: 'corvane-companion' },
  );
  const exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => resolve({ code, signal })),
  );
  return { child, exited };
}

// Listeners on a TCP port, as the kernel lists them: [local address, port] in hex.
function listenersOn(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  return fs
    .readFileSync('/proc/net/tcp', 'utf8')
    .split('\n')
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((fields) => fields[3] === '0A' && fields[1]?.endsWith(`:${hexPort}`))
    .map((fields) => fields[1]);
}

describe('in a browser, with corvane-companion', () => {
  let user;
  let companion;
  let service;
  let target;
  let site;
  let stranger;
  let browser;
  let profile;
  let socksPort;

  before(async () => {
    assert.ok(COMPANION && PAGE_BUILD, 'CORVANE_COMPANION and CORVANE_FRONTEND_BUILD are set');
    user = makeUser();
    socksPort = await freePort();
    service = await startConfigService({
      host: SERVICE.hostname,
      port: Number(SERVICE.port),
      socksPort,
    });
    target = await startTargetServer();
    companion = await startCompanion(user);
    site = await servePage(PAGE_BUILD, '127.0.0.1', 1420);
    const strangerPort = await freePort();
    stranger = await servePage(PAGE_BUILD, '127.0.0.1', strangerPort);
    stranger.url = `http://127.0.0.1:${strangerPort}/`;
    profile = tempDir('corvane-chromium-');
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        `--user-data-dir=${profile}`,
      ],
    });
  });

  after(async () => {
    await browser?.close();
    if (companion && companion.child.exitCode === null) companion.child.kill('SIGTERM');
    await companion?.exited;
    const engine = user && enginePid(user);
    if (engine && alive(engine)) process.kill(engine, 'SIGKILL');
    await Promise.all([service?.close(), target?.close(), site?.close(), stranger?.close()]);
    fs.rmSync(profile, { recursive: true, force: true });
  });

  test('the companion listens on loopback only', () => {
    assert.deepEqual(listenersOn(COMPANION_PORT), [
      `0100007F:${COMPANION_PORT.toString(16).toUpperCase()}`,
    ]);
  });

  test("requests that are not the development page's are refused and start nothing", async () => {
    const post = (
      headers,
      body = JSON.stringify(engineConfiguration({ mode: 'full', services: [], socksPort })),
    ) => fetch(`${COMPANION_URL}/connect`, { method: 'POST', headers, body });
    const cases = [
      ['no origin', { 'Content-Type': 'application/json' }, 403],
      [
        'another origin',
        { Origin: 'https://example.test', 'Content-Type': 'application/json' },
        403,
      ],
      ['the desktop origin', { Origin: 'corvane://app', 'Content-Type': 'application/json' }, 403],
      ['plain text', { Origin: DEV_ORIGIN, 'Content-Type': 'text/plain' }, 415],
      ['a form', { Origin: DEV_ORIGIN, 'Content-Type': 'application/x-www-form-urlencoded' }, 415],
    ];
    for (const [name, headers, expected] of cases) {
      const response = await post(headers);
      assert.equal(response.status, expected, name);
      assert.equal(typeof (await response.json()).message, 'string', name);
      if (expected === 403)
        assert.equal(response.headers.get('access-control-allow-origin'), null, name);
    }

    // Another web page in the browser: neither a JSON request (stopped at its preflight) nor a
    // plain one (sent without asking) starts anything.
    const page = await browser.newPage();
    await page.goto(stranger.url);
    const attempts = await page.evaluate(async (url) => {
      const outcome = (promise) =>
        promise.then(
          (response) => `answered ${response.status}`,
          (error) => `failed: ${error.message}`,
        );
      return {
        json: await outcome(
          fetch(`${url}/connect`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: '{"inbounds":[]}',
          }),
        ),
        plain: await outcome(
          fetch(`${url}/connect`, { method: 'POST', mode: 'no-cors', body: '{"inbounds":[]}' }),
        ),
        status: await outcome(fetch(`${url}/status`)),
      };
    }, COMPANION_URL);
    await page.close();
    assert.match(attempts.json, /^failed/);
    assert.match(attempts.status, /^failed/, 'the status is unreadable for another page');
    assert.equal(fs.existsSync(user.engineLog), false, 'no engine was started');
    assert.equal(fs.existsSync(path.join(user.configDir, 'singbox.json')), false);
  });

  test('the development page signs in, connects, reads the status and disconnects', async () => {
    const page = await browser.newPage();
    const alerts = [];
    page.on('dialog', (dialog) => {
      alerts.push(dialog.message());
      dialog.dismiss();
    });
    await page.goto(`${DEV_ORIGIN}/`);
    assert.equal(await signInWith(page, DEMO_KEY), null);
    await waitForStatus(page, 'Отключено');

    await page.click('.power-btn');
    await waitForStatus(page, 'Подключено');
    const engine = enginePid(user);
    assert.ok(alive(engine), 'the companion launched the engine');
    const written = fs.readFileSync(path.join(user.configDir, 'singbox.json'), 'utf8');
    // The same configuration, its keys as the engine reads them (their order is not kept).
    assert.deepEqual(
      withoutControlLine(written),
      engineConfiguration({
        mode: 'combined',
        services: ['telegram', 'discord', 'youtube'],
        socksPort,
      }),
    );
    const answer = await getThroughSocks(socksPort, target.port, '/from-the-browser-page');
    assert.equal(answer, 'reached /from-the-browser-page');

    // A new start of the page learns from the companion that the engine runs.
    await page.reload();
    await waitForStatus(page, 'Подключено');

    await page.click('.power-btn');
    await waitForStatus(page, 'Отключено');
    await waitFor(() => !alive(engine), { what: 'the engine to end' });
    await waitFor(async () => !(await portOpen(socksPort)), { what: 'the proxy port to close' });
    await page.close();
    assert.deepEqual(alerts, []);
  });

  test('ending the companion ends the engine it started', async () => {
    const response = await fetch(`${COMPANION_URL}/connect`, {
      method: 'POST',
      headers: { Origin: DEV_ORIGIN, 'Content-Type': 'application/json' },
      body: JSON.stringify(engineConfiguration({ mode: 'full', services: [], socksPort })),
    });
    assert.deepEqual(await response.json(), { message: 'Connected' });
    const engine = enginePid(user);
    assert.ok(alive(engine));
    companion.child.kill('SIGTERM');
    assert.deepEqual(await companion.exited, { code: 0, signal: null });
    assert.equal(alive(engine), false);
  });
});
