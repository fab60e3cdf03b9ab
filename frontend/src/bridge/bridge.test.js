import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CONTACT_URL } from '../lib/config.js';
import { flush, installFakeHost, jsonResponse, stubFetch } from '../../tests/fakes.js';

// A fresh bridge per test, so "first use" really is the first.
let bridge;
let moduleLoads;
beforeEach(async () => {
  vi.resetModules();
  moduleLoads = [];
  vi.doMock('./core.js', async (importOriginal) => {
    moduleLoads.push('core');
    return importOriginal();
  });
  vi.doMock('./event.js', async (importOriginal) => {
    moduleLoads.push('event');
    return importOriginal();
  });
  bridge = await import('./index.js');
});

describe('inside the desktop shell', () => {
  it.each([
    ['startConnection', ['{"a": 1}'], 'start_connection', { configJson: '{"a": 1}' }, 'Connected'],
    [
      'startConnection',
      ['{}', { mode: 'full', services: ['telegram'] }],
      'start_connection',
      { configJson: '{}', mode: 'full', services: ['telegram'] },
      'Connected',
    ],
    ['stopConnection', [], 'stop_connection', {}, 'Disconnected'],
    ['getConnectionStatus', [], 'get_connection_status', {}, false],
    ['copyToClipboard', ['1234 5678'], 'copy_to_clipboard', { text: '1234 5678' }, undefined],
    ['openTelegram', [], 'open_telegram', {}, undefined],
    ['setMinimizeOnClose', [false], 'set_minimize_on_close', { enabled: false }, undefined],
    ['readAccountKey', [], 'get_account_key', {}, ''],
    ['writeAccountKey', ['1234'], 'set_account_key', { key: '1234' }, undefined],
  ])('%s calls %s', async (operation, args, command, hostArgs, result) => {
    const host = installFakeHost();
    await expect(bridge[operation](...args)).resolves.toEqual(result);
    expect(host.host.invoke).toHaveBeenCalledWith(command, hostArgs);
  });

  it('asks for the kept configuration with the choice and the fetch failure', async () => {
    const host = installFakeHost({ answers: { start_kept_connection: async () => 'notice' } });
    await expect(bridge.startKeptConnection({ mode: 'combined', services: ['youtube'] }, 'Failed to fetch')).resolves.toBe(
      'notice',
    );
    expect(host.host.invoke).toHaveBeenCalledWith('start_kept_connection', {
      mode: 'combined',
      services: ['youtube'],
      failure: 'Failed to fetch',
    });
  });

  it('passes the host error text through unchanged', async () => {
    installFakeHost({ answers: { start_connection: () => Promise.reject('sing-box не запустился после UAC.') } });
    await expect(bridge.startConnection('{}')).rejects.toBe('sing-box не запустился после UAC.');
  });

  it('loads the command module on first use only, and the event module with it', async () => {
    const host = installFakeHost();
    expect(moduleLoads).toEqual([]);
    await bridge.getConnectionStatus();
    await bridge.stopConnection();
    expect(moduleLoads).toEqual(['core']);

    bridge.subscribeTrayEvents(() => {}, () => {});
    await vi.waitFor(() => expect(host.listenerCount('tray-disconnect')).toBe(1));
    expect(moduleLoads).toEqual(['core', 'event']);
  });

  it('a failed module load fails the operation that needed it', async () => {
    vi.resetModules();
    vi.doUnmock('./core.js');
    vi.doMock('./core.js', () => Promise.reject(new Error('chunk missing')));
    const freshBridge = await import('./index.js');
    const host = installFakeHost();
    await expect(freshBridge.stopConnection()).rejects.toBeInstanceOf(Error);
    expect(host.host.invoke).not.toHaveBeenCalled();
  });

  it('chooses the implementation once, at first use', async () => {
    const fetchMock = stubFetch(() => jsonResponse(200, { connected: true }));
    expect(bridge.isInShell()).toBe(false);
    const host = installFakeHost();
    expect(bridge.isInShell()).toBe(false);
    await expect(bridge.getConnectionStatus()).resolves.toBe(true);
    expect(fetchMock).toHaveBeenCalled();
    bridge.forgetBridgeChoice();
    expect(bridge.isInShell()).toBe(true);
    await expect(bridge.getConnectionStatus()).resolves.toBe(false);
    expect(host.commands()).toEqual(['get_connection_status']);
  });
});

