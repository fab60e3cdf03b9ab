import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import ServicesScreen, { filterServices } from './ServicesScreen.jsx';
import { SERVICE_CATALOGUE } from './catalogue.js';
import { DEFAULT_SERVICES } from '../../lib/settings.js';

describe('catalogue', () => {
  it('has sixteen entries, ids as icon keys, and the three defaults', () => {
    expect(SERVICE_CATALOGUE).toHaveLength(16);
    expect(SERVICE_CATALOGUE.every((entry) => entry.icon === entry.id)).toBe(true);
    expect(SERVICE_CATALOGUE.map((entry) => entry.domains.length)).toEqual([3, 2, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]);
    expect(DEFAULT_SERVICES).toEqual(['telegram', 'discord', 'youtube']);
  });
});

describe('search', () => {
  it.each([
    ['t', ['Telegram', 'YouTube', 'Twitch', 'ChatGPT', 'Twitter', 'Instagram', 'TikTok', 'WhatsApp', 'Notion']],
    ['cloud', ['CloudFlare', 'SoundCloud']],
    ['ai', ['Google AI']],
    [' ', ['Google AI']],
    ['TELE', ['Telegram']],
    ['google_ai', []],
    ['t.me', []],
    ['', SERVICE_CATALOGUE.map((entry) => entry.name)],
  ])('%j shows %j', (text, names) => {
    expect(filterServices(text).map((entry) => entry.name)).toEqual(names);
  });
});

function renderServices(selected) {
  const onToggle = vi.fn();
  const onBack = vi.fn();
  const view = render(<ServicesScreen selected={selected} onToggle={onToggle} onBack={onBack} />);
  return { onToggle, onBack, view };
}

describe('screen', () => {
  it('counts unknown and hidden ids on "Готово" but shows cards only for the catalogue', () => {
    const { onBack } = renderServices(['telegram', 'retired_service']);
    fireEvent.change(screen.getByPlaceholderText('Поиск'), { target: { value: 'cloud' } });
    expect(document.querySelectorAll('.service-card')).toHaveLength(2);
    fireEvent.click(screen.getByText('Готово (2)'));
    expect(onBack).toHaveBeenCalled();
  });

  it('marks chosen cards, draws the badge, and reports clicks', () => {
    const { onToggle } = renderServices(['discord']);
    const card = screen.getByRole('button', { name: 'Discord', pressed: true });
    expect(card.className).toBe('service-card selected');
    expect(screen.getByRole('button', { name: 'Twitch', pressed: false })).toBeTruthy();
    expect(card.querySelector('.service-icon').className).toBe('service-icon icon-discord');
    expect(card.querySelector('.service-icon').textContent).toBe('Dc');
    // Every badge is told apart from every other.
    const marks = [...document.querySelectorAll('.service-icon')].map((badge) => badge.textContent);
    expect(new Set(marks).size).toBe(16);
    expect(screen.getByRole('searchbox', { name: 'Поиск сервисов' })).toBeTruthy();
    fireEvent.click(screen.getByText('Google AI').closest('.service-card').querySelector('.service-icon'));
    expect(onToggle).toHaveBeenCalledWith('google_ai');
  });

  it('shows a count of 0 with nothing chosen, and a fresh screen clears the search', () => {
    const { view } = renderServices([]);
    fireEvent.change(screen.getByPlaceholderText('Поиск'), { target: { value: 'x' } });
    expect(screen.getByText('Готово (0)')).toBeTruthy();
    view.unmount();
    renderServices([]);
    expect(screen.getByPlaceholderText('Поиск').value).toBe('');
    expect(document.querySelectorAll('.service-card')).toHaveLength(16);
  });
});

describe('nothing found and the cut', () => {
  it('says "Ничего не найдено" when the search matches nothing, and only then', () => {
    renderServices([]);
    expect(screen.queryByText('Ничего не найдено')).toBeNull();
    fireEvent.change(screen.getByPlaceholderText('Поиск'), { target: { value: 'zzz' } });
    expect(screen.getByText('Ничего не найдено')).toBeTruthy();
    expect(document.querySelectorAll('.service-card')).toHaveLength(0);
    fireEvent.change(screen.getByPlaceholderText('Поиск'), { target: { value: 'tik' } });
    expect(screen.queryByText('Ничего не найдено')).toBeNull();
  });

  it('fades the grid while cards lie below its visible part', () => {
    renderServices([]);
    const grid = document.querySelector('.services-grid');
    const sizes = { scrollHeight: 500, clientHeight: 340, scrollTop: 0 };
    for (const name of Object.keys(sizes)) {
      Object.defineProperty(grid, name, { configurable: true, get: () => sizes[name] });
    }
    fireEvent.scroll(grid);
    expect(grid.className).toBe('services-grid cut');
    sizes.scrollTop = 160;
    fireEvent.scroll(grid);
    expect(grid.className).toBe('services-grid');
  });
});
