// A lint rule that keeps the page's folders stacked: app/ (the root) may use everything, a
// feature (features/<name>/) only itself and the shared folders, and the shared folders only each
// other, so a feature can be read, changed or removed without touching another.
import { dirname, relative, resolve, sep } from 'node:path';

export const SHARED_FOLDERS = Object.freeze(['assets', 'bridge', 'components', 'hooks', 'lib']);

/** The layer of a file under `srcRoot`: "app", "feature:<name>", "shared", or null outside. */
export function layerOf(file, srcRoot) {
  const parts = relative(srcRoot, file).split(sep);
  if (parts[0] === '..') return null;
  if (parts[0] === 'app') return 'app';
  if (parts[0] === 'features' && parts.length > 2) return `feature:${parts[1]}`;
  if (SHARED_FOLDERS.includes(parts[0])) return 'shared';
  return 'unknown';
}

/** Why `from` may not import `to`, or null when it may. */
export function layerViolation(fromLayer, toLayer) {
  if (fromLayer === null || fromLayer === 'app' || toLayer === null || toLayer === 'shared') return null;
  if (fromLayer === 'unknown' || toLayer === 'unknown') {
    return 'every module lives in app/, features/<name>/ or a shared folder (' + SHARED_FOLDERS.join(', ') + ')';
  }
  if (toLayer === 'app') return 'only the root (main.jsx) imports from app/';
  if (fromLayer === 'shared') return 'shared modules import only shared modules, never a feature';
  if (fromLayer !== toLayer) return 'a feature imports only itself and shared modules, never another feature';
  return null;
}

export function layersRule(srcRoot) {
  return {
    meta: { type: 'problem', schema: [] },
    create(context) {
      const fromLayer = layerOf(context.filename, srcRoot);
      const check = (node) => {
        const source = node.source;
        if (!source || source.type !== 'Literal' || typeof source.value !== 'string') return;
        if (!source.value.startsWith('.')) return;
        const target = resolve(dirname(context.filename), source.value);
        const reason = layerViolation(fromLayer, layerOf(target, srcRoot));
        if (reason) context.report({ node: source, message: `${source.value}: ${reason}` });
      };
      return {
        ImportDeclaration: check,
        ExportNamedDeclaration: check,
        ExportAllDeclaration: check,
        ImportExpression: check,
      };
    },
  };
}
