// Lint settings for the repository's own scripts: the scripts injected into
// the page, the test pages and the Node unit tests. The web client (web/) has
// its own settings.
'use strict';

const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  {
    ignores: ['build/**', 'node_modules/**', 'web/**'],
  },
  {
    files: ['src/**/*.js', 'tests/**/*.js'],
    ...js.configs.recommended,
  },
  {
    files: ['src/**/*.js', 'tests/**/*.js'],
    rules: {
      'no-unused-vars': ['error', { caughtErrors: 'none' }],
      eqeqeq: ['error', 'always'],
    },
  },
  {
    // Injected into pages before anything else runs: plain scripts, no
    // modules, everything inside one strict function.
    files: ['src/**/*.js'],
    ignores: ['**/*.test.js'],
    languageOptions: {
      ecmaVersion: 2020,
      sourceType: 'script',
      globals: { ...globals.browser },
    },
    rules: {
      strict: ['error', 'function'],
      'no-implicit-globals': 'error',
    },
  },
  {
    files: ['bench/**/*.js'],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: 2020,
      sourceType: 'script',
      globals: { ...globals.browser },
    },
    rules: { strict: ['error', 'function'], eqeqeq: ['error', 'always'] },
  },
  {
    files: ['tests/e2e/pages/**/*.js', 'tests/e2e/*.js'],
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'script',
      globals: { ...globals.browser },
    },
  },
  {
    // The shell writes the native description in place of this name before
    // it injects the script.
    files: ['src/shell/bootstrap.js'],
    languageOptions: { globals: { __ORNIX_NATIVE_INFO__: 'readonly' } },
  },
  {
    files: ['**/*.test.js', 'eslint.config.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'commonjs',
      globals: { ...globals.node },
    },
  },
];
