// The pages' lint rules: ui/ (ES modules in the web view; the picker is a classic script), these
// tests and the page benches (node). Run by scripts/check-format from the repository root.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['**/node_modules/**'] },
  js.configs.recommended,
  {
    files: ['ui/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    files: ['tests/ui/**/*.mjs', 'bench/**/*.mjs'],
    languageOptions: { sourceType: 'module', globals: { ...globals.node } },
  },
  {
    rules: {
      'no-unused-vars': ['error', { caughtErrors: 'none', ignoreRestSiblings: true }],
      'no-empty': ['error', { allowEmptyCatch: true }],
      // `let x; try { x = … } catch { x = fallback }` is how these files read an answer.
      'no-useless-assignment': 'off',
      'preserve-caught-error': 'off',
    },
  },
];
