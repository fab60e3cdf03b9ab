// Pixel comparison of every screen before and after a change of the page's look or of how it is
// drawn: builds the front end of another commit (default: main) and of the working tree, takes
// the screenshots of tests/browser/screens.browser.js of both in Chromium, and compares them
// pixel by pixel.
//   node tests/browser/compare-screens.js [BASE]      (npm run compare-screens -- BASE)
// For each screen it prints what ImageMagick's `compare` would call AE (pixels that differ at
// all), AE with a 3 % fuzz (pixels that differ by more than 7 of 255 levels in a channel: a
// difference one can see), the largest difference of a colour channel, the RMSE over the colour
// channels (0 to 1) and the box of the fuzzy differences. It fails when a pixel differs visibly, or a screen is missing.
// Screenshots and a copy of the base's front end stay in build/compare.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { decodePng } from '../../scripts/png.js';

const FRONTEND = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const OUT = join(FRONTEND, 'build', 'compare');
// ImageMagick's -fuzz 3%: 0.03 × 255.
const FUZZ = 7.65;
const MOST_VISIBLE_PIXELS = 1 / 10000;

const run = (program, args, options = {}) =>
  execFileSync(program, args, { stdio: ['ignore', 'inherit', 'inherit'], ...options });

/** The front end of `ref`, unpacked beside the working tree's, sharing its installed packages. */
function checkOut(ref) {
  const repo = execFileSync('git', ['rev-parse', '--show-toplevel'], { cwd: FRONTEND, encoding: 'utf8' }).trim();
  const commit = execFileSync('git', ['rev-parse', '--verify', `${ref}^{commit}`], { cwd: repo, encoding: 'utf8' }).trim();
  const folder = join(OUT, 'base');
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder, { recursive: true });
  const archive = execFileSync('git', ['archive', commit, 'frontend'], { cwd: repo, maxBuffer: 1 << 30 });
  execFileSync('tar', ['-x', '-C', folder], { input: archive });
  const base = join(folder, 'frontend');
  const lockOf = (dir) => readFileSync(join(dir, 'package-lock.json'), 'utf8');
  if (lockOf(base) !== lockOf(FRONTEND)) {
    console.warn(`note: ${ref} locks other packages; its page is built with the working tree's`);
  }
  symlinkSync(join(FRONTEND, 'node_modules'), join(base, 'node_modules'));
  return { base, commit };
}

function build(frontend, outDir) {
  run('npx', ['vite', 'build', '--logLevel', 'warn', '--outDir', outDir, '--emptyOutDir'], { cwd: frontend });
}

function screenshots(dist, folder) {
  rmSync(folder, { recursive: true, force: true });
  run(process.execPath, [join(FRONTEND, 'tests', 'browser', 'screens.browser.js')], {
    env: { ...process.env, SCREENS_DIST: dist, SCREENSHOTS_DIR: folder, SCREENS_STILL: '1' },
  });
}

export function compareImages(before, after) {
  if (before.width !== after.width || before.height !== after.height) {
    return { sizeDiffers: true };
  }
  let differing = 0;
  let visible = 0;
  let largest = 0;
  let squares = 0;
  const box = { left: Infinity, top: Infinity, right: -1, bottom: -1 };
  for (let pixel = 0; pixel < before.width * before.height; pixel += 1) {
    let worst = 0;
    for (let channel = 0; channel < 3; channel += 1) {
      const difference = Math.abs(before.data[pixel * 4 + channel] - after.data[pixel * 4 + channel]);
      worst = Math.max(worst, difference);
      squares += (difference / 255) ** 2;
    }
    if (worst > 0) differing += 1;
    if (worst > FUZZ) {
      visible += 1;
      const x = pixel % before.width;
      const y = Math.floor(pixel / before.width);
      Object.assign(box, {
        left: Math.min(box.left, x),
        top: Math.min(box.top, y),
        right: Math.max(box.right, x),
        bottom: Math.max(box.bottom, y),
      });
    }
    largest = Math.max(largest, worst);
  }
  return {
    differing,
    visible,
    largest,
    rmse: Math.sqrt(squares / (before.width * before.height * 3)),
    box: visible ? `${box.left},${box.top}–${box.right},${box.bottom}` : '—',
  };
}

function main() {
  const ref = process.argv[2] ?? 'main';
  const { base, commit } = checkOut(ref);
  const beforeDist = join(OUT, 'dist-before');
  const afterDist = join(OUT, 'dist-after');
  build(base, beforeDist);
  build(FRONTEND, afterDist);
  const beforeShots = join(OUT, 'before');
  const afterShots = join(OUT, 'after');
  screenshots(beforeDist, beforeShots);
  screenshots(afterDist, afterShots);

  const names = readdirSync(beforeShots).filter((name) => name.endsWith('.png')).sort();
  let failed = false;
  console.log(`\nBefore: ${ref} (${commit.slice(0, 10)}); after: the working tree.`);
  console.log('| screen | pixels | AE | AE, fuzz 3 % | largest difference (of 255) | RMSE | box of visible differences |');
  console.log('|---|---|---|---|---|---|---|');
  for (const name of names) {
    const afterFile = join(afterShots, name);
    if (!existsSync(afterFile)) {
      console.log(`| ${name} | missing after | | | | | |`);
      failed = true;
      continue;
    }
    const before = decodePng(readFileSync(join(beforeShots, name)));
    const after = decodePng(readFileSync(afterFile));
    const result = compareImages(before, after);
    if (result.sizeDiffers) {
      console.log(`| ${name} | size differs | | | | | |`);
      failed = true;
      continue;
    }
    failed ||= result.visible > MOST_VISIBLE_PIXELS * before.width * before.height;
    console.log(
      `| ${name} | ${before.width * before.height} | ${result.differing} | ${result.visible} | ` +
        `${result.largest} | ${result.rmse.toFixed(5)} | ${result.box} |`,
    );
  }
  console.log(
    failed
      ? '\nVISIBLE CHANGE (or a screen missing)'
      : `\nNo visible change on ${names.length} screens (at most 1 pixel in 10,000 beyond the fuzz).`,
  );
  process.exitCode = failed ? 1 : 0;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
