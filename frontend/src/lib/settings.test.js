import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_API_URL } from './config.js';
import { DEFAULT_SETTINGS, STORAGE_KEY, createSettingsStore, resolveApiUrl } from './settings.js';
import { installFakeHost } from '../../tests/fakes.js';

const KEY = '1234 5678 9012 3456';
const store = (value) =>
  window.localStorage.setItem(STORAGE_KEY, typeof value === 'string' ? value : JSON.stringify(value));
const stored = () => JSON.parse(window.localStorage.getItem(STORAGE_KEY));

// A fresh store per case; cases in the shell install their host before the store reads the key.
let settings;
beforeEach(() => {
  settings = createSettingsStore();
});

describe('loadSettings', () => {
  const defaults = {
    key: '',
    mode: 'combined',
    selectedServices: ['telegram', 'discord', 'youtube'],
    autostart: 'none',
    minimizeOnStart: false,
    minimizeOnClose: true,
    blockWithoutVpn: false,
    allowLan: true,
    apiUrl: DEFAULT_API_URL,
  };

  it.each([
    ['nothing stored', null, defaults],
    ['empty text', '', defaults],
    ['text that is not JSON', '{broken', defaults],
    ['JSON that is not an object', '[1,2]', defaults],
    ['missing minimizeOnClose', { mode: 'full' }, { ...defaults, mode: 'full' }],
    ['missing services', { autostart: 'last' }, { ...defaults, autostart: 'last' }],
    ['empty service list kept', { selectedServices: [] }, { ...defaults, selectedServices: [] }],
    ['unknown members carried', { theme: 'dark' }, { ...defaults, theme: 'dark' }],
    ['own address kept', { apiUrl: 'https://vpn.example.org' }, { ...defaults, apiUrl: 'https://vpn.example.org' }],
  ])('%s', (_, value, expected) => {
    if (value !== null) store(value);
    expect(settings.load()).toEqual(expected);
  });

  it('returns a new record at every load', () => {
    const first = settings.load();
    first.selectedServices.push('roblox');
    expect(settings.load().selectedServices).toEqual(['telegram', 'discord', 'youtube']);
    expect(DEFAULT_SETTINGS.selectedServices).toEqual(['telegram', 'discord', 'youtube']);
  });
});

describe('resolveApiUrl', () => {
  it.each([
    ['', DEFAULT_API_URL],
    [undefined, DEFAULT_API_URL],
    ['http://localhost:8080', DEFAULT_API_URL],
    ['https://127.0.0.1/api', DEFAULT_API_URL],
    ['ftp://my.localhost.test', DEFAULT_API_URL],
    ['http://LOCALHOST:8080', 'http://LOCALHOST:8080'],
    ['https://vpn.example.org', 'https://vpn.example.org'],
  ])('%s → %s', (address, expected) => {
    expect(resolveApiUrl(address)).toBe(expected);
  });

  it('applies to a stored record', () => {
    store({ apiUrl: 'http://localhost:3000' });
    expect(settings.load().apiUrl).toBe(DEFAULT_API_URL);
  });
});

describe('saving', () => {
  it('keeps the key out of the stored record and in protected storage', async () => {
    await settings.save({ ...settings.load(), key: KEY });
    expect(stored().key).toBe('');
    expect(window.sessionStorage.getItem('corvane_account_key')).toBe(KEY);
    expect(settings.load().key).toBe(KEY);
  });

  it('update starts from storage and keeps every other field, unknown ones too', async () => {
    store({ mode: 'full', theme: 'dark', minimizeOnClose: false });
    const record = await settings.update({ selectedServices: ['roblox'] });
    expect(record).toMatchObject({ mode: 'full', theme: 'dark', minimizeOnClose: false });
    expect(stored()).toMatchObject({ selectedServices: ['roblox'], theme: 'dark', mode: 'full' });
  });

  it('after a broken record, the next save writes the defaults plus the change', async () => {
    store('not json');
    await settings.update({ mode: 'full' });
    expect(stored()).toEqual({ ...DEFAULT_SETTINGS, mode: 'full' });
  });

  it('quick updates build on each other', async () => {
    const append = (id) => (current) => ({ selectedServices: [...current.selectedServices, id] });
    await Promise.all([settings.update(append('roblox')), settings.update(append('figma'))]);
    expect(stored().selectedServices).toEqual(['telegram', 'discord', 'youtube', 'roblox', 'figma']);
  });

  it('a refused write propagates', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    await expect(settings.update({ mode: 'full' })).rejects.toThrow('quota');
  });
});

describe('account key in the desktop shell', () => {
  it('is read from the host before use and written on save', async () => {
    const host = installFakeHost({ storedKey: KEY });
    await settings.loadProtectedKey();
    expect(settings.load().key).toBe(KEY);

    await settings.update({ key: '' });
    expect(host.callsOf('set_account_key')).toEqual([{ key: '' }]);
    expect(settings.load().key).toBe('');
  });

  it('migrates a key stored in clear by an earlier version', async () => {
    const host = installFakeHost();
    store({ key: KEY, mode: 'full' });
    await settings.loadProtectedKey();
    expect(settings.load().key).toBe(KEY);

    await settings.update({ mode: 'combined' });
    expect(host.state.storedKey).toBe(KEY);
    expect(stored().key).toBe('');
    expect(settings.load().key).toBe(KEY);
  });

  it('a refused key write keeps the old record and its clear key', async () => {
    installFakeHost({
      answers: {
        set_account_key: () => Promise.reject('The name org.freedesktop.secrets was not provided'),
      },
    });
    store({ key: KEY });
    await settings.loadProtectedKey();
    await expect(settings.update({ mode: 'full' })).rejects.toBe(
      'The name org.freedesktop.secrets was not provided',
    );
    expect(stored()).toEqual({ key: KEY });
  });

  it('a failed read is kept to be shown, not taken for a sign-out', async () => {
    const text = 'Не удалось прочитать сохранённый ключ: Cannot unlock the keyring';
    installFakeHost({ answers: { get_account_key: () => Promise.reject(text) } });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await settings.loadProtectedKey();
    expect(settings.load().key).toBe('');
    expect(settings.keyReadFailure()).toBe(text);
  });

  it('a failed read with a key in an older clear record signs in as before', async () => {
    installFakeHost({ answers: { get_account_key: () => Promise.reject('refused') } });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    store({ key: KEY });
    await settings.loadProtectedKey();
    expect(settings.load().key).toBe(KEY);
    expect(settings.keyReadFailure()).toBeNull();
  });

  it('a later successful read clears the failure', async () => {
    installFakeHost({ storedKey: KEY });
    await settings.loadProtectedKey();
    expect(settings.keyReadFailure()).toBeNull();
  });
});
