import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import AccountScreen from '../features/account/AccountScreen.jsx';
import MainScreen from '../features/connection/MainScreen.jsx';
import { BLOCK_TEXTS, BLOCK_UNAVAILABLE, blockChoice, normalizeBlockSupport } from '../lib/blocking.js';
import { DEFAULT_SETTINGS } from '../lib/settings.js';

const AVAILABLE = { available: true, reason: null };

describe('blockChoice', () => {
  it.each([
    ['full mode, chosen, with the service', 'full', { blockWithoutVpn: true }, AVAILABLE, { allowLan: true }],
    ['the local network refused', 'full', { blockWithoutVpn: true, allowLan: false }, AVAILABLE, { allowLan: false }],
    ['combined mode never blocks', 'combined', { blockWithoutVpn: true }, AVAILABLE, null],
    ['not chosen', 'full', { blockWithoutVpn: false }, AVAILABLE, null],
    ['without the service', 'full', { blockWithoutVpn: true }, BLOCK_UNAVAILABLE, null],
    ['support not known yet', 'full', { blockWithoutVpn: true }, null, null],
  ])('%s', (_, mode, record, support, expected) => {
    expect(blockChoice({ ...DEFAULT_SETTINGS, ...record }, mode, support)).toEqual(expected);
  });

  it.each([
    [{ available: true, reason: null }, AVAILABLE],
    [{ available: false, reason: 'Служба подключения недоступна.' }, { available: false, reason: 'Служба подключения недоступна.' }],
    [{ available: false }, BLOCK_UNAVAILABLE],
    [null, BLOCK_UNAVAILABLE],
    [{ available: 'yes' }, BLOCK_UNAVAILABLE],
  ])('support %j reads %j', (answer, expected) => {
    expect(normalizeBlockSupport(answer)).toEqual(expected);
  });
});

function renderAccount(settings, blockSupport) {
  const handlers = { onChange: vi.fn(), onLogout: vi.fn(), onBack: vi.fn(), onSave: vi.fn() };
  render(<AccountScreen settings={{ ...DEFAULT_SETTINGS, ...settings }} blockSupport={blockSupport} {...handlers} />);
  return handlers;
}

describe('the block on the account screen', () => {
  it('is off by default with the local network on, and says what it does', () => {
    const { onChange } = renderAccount({}, AVAILABLE);
    const block = screen.getByRole('checkbox', { name: BLOCK_TEXTS.title });
    const lan = screen.getByRole('checkbox', { name: BLOCK_TEXTS.allowLan });
    expect(block.checked).toBe(false);
    expect(lan.checked).toBe(true);
    // The exception means nothing until the block is on.
    expect(lan.disabled).toBe(true);
    expect(screen.getByText(BLOCK_TEXTS.explanation)).toBeTruthy();
    fireEvent.click(block);
    expect(onChange).toHaveBeenCalledWith({ blockWithoutVpn: true });
  });

  it('edits the local network under a chosen block', () => {
    const { onChange } = renderAccount({ blockWithoutVpn: true }, AVAILABLE);
    const lan = screen.getByRole('checkbox', { name: BLOCK_TEXTS.allowLan });
    expect(lan.disabled).toBe(false);
    fireEvent.click(lan);
    expect(onChange).toHaveBeenCalledWith({ allowLan: false });
  });

  it('without the engine service is shown unavailable, with the reason, even when stored on', () => {
    const { onChange } = renderAccount({ blockWithoutVpn: true }, BLOCK_UNAVAILABLE);
    const block = screen.getByRole('checkbox', { name: BLOCK_TEXTS.title });
    expect(block.disabled).toBe(true);
    expect(block.checked).toBe(false);
    expect(screen.getByText('Недоступно без службы подключения.')).toBeTruthy();
    expect(screen.queryByText(BLOCK_TEXTS.explanation)).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });
});

const DISCONNECTED = { phase: 'disconnected', text: 'Отключено', up: false, preparing: false, locked: false };
const CONNECTED = { phase: 'connected', text: 'Подключено', up: true, preparing: false, locked: false };

describe('the block on the main screen', () => {
  const renderMain = (props) => {
    const handlers = { onModeChange: vi.fn(), onToggleConnection: vi.fn(), onSelectServices: vi.fn(), onLiftBlock: vi.fn() };
    const view = render(<MainScreen mode="full" view={DISCONNECTED} userKey="1234 5678 9012 3456" {...handlers} {...props} />);
    return { ...handlers, rerender: (next) => view.rerender(<MainScreen mode="full" userKey="1" {...handlers} {...props} {...next} />) };
  };

  it('says the internet is blocked until connected, and lifts only the block', () => {
    const { onLiftBlock, onToggleConnection, rerender } = renderMain({ blocking: true });
    expect(screen.getByText(BLOCK_TEXTS.blocked)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: BLOCK_TEXTS.lift }));
    expect(onLiftBlock).toHaveBeenCalledTimes(1);
    expect(onToggleConnection).not.toHaveBeenCalled();
    // Connected, the tunnel carries everything: nothing to say.
    rerender({ view: CONNECTED, blocking: true });
    expect(screen.queryByText(BLOCK_TEXTS.blocked)).toBeNull();
    rerender({ view: DISCONNECTED, blocking: false });
    expect(screen.queryByText(BLOCK_TEXTS.blocked)).toBeNull();
  });
});

