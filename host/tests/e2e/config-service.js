// A configuration service of our own on loopback, speaking the two requests the page makes: the
// key check and the configuration request. Tests use it as a module (switching failures on and
// reading what was asked); the demo runs it standalone:
//
//   node config-service.js [--host 127.0.0.2] [--port 18080] [--socks-port 2080]
//
// It listens on 127.0.0.2 by default because the page replaces any service address that names
// localhost or 127.0.0.1 by its built-in one.

import http from 'node:http';
import { fileURLToPath } from 'node:url';

// The demo account: the README gives this key to newcomers.
export const DEMO_KEY = '1234 5678 9012 3456';

export const DEFAULT_HOST = '127.0.0.2';
export const DEFAULT_PORT = 18080;
export const DEFAULT_SOCKS_PORT = 2080;

// The origins that may call the service from a page: the desktop program's (the Qt shell's own
// scheme, WebView2's fixed http host on Windows), and the development server's for the page in
// an ordinary browser.
export const ALLOWED_ORIGINS = [
  'corvane://app',
  'http://corvane.localhost',
  'http://127.0.0.1:1420',
  'http://localhost:1420',
];

// What a failure switch makes the service do instead of answering properly.
export const FAILURES = ['401', '500', 'not-json', 'drop'];

const MODES = ['combined', 'full'];

// The domains a combined-mode configuration routes for each service it knows; others route
// nothing extra, as a service that lags behind the catalogue would.
const SERVICE_DOMAINS = {
  telegram: ['telegram.org', 't.me', 'telegram.me'],
  discord: ['discord.com', 'discord.gg'],
  youtube: ['youtube.com', 'googlevideo.com'],
  twitch: ['twitch.tv'],
  chatgpt: ['chatgpt.com', 'openai.com'],
};

/** The sing-box configuration the service hands out: a mixed inbound on loopback, out direct. */
export function engineConfiguration({ mode, services, socksPort }) {
  const route = { final: 'direct', auto_detect_interface: true, rules: [] };
  if (mode === 'combined') {
    const domains = services.flatMap((id) => SERVICE_DOMAINS[id] ?? []);
    if (domains.length) route.rules.push({ domain_suffix: domains, outbound: 'proxy' });
  }
  return {
    log: { level: 'info', timestamp: true },
    inbounds: [{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: socksPort }],
    outbounds: [
      // The demo account's "proxy" leaves directly: nothing goes beyond this machine's routes.
      { type: 'direct', tag: 'proxy' },
      { type: 'direct', tag: 'direct' },
    ],
    route,
  };
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => resolve(body));
    request.on('error', reject);
  });
}

/**
 * Starts the service. Returns { url, requests, fail(endpoint, failure), heal(), close() }:
 * `requests` records every request (method, path, query, headers, body) in arrival order;
 * `fail('validate' | 'config', one of FAILURES)` makes that endpoint fail until `heal()`.
 */