describe('the catalogue of commands and events', () => {
  it('every implementation provides exactly its operations, and the bridge exports each', async () => {
    const { OPERATIONS } = await import('./catalogue.js');
    const { shellBridge } = await import('./shell.js');
    const { browserBridge } = await import('./browser.js');
    const operations = (implementation) => Object.keys(implementation).filter((name) => name !== 'inShell').sort();
    expect(operations(shellBridge)).toEqual([...OPERATIONS].sort());
    expect(operations(browserBridge)).toEqual([...OPERATIONS].sort());
    for (const name of OPERATIONS) expect(typeof bridge[name]).toBe('function');
  });

  it('the shell calls each command by its catalogue name', async () => {
    const { COMMANDS } = await import('./catalogue.js');
    const host = installFakeHost({ answers: Object.fromEntries(Object.values(COMMANDS).map((name) => [name, () => null])) });
    for (const operation of Object.keys(COMMANDS)) await bridge[operation]().catch(() => {});
    expect([...new Set(host.commands())].sort()).toEqual(Object.values(COMMANDS).sort());
  });
});

describe('tray events', () => {
  it('calls the handlers without arguments', async () => {
    const host = installFakeHost();
    const onConnect = vi.fn();
    const onDisconnect = vi.fn();
    bridge.subscribeTrayEvents(onConnect, onDisconnect);
    await vi.waitFor(() => expect(host.listenerCount('tray-disconnect')).toBe(1));
    host.emit('tray-connect');
    host.emit('tray-disconnect');
    expect(onConnect).toHaveBeenCalledWith();
    expect(onDisconnect).toHaveBeenCalledWith();
  });

  it('unsubscribing before the subscriptions complete leaves nothing subscribed', async () => {
    const host = installFakeHost({ holdListen: true });
    const onConnect = vi.fn();
    const unsubscribe = bridge.subscribeTrayEvents(onConnect, () => {});
    await vi.waitFor(() => expect(host.host.listen).toHaveBeenCalled());
    unsubscribe();
    await host.releaseListens();
    host.emit('tray-connect');
    expect(onConnect).not.toHaveBeenCalled();
    expect(host.listenerCount('tray-connect')).toBe(0);
    expect(host.listenerCount('tray-disconnect')).toBe(0);
  });

  it('subscribe, unsubscribe, subscribe leaves exactly one handler per event', async () => {
    const host = installFakeHost();
    bridge.subscribeTrayEvents(() => {}, () => {})();
    bridge.subscribeTrayEvents(() => {}, () => {});
    await vi.waitFor(() => expect(host.host.listen).toHaveBeenCalledTimes(3));
    await flush();
    expect(host.listenerCount('tray-connect')).toBe(1);
    expect(host.listenerCount('tray-disconnect')).toBe(1);
  });
});

describe('outside the desktop shell', () => {
  it('keeps no configuration and reads no traffic', async () => {
    const fetchMock = stubFetch(() => jsonResponse(200, {}));
    await expect(bridge.startKeptConnection({ mode: 'full', services: [] }, 'Failed to fetch')).rejects.toThrow(
      'Failed to fetch',
    );
    const onFigures = vi.fn();
    bridge.subscribeTraffic(onFigures)();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(onFigures).not.toHaveBeenCalled();
  });

  it('starts and stops through the companion service', async () => {
    const fetchMock = stubFetch((url) =>
      jsonResponse(200, { message: url.endsWith('/connect') ? 'started' : 'stopped' }),
    );
    const config = '{ "inbounds" : [ ] }';
    await expect(bridge.startConnection(config)).resolves.toBe('started');
    await expect(bridge.stopConnection()).resolves.toBe('stopped');
    expect(fetchMock.mock.calls).toEqual([
      [
        'http://127.0.0.1:17421/connect',
        { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: config },
      ],
      ['http://127.0.0.1:17421/disconnect', { method: 'POST' }],
    ]);
    expect(moduleLoads).toEqual([]);
  });

  it.each([
    ['startConnection', ['{}'], 'Не удалось запустить sing-box'],
    ['stopConnection', [], 'Не удалось остановить sing-box'],
  ])('%s fails on a non-2xx reply', async (operation, args, message) => {
    stubFetch(() => jsonResponse(500, {}));
    await expect(bridge[operation](...args)).rejects.toThrow(message);
  });

  it('a refused connection passes the browser error', async () => {
    const refused = new TypeError('Failed to fetch');
    stubFetch(() => {
      throw refused;
    });
    await expect(bridge.startConnection('{}')).rejects.toBe(refused);
  });

  it.each([
    [jsonResponse(200, { connected: true }), true],
    [jsonResponse(200, { connected: 'yes' }), true],
    [jsonResponse(200, {}), false],
    [jsonResponse(200, { connected: 0 }), false],
    [jsonResponse(200, { connected: '' }), false],
    [jsonResponse(200, { connected: null }), false],
    [jsonResponse(200, 'null'), false],
    [jsonResponse(200, 'not json'), false],
    [jsonResponse(503, { connected: true }), false],
    [new TypeError('Failed to fetch'), false],
  ])('status reply case %# gives %s', async (reply, expected) => {
    stubFetch(() => {
      if (reply instanceof Error) throw reply;
      return reply;
    });
    await expect(bridge.getConnectionStatus()).resolves.toBe(expected);
  });

  it('uses the browser clipboard and a new tab, and ignores the window and tray', async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const fetchMock = stubFetch(() => jsonResponse(200, {}));

    await bridge.copyToClipboard('1234 5678 9012 3456');
    await bridge.openTelegram();
    await bridge.setMinimizeOnClose(false);
    bridge.subscribeTrayEvents(() => {}, () => {})();

    expect(writeText).toHaveBeenCalledWith('1234 5678 9012 3456');
    expect(open).toHaveBeenCalledWith(CONTACT_URL, '_blank', 'noopener,noreferrer');
    expect(fetchMock).not.toHaveBeenCalled();
    expect(moduleLoads).toEqual([]);
  });

  it('a refused clipboard fails with the browser error', async () => {
    const refusal = new DOMException('denied', 'NotAllowedError');
    vi.stubGlobal('navigator', { clipboard: { writeText: () => Promise.reject(refusal) } });
    await expect(bridge.copyToClipboard('x')).rejects.toBe(refusal);
  });

  it('keeps the account key for the session only', async () => {
    await bridge.writeAccountKey('1234 5678 9012 3456');
    expect(window.sessionStorage.getItem('corvane_account_key')).toBe('1234 5678 9012 3456');
    await expect(bridge.readAccountKey()).resolves.toBe('1234 5678 9012 3456');
    await bridge.writeAccountKey('');
    await expect(bridge.readAccountKey()).resolves.toBe('');
  });
});

