// The page's lint: the language's recommended rules, React's rules of hooks and the folders'
// layering (eslint/layers.js), run by `npm test`.
import js from '@eslint/js';
import globals from 'globals';
import reactHooks from 'eslint-plugin-react-hooks';
import { fileURLToPath } from 'node:url';
import { layersRule } from './eslint/layers.js';

const SRC = fileURLToPath(new URL('./src', import.meta.url));

// Core ESLint does not count a component named in JSX as a use of its variable; this marks it.
const jsxUsesVars = {
  meta: { type: 'problem', schema: [] },
  create(context) {
    return {
      JSXOpeningElement(node) {
        let name = node.name;
        while (name.type === 'JSXMemberExpression') name = name.object;
        if (name.type === 'JSXIdentifier') context.sourceCode.markVariableAsUsed(name.name, node);
      },
    };
  },
};

export default [
  { ignores: ['dist/', 'build/', 'node_modules/'] },
  js.configs.recommended,
  {
    files: ['**/*.{js,jsx,mjs}'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      parserOptions: { ecmaFeatures: { jsx: true } },
      globals: { ...globals.browser, __CORVANE_API_URL__: 'readonly', __CORVANE_CONTACT_URL__: 'readonly' },
    },
    plugins: {
      'react-hooks': reactHooks,
      page: { rules: { 'jsx-uses-vars': jsxUsesVars, layers: layersRule(SRC) } },
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      'page/jsx-uses-vars': 'error',
      'page/layers': 'error',
      'react-hooks/exhaustive-deps': 'error',
      'no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['src/**/*.test.{js,jsx}', 'tests/**/*.js', 'eslint/**/*.js', 'scripts/**/*.{js,mjs}', 'vite.config.js', 'eslint.config.js'],
    languageOptions: { globals: { ...globals.node, ...globals.browser, ...globals.vitest } },
  },
];
