// The page's WebView2 transport against a fake chrome.webview that answers the way the Windows
// host does: JSON messages, replies by id, events, "listening".
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createWebView2Host } from './webview2.js';
import { flush } from '../../tests/fakes.js';

/** chrome.webview as the page sees it: postMessage out, "message" events in. */
function fakeWebView() {
  const target = new EventTarget();
  const posted = [];
  return {
    posted,
    port: {
      postMessage: vi.fn((message) => posted.push(structuredClone(message))),
      addEventListener: (type, listener) => target.addEventListener(type, listener),
      removeEventListener: (type, listener) => target.removeEventListener(type, listener),
    },
    /** The host posts `data` (PostWebMessageAsJson arrives parsed). */
    deliver: (data) => target.dispatchEvent(Object.assign(new Event('message'), { data })),
    invokes: () => posted.filter((message) => message.type === 'invoke'),
  };
}

describe('the WebView2 host object', () => {
  let webview;
  let host;
  beforeEach(() => {
    webview = fakeWebView();
    host = createWebView2Host(webview.port, { accountKey: '', connection: null });
  });

  it('posts an invoke with an id and resolves each call by its own id', async () => {
    const first = host.invoke('get_connection_state', {});
    const second = host.invoke('copy_to_clipboard', { text: '1234 5678 9012 3456' });
    const [a, b] = webview.invokes();
    expect(a).toEqual({ type: 'invoke', id: a.id, command: 'get_connection_state', args: {} });
    expect(b).toEqual({ type: 'invoke', id: b.id, command: 'copy_to_clipboard', args: { text: '1234 5678 9012 3456' } });
    expect(Number.isSafeInteger(a.id) && b.id !== a.id).toBe(true);
    // Answered in the other order.
    webview.deliver({ type: 'reply', id: b.id, ok: true, value: null });
    webview.deliver({ type: 'reply', id: a.id, ok: true, value: { state: 'connected', since: 5 } });
    await expect(first).resolves.toEqual({ state: 'connected', since: 5 });
    await expect(second).resolves.toBeNull();
  });

  it('sends no arguments as an empty object', () => {
    host.invoke('stop_connection');
    expect(webview.invokes()[0].args).toEqual({});
  });

  it('rejects with the host\'s error text unchanged', async () => {
    const call = host.invoke('start_connection', { configJson: '{}' });
    const { id } = webview.invokes()[0];
    webview.deliver({ type: 'reply', id, ok: false, error: 'Пользователь отменил запрос прав администратора.' });
    await expect(call).rejects.toBe('Пользователь отменил запрос прав администратора.');
  });

  it('ignores replies to no call, a second reply, and messages that are not the protocol\'s', async () => {
    const call = host.invoke('get_autostart', {});
    const { id } = webview.invokes()[0];
    for (const junk of [
      null,
      42,
      'not json',
      { type: 'reply', id: id + 1, ok: true, value: 'someone else\'s' },
      { type: 'nonsense', id, ok: true, value: 'wrong type' },
      { type: 'event', event: 7, payload: null },
    ]) {
      webview.deliver(junk);
    }
    const settled = vi.fn();
    call.then(settled, settled);
    await flush();
    expect(settled).not.toHaveBeenCalled();
    webview.deliver(JSON.stringify({ type: 'reply', id, ok: true, value: true }));
    webview.deliver({ type: 'reply', id, ok: false, error: 'late' });
    await expect(call).resolves.toBe(true);
  });

  it('a listen says "listening" and hears the event\'s payload until removed', async () => {
    const heard = [];
    const remove = await host.listen('connection-state', (payload) => heard.push(payload));
    expect(webview.posted).toEqual([{ type: 'listening', event: 'connection-state' }]);
    webview.deliver({ type: 'event', event: 'connection-state', payload: { state: 'connecting' } });
    webview.deliver({ type: 'event', event: 'tray-connect', payload: null });
    remove();
    webview.deliver({ type: 'event', event: 'connection-state', payload: { state: 'connected' } });
    expect(heard).toEqual([{ state: 'connecting' }]);
  });

  it('a handler that throws does not keep the others from the event', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const heard = vi.fn();
    await host.listen('tray-connect', () => {
      throw new Error('broken handler');
    });
    await host.listen('tray-connect', heard);
    webview.deliver({ type: 'event', event: 'tray-connect', payload: null });
    expect(heard).toHaveBeenCalledWith(null);
  });

  it('hands the first screen over once', () => {
    expect(host.takeFirstScreen()).toEqual({ accountKey: '', connection: null });
    expect(host.takeFirstScreen()).toBeNull();
  });
});

describe('the bridge under WebView2', () => {
  let bridge;
  let webview;
  beforeEach(async () => {
    vi.resetModules();
    webview = fakeWebView();
    vi.stubGlobal('chrome', { webview: webview.port });
    window.corvaneFirstScreen = { accountKey: '1234 5678 9012 3456', connection: { state: 'disconnected' } };
    bridge = await import('./index.js');
  });

  it('is picked when chrome.webview is there, and takes the injected first screen once', () => {
    expect(bridge.isInShell()).toBe(true);
    expect(bridge.takeFirstScreen()).toEqual({
      accountKey: '1234 5678 9012 3456',
      connection: { state: 'disconnected' },
    });
    expect(bridge.takeFirstScreen()).toBeNull();
    expect('corvaneFirstScreen' in window).toBe(false);
  });

  it('calls commands and hears events over the message port', async () => {
    const status = bridge.getConnectionStatus();
    await vi.waitFor(() => expect(webview.invokes()).toHaveLength(1));
    const [call] = webview.invokes();
    expect(call.command).toBe('get_connection_status');
    webview.deliver({ type: 'reply', id: call.id, ok: true, value: true });
    await expect(status).resolves.toBe(true);

    const onConnect = vi.fn();
    bridge.subscribeTrayEvents(onConnect, () => {});
    await vi.waitFor(() =>
      expect(webview.posted.filter((message) => message.type === 'listening').map((message) => message.event)).toEqual([
        'tray-connect',
        'tray-disconnect',
      ]),
    );
    webview.deliver({ type: 'event', event: 'tray-connect', payload: null });
    expect(onConnect).toHaveBeenCalledWith();
  });

  it('prefers the Qt shell\'s host object where both are present', async () => {
    window.corvaneHost = {
      takeFirstScreen: () => null,
      invoke: vi.fn(async () => false),
      listen: vi.fn(),
    };
    await expect(bridge.getConnectionStatus()).resolves.toBe(false);
    expect(window.corvaneHost.invoke).toHaveBeenCalledWith('get_connection_status', {});
    expect(webview.posted).toEqual([]);
  });
});
