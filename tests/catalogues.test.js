// The launcher's theme and skin names against the page it serves and the man
// page: the page fills its theme select from its palette table and lists the
// skins in its own select, so a name that one side lacks, or a changed order,
// shows here without a browser; and every count of them, in the launcher's
// texts and in the man page, is the lists' own. The launcher's lists and
// texts have one home (src/texts.h), the page's its tables; the other suites
// take theirs from those two.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { run, PAGE, TEXTS, THEME_LIST, SKIN_LIST } = require('./harness');

const MAN_PAGE = process.env.MAN_PAGE || path.join(__dirname, '..', 'doc', 'torviq-pellmoor.1.in');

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

// Each row: what, the listing option, how its output splits, the launcher's
// list as its texts hold it, the page's list, the form of one name.
const CASES = [
    ['themes', '--theme', / /, THEME_LIST, pageThemes, /^[a-z-]+$/],
    ['skins', '--skin', /\n/, SKIN_LIST, pageSkins, /^[a-z0-9_]+$/],
];

for (const [what, option, separator, listed, onPage, form] of CASES) {
    test(`the launcher's ${what} are the page's, in the same order`, async () => {
        const r = await run([option]);
        assert.equal(r.code, 0, `${option}: ${r.stderr}`);
        const launcher = r.stdout.replace(/\n$/, '').split(separator);
        const ours = onPage();
        assert.ok(launcher.length > 1, `${option} lists names`);
        assert.deepEqual(launcher, listed, `${option} lists the names of src/texts.h`);
        assert.deepEqual(launcher, ours, firstDifference(launcher, ours));
        const badly = launcher.filter((name) => !form.test(name));
        assert.deepEqual(badly, [], `${what} named outside ${form}`);
        assert.equal(new Set(launcher).size, launcher.length, `no ${what} name twice`);
    });
}

test('the lists are blank-separated as the whole-word test needs them', () => {
    assert.equal(TEXTS.THEME_NAMES, THEME_LIST.join(' '), 'the themes: single blanks, none at either end');
    assert.equal(TEXTS.SKIN_NAMES, `${SKIN_LIST.join(' ')} `, 'the skins: single blanks, one after the last name');
});

// Each row: where, the text, the counts it states (each a pattern whose first
// group is a number) and the list each must equal. A row whose text states
// fewer counts than its patterns fails too, so that a rewording does not
// leave a count unchecked.
const COUNTS = [
    ['the usage text', TEXTS.USAGE, [[/Themes \((\d+)\)/g, THEME_LIST]]],
    ['the invalid-theme message', TEXTS.INVALID_THEME, [[/Themes \((\d+)\)/g, THEME_LIST]]],
    [
        'the man page',
        fs.readFileSync(MAN_PAGE, 'utf8'),
        [
            [/\b(\d+) colour themes\b/g, THEME_LIST],
            [/\b(\d+) theme names\b/g, THEME_LIST],
            [/\b(\d+) frame skins\b/g, SKIN_LIST],
            [/\b(\d+) skin names\b/g, SKIN_LIST],
        ],
    ],
];

test("every count of the themes and skins is the lists' own", () => {
    for (const [where, text, patterns] of COUNTS) {
        for (const [pattern, list] of patterns) {
            const counts = [...text.matchAll(pattern)].map((m) => Number(m[1]));
            assert.ok(counts.length > 0, `${where} states no count matching ${pattern}`);
            for (const count of counts)
                assert.equal(count, list.length, `${where}: ${pattern} gives ${count}, the list holds ${list.length}`);
        }
    }
});