export async function startConfigService({
  host = DEFAULT_HOST,
  port = 0,
  socksPort = DEFAULT_SOCKS_PORT,
  validKeys = [DEMO_KEY],
  log = null,
} = {}) {
  const keys = new Set(validKeys.map((key) => key.replace(/\s/g, '')));
  const failures = new Map();
  const delays = new Map();
  const requests = [];

  function corsHeaders(origin) {
    if (!ALLOWED_ORIGINS.includes(origin)) return {};
    return { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' };
  }

  function reply(response, status, body, origin) {
    response.writeHead(status, { 'Content-Type': 'application/json', ...corsHeaders(origin) });
    response.end(JSON.stringify(body));
  }

  // Returns true when a failure switch took the request over.
  function failIfSwitched(endpoint, request, response, origin) {
    const failure = failures.get(endpoint);
    if (!failure) return false;
    if (failure === 'drop') {
      request.socket.destroy();
    } else if (failure === 'not-json') {
      response.writeHead(200, { 'Content-Type': 'text/html', ...corsHeaders(origin) });
      response.end('<html><body>Service temporarily unavailable</body></html>');
    } else {
      reply(response, Number(failure), { error: `failure ${failure} switched on` }, origin);
    }
    return true;
  }

  async function handle(request, response) {
    const url = new URL(request.url, 'http://service');
    const origin = request.headers.origin;
    const body = await readBody(request);
    // The engine's delay probe (the build's probe address points here): answered, not recorded.
    if (request.method === 'GET' && url.pathname === '/generate_204') {
      response.writeHead(204);
      response.end();
      return;
    }
    const slowness = delays.get(url.pathname.startsWith('/api/v1/config/') ? 'config' : 'validate');
    if (slowness) await new Promise((resolve) => setTimeout(resolve, slowness));
    requests.push({
      method: request.method,
      path: url.pathname,
      query: url.search.slice(1),
      headers: request.headers,
      body,
    });
    // The path carries the account key, which is a credential: the log shows its start only.
    log?.(`${request.method} ${request.url.replace(/(\/config\/\d{4})\d+/, '$1…')}`);

    if (request.method === 'OPTIONS') {
      response.writeHead(204, {
        ...corsHeaders(origin),
        'Access-Control-Allow-Methods': 'GET, POST',
        'Access-Control-Allow-Headers': 'Content-Type',
        'Access-Control-Max-Age': '600',
      });
      response.end();
      return;
    }

    if (request.method === 'POST' && url.pathname === '/api/v1/keys/validate') {
      if (failIfSwitched('validate', request, response, origin)) return;
      let key;
      try {
        key = JSON.parse(body).key;
      } catch {
        reply(response, 400, { error: 'body is not JSON' }, origin);
        return;
      }
      // Keys are checked in the grouped form the page sends: four groups of four digits.
      const valid = typeof key === 'string' && /^\d{4} \d{4} \d{4} \d{4}$/.test(key);
      if (!valid || !keys.has(key.replace(/\s/g, ''))) {
        reply(response, 401, { valid: false }, origin);
        return;
      }
      reply(response, 200, { valid: true, plan: 'FREE' }, origin);
      return;
    }

    const configPath = url.pathname.match(/^\/api\/v1\/config\/([^/]*)$/);
    if (request.method === 'GET' && configPath) {
      if (failIfSwitched('config', request, response, origin)) return;
      const digits = decodeURIComponent(configPath[1]);
      if (!/^\d{16}$/.test(digits) || !keys.has(digits)) {
        reply(response, 401, { error: 'unknown account' }, origin);
        return;
      }
      const mode = url.searchParams.get('mode');
      const services = url.searchParams.get('services');
      if (!MODES.includes(mode) || services === null) {
        reply(response, 400, { error: 'mode and services are required' }, origin);
        return;
      }
      const list = services === '' ? [] : services.split(',');
      reply(
        response,
        200,
        {
          mode,
          services: list,
          singbox: engineConfiguration({ mode, services: list, socksPort }),
        },
        origin,
      );
      return;
    }

    reply(response, 404, { error: 'not found' }, origin);
  }

  const server = http.createServer((request, response) => {
    handle(request, response).catch(() => request.socket.destroy());
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const address = server.address();

  return {
    url: `http://${host}:${address.port}`,
    port: address.port,
    socksPort,
    requests,
    fail(endpoint, failure) {
      if (!['validate', 'config'].includes(endpoint)) throw new Error(`no endpoint ${endpoint}`);
      if (!FAILURES.includes(failure)) throw new Error(`no failure ${failure}`);
      failures.set(endpoint, failure);
    },
    heal() {
      failures.clear();
      delays.clear();
    },
    /** Answers that endpoint only after `ms` milliseconds, until `heal()`. */
    delay(endpoint, ms) {
      if (!['validate', 'config'].includes(endpoint)) throw new Error(`no endpoint ${endpoint}`);
      delays.set(endpoint, ms);
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

function parseArguments(argv) {
  const options = { host: DEFAULT_HOST, port: DEFAULT_PORT, socksPort: DEFAULT_SOCKS_PORT };
  const names = { '--host': 'host', '--port': 'port', '--socks-port': 'socksPort' };
  for (let i = 0; i < argv.length; i += 2) {
    const name = names[argv[i]];
    if (!name || argv[i + 1] === undefined) {
      throw new Error(`usage: node config-service.js [--host H] [--port N] [--socks-port N]`);
    }
    options[name] = name === 'host' ? argv[i + 1] : Number(argv[i + 1]);
  }
  for (const name of ['port', 'socksPort']) {
    if (!Number.isInteger(options[name]) || options[name] < 1 || options[name] > 65535) {
      throw new Error(`${name} must be a port number`);
    }
  }
  return options;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    console.error(error.message);
    process.exit(2);
  }
  const service = await startConfigService({
    ...options,
    log: (line) => console.log(line),
  }).catch((error) => {
    console.error(`cannot listen on ${options.host}:${options.port}: ${error.message}`);
    process.exit(1);
  });
  console.log(`configuration service on ${service.url}; demo key: ${DEMO_KEY}`);
  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
