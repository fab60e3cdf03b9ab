import { describe, expect, it } from 'vitest';
import { Linter } from 'eslint';
import { join } from 'node:path';
import { layersRule } from './layers.js';

const SRC = '/repo/src';

function problems(file, code) {
  const linter = new Linter({ configType: 'flat', cwd: '/repo' });
  const config = {
    files: ['**/*.{js,jsx}'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module' },
    plugins: { page: { rules: { layers: layersRule(SRC) } } },
    rules: { 'page/layers': 'error' },
  };
  return linter.verify(code, config, { filename: join(SRC, file) }).map((problem) => problem.message);
}

describe('the folders\' layering', () => {
  it.each([
    ['features/connection/a.js', "import x from '../../lib/api.js';"],
    ['features/connection/a.js', "import x from './useConnection.js';"],
    ['features/connection/a.js', "import x from '../../bridge/index.js';"],
    ['features/log/a.js', "import x from '../../../tests/fakes.js';"],
    ['features/log/a.js', "import { readFileSync } from 'node:fs';"],
    ['app/App.js', "import x from '../features/log/LogScreen.jsx';"],
    ['lib/settings.js', "import x from '../bridge/index.js';"],
    ['bridge/shell.js', "const m = import('./core.js');"],
  ])('%s may say %s', (file, code) => {
    expect(problems(file, code)).toEqual([]);
  });

  it.each([
    ['features/connection/a.js', "import x from '../account/keyFormat.js';", 'never another feature'],
    ['features/connection/a.js', "export { x } from '../services/catalogue.js';", 'never another feature'],
    ['features/connection/a.js', "const m = import('../log/LogScreen.jsx');", 'never another feature'],
    ['features/connection/a.js', "import App from '../../app/App.jsx';", 'only the root'],
    ['lib/settings.js', "import x from '../features/services/catalogue.js';", 'never a feature'],
    ['components/TitleBar.jsx', "export * from '../features/account/AccountScreen.jsx';", 'never a feature'],
    ['hooks/useBanner.js', "import x from '../app/App.jsx';", 'only the root'],
    ['features/log/a.js', "import x from '../../loose.js';", 'every module lives in'],
  ])('%s may not say %s', (file, code, reason) => {
    const found = problems(file, code);
    expect(found).toHaveLength(1);
    expect(found[0]).toContain(reason);
  });
});
