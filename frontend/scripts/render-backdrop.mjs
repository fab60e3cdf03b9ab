// Renders the page's three background glows into src/assets/backdrop.png, the image that the
// stylesheet lays over the waves. Drawing three window-sized radial gradients in software made
// the first frame cost about 100 ms more on a machine without a GPU; a small image that the
// browser stretches costs almost nothing, and since the glows are smooth, stretching a quarter-
// size image changes no pixel by more than a level or two.
//
// Run after changing a glow below, and commit the image:  node scripts/render-backdrop.mjs
// (src/backdrop.test.js fails while the committed image and this script disagree.)
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodePng } from './png.js';

// The box the backdrop covers (the window's page), and how many page pixels one image pixel
// spans. The image is stretched to whatever box it gets, as the percentages below are too.
export const BOX = { width: 480, height: 720 };
export const SCALE = 4;

// Topmost first, as in a CSS background list: each an ellipse of radii rx × ry (fractions of the
// box) around (cx, cy) (fractions of the box), its colour fading linearly to transparent at
// `end` of the radius. The stylesheet's comment at .app-backdrop gives them as CSS.
export const GLOWS = [
  { rx: 0.9, ry: 0.6, cx: 0.5, cy: 1.1, color: [255, 100, 160], alpha: 0.22, end: 0.55 },
  { rx: 0.7, ry: 0.45, cx: 0.8, cy: 0, color: [180, 40, 120], alpha: 0.15, end: 0.5 },
  { rx: 0.6, ry: 0.4, cx: 0.1, cy: 0.2, color: [120, 20, 80], alpha: 0.12, end: 0.45 },
];

// One glow's colour at a point, premultiplied: CSS interpolates gradients premultiplied, so
// fading to "transparent" keeps the hue and lowers only the alpha.
function glowAt(glow, x, y) {
  const dx = (x - glow.cx * BOX.width) / (glow.rx * BOX.width);
  const dy = (y - glow.cy * BOX.height) / (glow.ry * BOX.height);
  const t = Math.hypot(dx, dy);
  const alpha = t >= glow.end ? 0 : glow.alpha * (1 - t / glow.end);
  return [...glow.color.map((c) => (c / 255) * alpha), alpha];
}

/** The glows composited top over bottom, as straight-alpha RGBA bytes. */
export function renderBackdrop() {
  const width = BOX.width / SCALE;
  const height = BOX.height / SCALE;
  const data = Buffer.alloc(width * height * 4);
  for (let j = 0; j < height; j += 1) {
    for (let i = 0; i < width; i += 1) {
      // The page pixel at the centre of the area this image pixel spans.
      const x = (i + 0.5) * SCALE;
      const y = (j + 0.5) * SCALE;
      let result = [0, 0, 0, 0];
      for (const glow of [...GLOWS].reverse()) {
        const top = glowAt(glow, x, y);
        result = result.map((below, k) => top[k] + below * (1 - top[3]));
      }
      const alpha = result[3];
      const at = (j * width + i) * 4;
      for (let k = 0; k < 3; k += 1) {
        data[at + k] = alpha > 0 ? Math.round(Math.min(1, result[k] / alpha) * 255) : 0;
      }
      data[at + 3] = Math.round(alpha * 255);
    }
  }
  return { width, height, data };
}

export const BACKDROP_FILE = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'assets', 'backdrop.png');

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const png = encodePng(renderBackdrop());
  writeFileSync(BACKDROP_FILE, png);
  console.log(`${BACKDROP_FILE}: ${png.length} bytes`);
}
