// ESLint over the project's own JavaScript: the node suites, the browser
// suites' kit, the tools and the benchmark helpers. The player page
// (assets/index.html) and the browser fixtures are left out: their scripts
// are the page's own, named by its design.
'use strict';
const js = require('@eslint/js');
const globals = require('globals');

// What the page's own script defines and the serialised functions read: the
// video (v, vv), the stage, the panel, the theme and skin fields, setTheme;
// vol and speed are elements reached by their ids.
const PAGE_GLOBALS = Object.fromEntries(
    ['v', 'vv', 'stage', 'panel', 'sel', 'sk', 'vol', 'speed', 'setTheme'].map((name) => [name, 'readonly']),
);

module.exports = [
    // The build trees and output folders of .gitignore, the page, its fixtures.
    { ignores: ['build*/', 'out/', 'dist/', 'assets/', 'tests/browser/fixtures/'] },
    js.configs.recommended,
    {
        files: ['**/*.js'],
        languageOptions: {
            sourceType: 'commonjs',
            ecmaVersion: 2023,
            globals: { ...globals.node },
        },
        rules: {
            // One naming style: camelCase, with UPPER_CASE for constants.
            // Property names are left alone, since many belong to outside
            // interfaces (browser preferences, protocol fields, JSON).
            camelcase: ['error', { properties: 'never' }],
        },
    },
    {
        // Functions that puppeteer serialises and runs in the page.
        files: ['tests/browser/*.js', 'tools/capture.js', 'bench/page-cpu.js'],
        languageOptions: { globals: { ...globals.browser, ...PAGE_GLOBALS } },
    },
];
