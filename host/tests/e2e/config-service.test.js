// The test configuration service's CORS: the desktop program's origins (Linux and Windows) and the
// development server's are answered, with their preflight; any other origin, or a look-alike of
// the Windows one, gets no CORS header and so no reply its page could read.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startConfigService } from './config-service.js';

let service;
before(async () => {
  service = await startConfigService({ port: 0 });
});
after(async () => {
  await service.close();
});

const cases = [
  ['corvane://app', true],
  ['http://corvane.localhost', true],
  ['http://127.0.0.1:1420', true],
  ['http://localhost:1420', true],
  ['https://corvane.localhost', false],
  ['http://corvane.localhost:8080', false],
  ['http://corvane.localhost.example', false],
  ['https://example.test', false],
];

test('CORS is answered for the desktop and development origins only', async () => {
  for (const [origin, allowed] of cases) {
    const preflight = await fetch(`${service.url}/api/v1/keys/validate`, {
      method: 'OPTIONS',
      headers: {
        Origin: origin,
        'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Headers': 'content-type',
      },
    });
    assert.equal(
      preflight.headers.get('access-control-allow-origin'),
      allowed ? origin : null,
      `preflight from ${origin}`,
    );
    const check = await fetch(`${service.url}/api/v1/keys/validate`, {
      method: 'POST',
      headers: { Origin: origin, 'Content-Type': 'application/json' },
      body: JSON.stringify({ key: '1234 5678 9012 3456' }),
    });
    assert.equal(
      check.headers.get('access-control-allow-origin'),
      allowed ? origin : null,
      `POST from ${origin}`,
    );
  }
});
