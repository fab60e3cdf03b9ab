// Starts the installed /usr/bin/corvane with no engine in its working folder, so the only engine
// it can find is the one placed in the package's resource folder, and connects and disconnects.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, makeUser } from '../../host/tests/e2e/harness.js';

const installedEngine = process.argv[2];
const user = makeUser();
const app = await launch(user);
try {
  assert.deepEqual(await app.invoke('get_connection_status'), { ok: true, value: false });

  const connected = await app.invoke('start_connection', { configJson: '{"log":{"level":"info"}}' });
  assert.equal(connected.ok, true, `start_connection failed: ${connected.error}`);
  const pid = Number(fs.readFileSync(path.join(user.configDir, 'singbox.pid'), 'utf8').trim());
  assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), installedEngine);
  assert.deepEqual(await app.invoke('get_connection_status'), { ok: true, value: true });

  assert.equal((await app.invoke('stop_connection')).ok, true);
  assert.deepEqual(await app.invoke('get_connection_status'), { ok: true, value: false });
  console.log(`installed corvane connected with ${installedEngine} (pid ${pid}) and disconnected`);
} finally {
  const { code, signal } = await app.quit();
  fs.rmSync(user.root, { recursive: true, force: true });
  assert.equal(code, 0, `corvane ended with ${code ?? signal}:\n${app.output()}`);
}
