// Loopback servers for the browser test: the built page, and a stand-in configuration service.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';

const CONTENT_TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
};

function listen(server, host) {
  return new Promise((resolve) => {
    server.listen(0, host, () => resolve(`http://${host}:${server.address().port}`));
  });
}

/** Serves dist/ like the desktop shell does: unknown paths get the entry document. */
export async function serveBuiltPage(distFolder) {
  const requested = [];
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://page').pathname);
    requested.push(path);
    const file = normalize(join(distFolder, path === '/' ? 'index.html' : path));
    const inside = file.startsWith(distFolder);
    try {
      if (!inside) throw new Error('outside');
      const body = await readFile(file);
      response.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      if (extname(path)) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end(await readFile(join(distFolder, 'index.html')));
    }
  });
  return { url: await listen(server, '127.0.0.1'), requested, close: () => server.close() };
}

/** Accepts any 16-digit grouped key and answers every configuration request. */
export async function serveFakeConfigService() {
  const server = createServer((request, response) => {
    const headers = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
      'Access-Control-Allow-Headers': 'Content-Type',
      'Content-Type': 'application/json',
    };
    if (request.method === 'OPTIONS') {
      response.writeHead(204, headers).end();
      return;
    }
    if (request.url.startsWith('/api/v1/keys/validate')) {
      response.writeHead(200, headers).end('{"valid":true}');
      return;
    }
    if (request.url.startsWith('/api/v1/config/')) {
      response.writeHead(200, headers).end('{"singbox":{"log":{"level":"warn"}}}');
      return;
    }
    response.writeHead(404, headers).end('{}');
  });
  // 127.0.0.2: the page replaces any service address naming 127.0.0.1 or localhost.
  return { url: await listen(server, '127.0.0.2'), close: () => server.close() };
}
