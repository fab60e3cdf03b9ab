// The page's start with what the host handed over in its host object: the first render needs no
// call when the key and the connection state came with it, and asks only for what did not.
import { describe, expect, it } from 'vitest';
import { render, screen, waitFor } from '@testing-library/react';
import App from './App.jsx';
import { readStartUpState } from '../features/start-up/startUp.js';
import { installFakeHost } from '../../tests/fakes.js';

const KEY = '1234 5678 9012 3456';
const CONNECTED = { state: 'connected', since: 1000, error: null, latencyMs: 31, reachable: true, reason: null, blocking: false };
const DISCONNECTED = { state: 'disconnected', since: 2000, error: null, latencyMs: null, reachable: true, reason: null, blocking: false };
const REFUSED = 'Не удалось прочитать сохранённый ключ: the keyring is locked';

describe('start-up with the host\'s first-screen data', () => {
  it.each([
    ['signed in, engine running', { accountKey: KEY, connection: CONNECTED }, KEY, null, CONNECTED, []],
    ['signed out', { accountKey: '', connection: DISCONNECTED }, '', null, DISCONNECTED, []],
    ['key unreadable', { accountKeyError: REFUSED, connection: DISCONNECTED }, '', REFUSED, DISCONNECTED, []],
    // The key was not read in time: it alone is asked for.
    ['key not handed over', { connection: CONNECTED }, KEY, null, CONNECTED, ['get_account_key']],
    // A host that hands nothing over: both are asked for, as before.
    ['nothing handed over', null, KEY, null, CONNECTED, ['get_account_key', 'get_connection_state']],
  ])('%s', async (_, firstScreen, key, failure, connection, asked) => {
    const host = installFakeHost({ storedKey: KEY, connection: CONNECTED, firstScreen });
    const started = await readStartUpState();
    expect(started.store.load().key).toBe(key);
    expect(started.store.keyReadFailure()).toBe(failure);
    expect(started.connection).toEqual(connection);
    expect(host.commands()).toEqual(asked);
  });

  it('a malformed connection state reads as disconnected', async () => {
    installFakeHost({ firstScreen: { accountKey: KEY, connection: { state: 'up' } } });
    const { connection } = await readStartUpState();
    expect(connection.state).toBe('disconnected');
  });

  it('the first render is the right screen, drawn before any call is answered', async () => {
    const host = installFakeHost({ firstScreen: { accountKey: KEY, connection: CONNECTED } });
    const { store, connection } = await readStartUpState();
    render(<App initialConnection={connection} store={store} />);
    // Synchronously after the render: the main screen in the host's state, no call answered yet.
    expect(screen.getByRole('status').textContent).toBe('Подключено');
    expect(screen.getByRole('button', { name: 'Отключить' })).toBeTruthy();
    expect(host.commands()).not.toContain('get_account_key');
    // The page then follows the host's events as always.
    await waitFor(() => expect(host.listenerCount('connection-state')).toBe(1));
  });
});
