// Injected into the app's page: the one host object through which the page calls host commands
// and hears host events. Pages of any other origin get nothing.
(function () {
  'use strict';
  if (location.protocol !== 'corvane:' || location.host !== 'app') return;
  const transport = window.qt && window.qt.webChannelTransport;
  if (!transport || typeof QWebChannel !== 'function') return;

  // What the host knew for the page's first frame (the account key, the connection state), so
  // the first render needs no call; given to the first reader only, since it grows stale.
  let firstScreen = /* first screen */ null;

  let remote = null;
  const waiting = [];
  const listeners = new Map();
  // Calls the host has not answered yet, by call id. The host answers when the work ends, which
  // for a connect may be after the user has answered an elevation prompt.
  const calls = new Map();
  // Ids start at a random point: a reply still on its way to a page that has since been reloaded
  // must not answer a call of the new page.
  let lastCallId = Math.floor(Math.random() * 2 ** 40);

  new QWebChannel(transport, (channel) => {
    remote = channel.objects.corvaneHost;
    remote.reply.connect((callId, replyJson) => {
      const call = calls.get(callId);
      if (!call) return;
      calls.delete(callId);
      const reply = JSON.parse(replyJson);
      if (reply.ok) call.resolve(reply.value);
      else call.reject(reply.error);
    });
    remote.hostEvent.connect((name, payloadJson) => {
      const handlers = listeners.get(name);
      if (!handlers) return;
      const payload = JSON.parse(payloadJson);
      for (const handler of [...handlers]) {
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    });
    for (const run of waiting.splice(0)) run();
  });

  const whenReady = (run) => (remote ? run() : waiting.push(run));

  const host = {
    takeFirstScreen() {
      const data = firstScreen;
      firstScreen = null;
      return data;
    },
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const argsJson = JSON.stringify(args === undefined ? {} : args);
        const callId = ++lastCallId;
        calls.set(callId, { resolve, reject });
        whenReady(() => remote.invoke(callId, String(command), argsJson));
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return new Promise((resolve) =>
        whenReady(() => {
          // The host may hold an event back until the page hears it (a connect asked from the
          // tray before the page had loaded).
          remote.listening(name);
          resolve(() => listeners.get(name).delete(entry));
        }),
      );
    },
  };

  Object.defineProperty(window, 'corvaneHost', {
    value: Object.freeze(host),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