describe('connection state', () => {
  const CONNECTED = { state: 'connected', since: 1000, error: null, latencyMs: 28, reachable: true, reason: null, blocking: false };
  const DISCONNECTED = { state: 'disconnected', since: null, error: null, latencyMs: null, reachable: true, reason: null, blocking: false };

  it('inside the shell asks get_connection_state and follows connection-state', async () => {
    const host = installFakeHost({ connection: CONNECTED });
    await expect(bridge.getConnectionState()).resolves.toEqual(CONNECTED);
    const states = [];
    const unsubscribe = bridge.subscribeConnectionState((state) => states.push(state));
    // Once subscribed, the state as it is then: nothing between the first read and the
    // subscription is lost.
    await vi.waitFor(() => expect(states).toEqual([CONNECTED]));
    host.emit('connection-state', { state: 'disconnected', since: 2000, error: 'x', latencyMs: null });
    host.emit('connection-state', { state: 'nonsense' });
    expect(states).toEqual([
      CONNECTED,
      { ...DISCONNECTED, since: 2000, error: 'x' },
      DISCONNECTED,
    ]);
    unsubscribe();
    expect(host.listenerCount('connection-state')).toBe(0);
  });

  it('unsubscribing before the subscription completes leaves nothing subscribed', async () => {
    const host = installFakeHost({ holdListen: true });
    const unsubscribe = bridge.subscribeConnectionState(() => {});
    await vi.waitFor(() => expect(host.host.listen).toHaveBeenCalled());
    unsubscribe();
    await host.releaseListens();
    expect(host.listenerCount('connection-state')).toBe(0);
  });

  it.each([
    [jsonResponse(200, CONNECTED), CONNECTED],
    [jsonResponse(200, { state: 'connecting', reason: 'Восстановление подключения…' }), { ...DISCONNECTED, state: 'connecting', reason: 'Восстановление подключения…' }],
    [jsonResponse(404, {}), DISCONNECTED],
    [jsonResponse(200, 'not json'), DISCONNECTED],
    [new TypeError('Failed to fetch'), DISCONNECTED],
  ])('outside the shell GET /state case %# ', async (reply, expected) => {
    const fetchMock = stubFetch(() => {
      if (reply instanceof Error) throw reply;
      return reply;
    });
    await expect(bridge.getConnectionState()).resolves.toEqual(expected);
    expect(fetchMock).toHaveBeenCalledWith('http://127.0.0.1:17421/state');
  });

  describe('outside the shell, polling', () => {
    let visibility;
    beforeEach(() => {
      vi.useFakeTimers();
      visibility = 'visible';
      vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
    });
    afterEach(() => vi.useRealTimers());

    const setVisibility = (value) => {
      visibility = value;
      document.dispatchEvent(new Event('visibilitychange'));
    };

    it('asks every second while visible, not while hidden, at once when shown again', async () => {
      const fetchMock = stubFetch(() => jsonResponse(200, CONNECTED));
      const states = [];
      const unsubscribe = bridge.subscribeConnectionState((state) => states.push(state));
      await vi.advanceTimersByTimeAsync(3_000);
      expect(fetchMock).toHaveBeenCalledTimes(3);
      expect(states.at(-1)).toEqual(CONNECTED);

      setVisibility('hidden');
      await vi.advanceTimersByTimeAsync(10_000);
      expect(fetchMock).toHaveBeenCalledTimes(3);

      setVisibility('visible');
      await vi.advanceTimersByTimeAsync(0);
      expect(fetchMock).toHaveBeenCalledTimes(4);
      await vi.advanceTimersByTimeAsync(1_000);
      expect(fetchMock).toHaveBeenCalledTimes(5);

      unsubscribe();
      await vi.advanceTimersByTimeAsync(5_000);
      expect(fetchMock).toHaveBeenCalledTimes(5);
    });
  });
});

