// The launcher's theme and skin names against the page it serves: the page
// fills its theme select from its palette table and lists the skins in its own
// select, so a name that one side lacks, or a changed order, shows here without
// a browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { run, PAGE } = require('./harness');

const page = PAGE.toString('utf8');

// The keys of the page's palette table, in their order.
function pageThemes() {
    const table = /\bconst THEMES\s*=\s*\{([\s\S]*?)\};/.exec(page);
    assert.ok(table, 'the page has a THEMES table');
    return [...table[1].matchAll(/["']?([\w-]+)["']?\s*:\s*\[/g)].map((m) => m[1]);
}

// The values of the skin select's options, in their order, without the empty
// "none" choice.
function pageSkins() {
    const select = /<select id=["']?skin["']?[^>]*>([\s\S]*?)<\/select>/.exec(page);
    assert.ok(select, 'the page has a skin select');
    const values = [...select[1].matchAll(/<option value=(?:"([^"]*)"|'([^']*)'|([^\s>]*))/g)];
    return values.map((m) => m[1] ?? m[2] ?? m[3]).filter((v) => v !== '');
}

// Where two name lists first part, for a message that shows it at once.
function firstDifference(launcher, ours) {
    const at = launcher.findIndex((name, i) => name !== ours[i]);
    const i = at < 0 ? launcher.length : at;
    return `first difference at position ${i + 1}: launcher ${launcher[i]}, page ${ours[i]}`;
}

// Each row: what, the listing option, how its output splits, the page's list.
const CASES = [
    ['themes', '--theme', / /, pageThemes],
    ['skins', '--skin', /\n/, pageSkins],
];

for (const [what, option, separator, onPage] of CASES) {
    test(`the launcher's ${what} are the page's, in the same order`, async () => {
        const r = await run([option]);
        assert.equal(r.code, 0, `${option}: ${r.stderr}`);
        const launcher = r.stdout.replace(/\n$/, '').split(separator);
        const ours = onPage();
        assert.ok(launcher.length > 1, `${option} lists names`);
        assert.deepEqual(launcher, ours, firstDifference(launcher, ours));
    });
}
