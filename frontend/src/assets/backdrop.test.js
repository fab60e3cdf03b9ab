// The backdrop image is rendered by a script and committed; this keeps the two from drifting
// apart, and checks the PNG code that both the script and the screenshot comparison rest on.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { decodePng, encodePng } from '../../scripts/png.js';
import { BACKDROP_FILE, BOX, SCALE, renderBackdrop } from '../../scripts/render-backdrop.mjs';

describe('backdrop image', () => {
  it('is what scripts/render-backdrop.mjs renders (run it after changing a glow)', () => {
    const committed = decodePng(readFileSync(BACKDROP_FILE));
    const rendered = renderBackdrop();
    expect({ width: committed.width, height: committed.height }).toEqual({
      width: BOX.width / SCALE,
      height: BOX.height / SCALE,
    });
    expect(committed.data.equals(rendered.data)).toBe(true);
  });

  it.each([
    ['the bottom glow at its centre line', 240, 718, { min: 0.15, max: 0.22 }],
    ['the top-right glow at its centre', 382, 2, { min: 0.13, max: 0.16 }],
    ['the middle, outside every glow', 240, 330, { min: 0, max: 0 }],
  ])('%s', (_, x, y, alpha) => {
    const { width, data } = renderBackdrop();
    const at = (Math.floor(y / SCALE) * width + Math.floor(x / SCALE)) * 4 + 3;
    expect(data[at] / 255).toBeGreaterThanOrEqual(alpha.min);
    expect(data[at] / 255).toBeLessThanOrEqual(alpha.max);
  });
});

describe('PNG code', () => {
  it('reads back what it writes', () => {
    const image = { width: 3, height: 2, data: Buffer.from([...Array(24).keys()].map((n) => (n * 37) % 256)) };
    expect(decodePng(encodePng(image))).toEqual(image);
  });

  it('refuses what is not a PNG', () => {
    expect(() => decodePng(Buffer.from('GIF89a........'))).toThrow('not a PNG file');
  });
});
