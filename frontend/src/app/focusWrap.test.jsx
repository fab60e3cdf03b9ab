import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, render } from '@testing-library/react';
import { installFocusWrap, tabStops } from './focusWrap.js';

let remove = () => {};
afterEach(() => remove());

function Page() {
  return (
    <div>
      <button type="button">first</button>
      <h2 tabIndex={-1}>title</h2>
      <input type="radio" name="r" value="a" readOnly />
      <input type="radio" name="r" value="b" checked readOnly />
      <button type="button" disabled>off</button>
      <span className="visually-hidden">
        <button type="button">hidden</button>
      </span>
      <a href="#x">link</a>
      <button type="button">last</button>
    </div>
  );
}

describe('the focus wraps around the window', () => {
  it('counts a radio group once, at its checked radio, and skips what cannot take the focus', () => {
    render(<Page />);
    expect(tabStops().map((element) => element.textContent || element.value)).toEqual(['first', 'b', 'link', 'last']);
  });

  it.each([
    ['Tab on the last control goes to the first', 'last', false, 'first'],
    ['Shift+Tab on the first goes to the last', 'first', true, 'last'],
  ])('%s', (_, from, shiftKey, to) => {
    const { getByText } = render(<Page />);
    remove = installFocusWrap();
    getByText(from).focus();
    const allowed = fireEvent.keyDown(document.activeElement, { key: 'Tab', shiftKey });
    expect(allowed).toBe(false);
    expect(document.activeElement).toBe(getByText(to));
  });

  it('leaves every other Tab to the browser', () => {
    const { getByText } = render(<Page />);
    remove = installFocusWrap();
    getByText('link').focus();
    expect(fireEvent.keyDown(document.activeElement, { key: 'Tab' })).toBe(true);
    expect(document.activeElement).toBe(getByText('link'));
  });
});