describe('start-up options', () => {
  it.each([
    ['setAutostart', [true], 'set_autostart', { enabled: true }, undefined, undefined],
    ['getAutostart', [], 'get_autostart', {}, false, false],
    ['getLaunchOptions', [], 'get_launch_options', {}, { autostart: true }, { autostart: true }],
    ['setMinimizeOnStart', [false], 'set_minimize_on_start', { enabled: false }, null, undefined],
  ])('%s calls %s inside the shell', async (operation, args, command, hostArgs, answer, result) => {
    const host = installFakeHost({ answers: { [command]: () => answer } });
    await expect(bridge[operation](...args)).resolves.toEqual(result);
    expect(host.host.invoke).toHaveBeenCalledWith(command, hostArgs);
  });

  it('in a browser they do nothing and ask nobody', async () => {
    const fetchMock = stubFetch(() => jsonResponse(200, {}));
    await bridge.setAutostart(true);
    await bridge.setMinimizeOnStart(true);
    await expect(bridge.getAutostart()).resolves.toBeNull();
    await expect(bridge.getLaunchOptions()).resolves.toEqual({ autostart: false });
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe('engine log', () => {
  const LINES = [
    { n: 7, level: 'warn', text: 'WARN dns: slow' },
    { n: 8, level: 'loud', text: 'an unknown level reads as info' },
    { n: 'x', level: 'info', text: 'no number: left out' },
  ];
  const SHOWN = [LINES[0], { ...LINES[1], level: 'info' }];

  it('inside the shell reads get_engine_log, follows engine-log and opens the folder', async () => {
    const host = installFakeHost({ answers: { get_engine_log: () => ({ lines: LINES }), open_log_folder: () => null } });
    await expect(bridge.getEngineLog()).resolves.toEqual(SHOWN);
    await bridge.getEngineLog(8);
    expect(host.callsOf('get_engine_log')).toEqual([{}, { after: 8 }]);
    const heard = [];
    const unsubscribe = bridge.subscribeEngineLog((lines) => heard.push(lines));
    await vi.waitFor(() => expect(host.listenerCount('engine-log')).toBe(1));
    host.emit('engine-log', { lines: LINES });
    host.emit('engine-log', null);
    expect(heard).toEqual([SHOWN, []]);
    unsubscribe();
    expect(host.listenerCount('engine-log')).toBe(0);
    await bridge.openLogFolder();
    expect(host.commands()).toContain('open_log_folder');
  });

  it('a host without the commands rejects with its text', async () => {
    installFakeHost();
    await expect(bridge.getEngineLog()).rejects.toBe('unknown command get_engine_log');
    await expect(bridge.showWindow()).rejects.toBe('unknown command show_window');
  });

  describe('outside the shell', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('asks the companion\'s /log, then only for lines after the last one heard', async () => {
      const fetchMock = stubFetch((url) =>
        jsonResponse(200, { lines: url.includes('after=') ? [{ n: 9, level: 'error', text: 'FATAL' }] : LINES }),
      );
      await expect(bridge.getEngineLog()).resolves.toEqual(SHOWN);
      const heard = [];
      const unsubscribe = bridge.subscribeEngineLog((lines) => heard.push(...lines));
      await vi.advanceTimersByTimeAsync(2_000);
      unsubscribe();
      expect(fetchMock.mock.calls.map(([url]) => url)).toEqual([
        'http://127.0.0.1:17421/log',
        'http://127.0.0.1:17421/log',
        'http://127.0.0.1:17421/log?after=8',
      ]);
      expect(heard.map((line) => line.n)).toEqual([7, 8, 9]);
      await expect(bridge.openLogFolder()).rejects.toThrow();
    });
  });
});
