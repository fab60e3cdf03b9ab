import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { normalizeTraffic, sizeText, speedText, trafficText } from './trafficFormat.js';
import { useTraffic } from './useTraffic.js';
import { forgetBridgeChoice } from '../../bridge/index.js';
import { flush, installFakeHost } from '../../../tests/fakes.js';
import MainScreen from './MainScreen.jsx';
import { connectionView } from './connectionView.js';

afterEach(() => {
  cleanup();
  delete window.corvaneHost;
  forgetBridgeChoice();
});

describe('traffic figures', () => {
  it.each([
    [0, '0 бит/с', '0 Б'],
    [100, '800 бит/с', '100 Б'],
    [150_000, '1,2 Мбит/с', '150 КБ'],
    [1_050_000, '8,4 Мбит/с', '1,1 МБ'],
    [1_249, '10 Кбит/с', '1,2 КБ'],
    [124_999, '1,0 Мбит/с', '125 КБ'],
    [356_000_000, '2,8 Гбит/с', '356 МБ'],
  ])('%i bytes: %s per second, %s in all', (bytes, speed, size) => {
    expect(speedText(bytes)).toBe(speed);
    expect(sizeText(bytes)).toBe(size);
  });

  it('reads as one quiet line: both speeds and the total through the tunnel', () => {
    expect(trafficText({ up: 150_000, down: 1_050_000, sent: 6_000_000, received: 350_000_000 })).toBe(
      '↑ 1,2 Мбит/с ↓ 8,4 Мбит/с · 356 МБ',
    );
  });

  it('takes only whole, non-negative figures from the host', () => {
    expect(normalizeTraffic({ up: 1, down: 2.7, sent: 3, received: 4 })).toEqual({ up: 1, down: 2, sent: 3, received: 4 });
    for (const bad of [null, 5, {}, { up: 1, down: 2, sent: 3 }, { up: -1, down: 2, sent: 3, received: 4 }, { up: '1', down: 2, sent: 3, received: 4 }]) {
      expect(normalizeTraffic(bad)).toBeNull();
    }
  });
});

function Figures({ connected }) {
  const figures = useTraffic(connected);
  return <p data-testid="figures">{figures ? trafficText(figures) : 'none'}</p>;
}

describe('useTraffic', () => {
  it('shows what the host sends while connected, and forgets it when the connection goes', async () => {
    const host = installFakeHost();
    const { rerender } = render(<Figures connected />);
    await waitFor(() => expect(host.listenerCount('traffic')).toBe(1));
    act(() => host.emit('traffic', { up: 150_000, down: 1_050_000, sent: 0, received: 356_000_000 }));
    expect(screen.getByTestId('figures').textContent).toBe('↑ 1,2 Мбит/с ↓ 8,4 Мбит/с · 356 МБ');
    // A malformed event changes nothing.
    act(() => host.emit('traffic', { up: 'fast' }));
    expect(screen.getByTestId('figures').textContent).toBe('↑ 1,2 Мбит/с ↓ 8,4 Мбит/с · 356 МБ');
    rerender(<Figures connected={false} />);
    expect(screen.getByTestId('figures').textContent).toBe('none');
    expect(host.listenerCount('traffic')).toBe(0);
    // Connected again: nothing until the host says.
    rerender(<Figures connected />);
    await act(flush);
    expect(screen.getByTestId('figures').textContent).toBe('none');
  });

  it('in a browser nothing is subscribed and no line shows', async () => {
    render(<Figures connected />);
    await act(flush);
    expect(screen.getByTestId('figures').textContent).toBe('none');
  });
});

describe('the main screen', () => {
  const props = { mode: 'combined', userKey: '1234 5678 9012 3456', onModeChange() {}, onToggleConnection() {}, onSelectServices() {} };
  const figures = { up: 150_000, down: 1_050_000, sent: 6_000_000, received: 350_000_000 };

  it('shows the traffic under the power button only while connected', () => {
    const { rerender, container } = render(
      <MainScreen {...props} view={connectionView({ state: 'connected' })} traffic={figures} />,
    );
    const line = container.querySelector('.traffic-line');
    expect(line.textContent).toBe('↑ 1,2 Мбит/с ↓ 8,4 Мбит/с · 356 МБ');
    expect(container.querySelector('.power-wrap').compareDocumentPosition(line) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    rerender(<MainScreen {...props} view={connectionView({ state: 'disconnected' })} traffic={figures} />);
    expect(container.querySelector('.traffic-line')).toBeNull();
    rerender(<MainScreen {...props} view={connectionView({ state: 'connected' })} traffic={null} />);
    expect(container.querySelector('.traffic-line')).toBeNull();
  });
});
