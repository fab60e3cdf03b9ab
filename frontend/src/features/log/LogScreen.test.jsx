import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import LogScreen, { EMPTY_LOG_TEXT } from './LogScreen.jsx';
import { installFakeHost } from '../../../tests/fakes.js';

const LINES = [
  { n: 1, level: 'info', text: 'INFO started' },
  { n: 2, level: 'warn', text: 'WARN slow dns' },
  { n: 3, level: 'error', text: 'ERROR refused' },
];
const shownTexts = () => [...document.querySelectorAll('.log-line')].map((item) => item.textContent);

describe('log screen', () => {
  it('shows the last lines, then new ones once each and in order', async () => {
    const host = installFakeHost({ answers: { get_engine_log: () => ({ lines: LINES }) } });
    render(<LogScreen />);
    await waitFor(() => expect(shownTexts()).toEqual(LINES.map((line) => line.text)));
    // The subscription completes on its own time (its module loads first): the host's new lines
    // are sent once the page listens, as the host does.
    await waitFor(() => expect(host.listenerCount('engine-log')).toBe(1));
    act(() => host.emit('engine-log', { lines: [LINES[2], { n: 5, level: 'info', text: 'five' }, { n: 4, level: 'info', text: 'four' }] }));
    await waitFor(() =>
      expect(shownTexts()).toEqual(['INFO started', 'WARN slow dns', 'ERROR refused', 'four', 'five']),
    );
  });

  it.each([
    ['ошибки', ['ERROR refused']],
    ['предупреждения', ['WARN slow dns', 'ERROR refused']],
    ['всё', ['INFO started', 'WARN slow dns', 'ERROR refused']],
  ])('the filter "%s" shows %j and copies exactly those', async (label, texts) => {
    const host = installFakeHost({ answers: { get_engine_log: () => ({ lines: LINES }) } });
    render(<LogScreen />);
    await waitFor(() => expect(shownTexts()).toHaveLength(3));
    fireEvent.click(screen.getByRole('radio', { name: label }));
    expect(shownTexts()).toEqual(texts);
    fireEvent.click(screen.getByRole('button', { name: 'Копировать' }));
    await waitFor(() => expect(host.callsOf('copy_to_clipboard')).toEqual([{ text: texts.join('\n') }]));
  });

  it('an empty log says so, and "Открыть папку" asks the host', async () => {
    const host = installFakeHost({ answers: { get_engine_log: () => ({ lines: [] }), open_log_folder: () => null } });
    render(<LogScreen />);
    expect(await screen.findByText(EMPTY_LOG_TEXT)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Открыть папку' }));
    await waitFor(() => expect(host.commands()).toContain('open_log_folder'));
  });

  it('a filter with no lines keeps the box and says so inside it', async () => {
    installFakeHost({ answers: { get_engine_log: () => ({ lines: [LINES[0]] }) } });
    render(<LogScreen />);
    await waitFor(() => expect(shownTexts()).toHaveLength(1));
    const box = screen.getByRole('region', { name: 'Строки журнала' });
    fireEvent.click(screen.getByRole('radio', { name: 'ошибки' }));
    expect(screen.getByRole('region', { name: 'Строки журнала' })).toBe(box);
    expect(box.textContent).toBe('Нет строк этого уровня.');
  });

  it.each([
    ['the opener\'s failure', () => Promise.reject('Не удалось открыть папку: xdg-open завершился с кодом 3.'), 'Не удалось открыть папку: xdg-open завершился с кодом 3.'],
    ['success', () => null, 'Папка открыта.'],
  ])('"Открыть папку" shows %s', async (_, answer, shown) => {
    installFakeHost({ answers: { get_engine_log: () => ({ lines: LINES }), open_log_folder: answer } });
    render(<LogScreen />);
    fireEvent.click(screen.getByRole('button', { name: 'Открыть папку' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe(shown));
  });

  it('a host without the log says so instead of failing', async () => {
    installFakeHost();
    render(<LogScreen />);
    expect(await screen.findByText('Журнал недоступен: unknown command get_engine_log')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Открыть папку' }));
    expect(await screen.findByText('unknown command open_log_folder')).toBeTruthy();
  });
});
