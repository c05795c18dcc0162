// The command line as a user meets it: every option, message, stream and exit code.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { run, CAPTURE, VERSION: PROJECT_VERSION, WINDOWS, TEXTS, SKIN_LIST, fill } = require('./harness');

// The launcher's own lists and texts, which the fast name-list suite holds
// against the page and the man page.
const THEMES = TEXTS.THEME_NAMES;
const USAGE = fill(TEXTS.USAGE, THEMES);
const VERSION = `pellmoor ${PROJECT_VERSION} (TORVIQ player-599, 599/600)\n`;
const invalidTheme = (v) => fill(TEXTS.INVALID_THEME, v, THEMES);

// Each row: arguments, exit code, exact stdout, exact stderr. The slips of a
// real edit that the rows catch, by rule: the listing test of --theme and
// --skin reading the option itself instead of the argument after it, or
// counting "no next argument" one off (--theme as the last argument); a value
// option taking its value before testing that one is there (--port alone);
// the port's range compared one off at either end; a later option read after
// one that ends the run (--help then a bad theme); the whole-word test on a
// part of a name or on names out of order. The forms' own matching, below.
const CASES = [
    [['--help'], 0, USAGE, ''],
    [['--help', 'bogus', '--theme', 'bad'], 0, USAGE, ''],
    [['--version'], 0, VERSION, ''],
    [['--version', 'bogus'], 0, VERSION, ''],
    [['bogus', '--version'], 2, '', 'unknown option bogus\n'],
    [['--version', '--help'], 0, VERSION, ''],
    [['--theme'], 0, `${THEMES}\n`, ''],
    [['--theme', '--quiet'], 0, `${THEMES}\n`, ''],
    [['--theme', '-'], 0, `${THEMES}\n`, ''],
    [['--theme', '--help'], 0, `${THEMES}\n`, ''],
    [['--theme='], 2, '', invalidTheme('')],
    [['--theme', ''], 2, '', invalidTheme('')],
    [['--theme=-nord'], 2, '', invalidTheme('-nord')],
    [['--theme', 'Nord'], 2, '', invalidTheme('Nord')],
    [['--theme', 'nord', '--theme', 'dark'], 2, '', invalidTheme('dark')],
    [['--theme=dark', '--theme', 'nord'], 2, '', invalidTheme('dark')],
    [['--theme', 'bad', '--help'], 2, '', invalidTheme('bad')],
    [['--theme', 'github-dark one-dark', '--version'], 0, VERSION, ''],
    [['--theme', 'one-dark github-dark'], 2, '', invalidTheme('one-dark github-dark')],
    [['--skin', 'nord'], 2, '', 'invalid skin nord\n'],
    [['--skin=gravel_'], 2, '', 'invalid skin gravel_\n'],
    [['--skin', 'gravel ', '--version'], 2, '', 'invalid skin gravel \n'],
    [['--skin=', '--skin', '', '--skin', 'clay_roof_tiles_02 ', '--version'], 0, VERSION, ''],
    [['--skin', 'asphalt_01 asphalt_02', '--version'], 0, VERSION, ''],
    [['--geometry'], 2, '', '--geometry needs WxH\n'],
    [['--geometry', '--version', 'x'], 2, '', 'unknown option x\n'],
    [['--port'], 2, '', '--port needs N\n'],
    [['--port', '--help', '--version'], 0, VERSION, ''],
    // The range's ends and their neighbours: a bound compared with >= or > one off fails here.
    [['--port', '65535', '--port=0', '--version'], 0, VERSION, ''],
    [['--port', '65536'], 2, '', 'invalid port 65536\n'],
    [['--port=65536'], 2, '', 'invalid port 65536\n'],
    [['--port', '70000'], 2, '', 'invalid port 70000\n'],
    [['--port=-1'], 2, '', 'invalid port -1\n'],
    [['--port', ' 99999999999999999999'], 2, '', 'invalid port  99999999999999999999\n'],
    [['--port', ' +80x', '--port=abc', '--version'], 0, VERSION, ''],
    [['--screenshot'], 2, '', '--screenshot needs FILE.png\n'],
    [['--fullscreen', '--no-open', '--quiet', '--verbose', '--version'], 0, VERSION, ''],
    [['-h'], 2, '', 'unknown option -h\n'],
    [['--hel'], 2, '', 'unknown option --hel\n'],
    [['--HELP'], 2, '', 'unknown option --HELP\n'],
    [['--Theme=nord'], 2, '', 'unknown option --Theme=nord\n'],
    [['--'], 2, '', 'unknown option --\n'],
    [['help'], 2, '', 'unknown option help\n'],
    [[''], 2, '', 'unknown option \n'],
    [['--no-open', 'bogus', '--version'], 2, '', 'unknown option bogus\n'],
];

// Files the suite writes, and those a faulty parse would write, go here.
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pellmoor-cli-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// Every form matches whole. The slips an edit of the matching makes, each
// failing a row here: a form with "=" compared one byte short of its sign
// (strncmp over strlen - 1) takes --port8080 for --port=8080 and --themeXnord
// for --theme=nord; a form without "=" compared as a prefix takes --helpx for
// --help and --quietx for --quiet. A row with the sign in its place must still
// be taken, so that a match made stricter than its form fails too.
const WHOLE_FORMS = [
    '--help',
    '--version',
    '--theme',
    '--skin',
    '--geometry',
    '--fullscreen',
    '--port',
    '--no-open',
    '--verbose',
    '--quiet',
    '--screenshot',
];
const EQUALS_FORMS = [
    ['--theme=', 'nord'],
    ['--skin=', 'caban'],
    ['--geometry=', '800x600'],
    ['--port=', '8080'],
    ['--screenshot=', path.join(tmp, 'x.png')],
];
const unknown = (arg) => [[arg, '--version'], 2, '', `unknown option ${arg}\n`];
const FORM_CASES = [
    ...WHOLE_FORMS.flatMap((form) => [unknown(`${form}x`), unknown(`${form}-`)]),
    ...EQUALS_FORMS.flatMap(([form, value]) => {
        const name = form.slice(0, -1);
        const rows = [unknown(`${name}${value}`), unknown(`${name}X${value}`), unknown(`${name}-${value}`)];
        if (form !== '--screenshot=') rows.push([[`${form}${value}`, '--version'], 0, VERSION, '']);
        return rows;
    }),
];

test('option table: exit codes and exact texts on both streams', async () => {
    for (const [args, code, stdout, stderr] of [...CASES, ...FORM_CASES]) {
        const r = await run(args);
        const label = JSON.stringify(args);
        assert.equal(r.code, code, `${label}, stderr ${JSON.stringify(r.stderr)}`);
        assert.equal(r.stdout, stdout, label);
        assert.equal(r.stderr, stderr, label);
    }
});

test('the skin listing: the names, one a line', async () => {
    // As long as the list with its trailing blank: each blank became a line break.
    const listing = `${SKIN_LIST.join('\n')}\n`;
    assert.equal(listing.length, TEXTS.SKIN_NAMES.length);
    for (const args of [['--skin'], ['--skin', '-'], ['--skin', '--theme', 'bad']]) {
        const r = await run(args);
        assert.equal(r.code, 0);
        assert.equal(r.stderr, '');
        assert.equal(r.stdout, listing, JSON.stringify(args));
    }
});

test('--screenshot writes the embedded capture byte for byte', async () => {
    const file = path.join(tmp, 'shot.png');
    fs.writeFileSync(file, Buffer.alloc(CAPTURE.length + 4096, 0x55)); // replaced, not patched
    const r = await run(['--theme', 'nord', '--screenshot', file, '--theme', 'bad', 'bogus']);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout, `screenshot: ${file} (embedded demo-playing capture, theme=nord)\n`);
    assert.ok(fs.readFileSync(file).equals(CAPTURE));

    const other = path.join(tmp, 'other.png');
    const r2 = await run([`--screenshot=${other}`]);
    assert.equal(r2.code, 0, r2.stderr);
    assert.equal(r2.stdout, `screenshot: ${other} (embedded demo-playing capture, theme=github-dark)\n`);
    assert.ok(fs.readFileSync(other).equals(CAPTURE));
});

test('--screenshot under a file size limit that the capture just fits writes it whole', { skip: WINDOWS && 'ulimit' }, async () => {
    const file = path.join(tmp, 'fits.png');
    const r = await run(['--screenshot', file], { shell: `ulimit -f ${Math.ceil(CAPTURE.length / 1024)}; exec "$@"` });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, `screenshot: ${file} (embedded demo-playing capture, theme=github-dark)\n`);
    assert.ok(fs.readFileSync(file).equals(CAPTURE));
});

test('--screenshot reports a file it cannot write', async () => {
    const failures = [
        [['--screenshot='], 'No such file or directory'],
        [['--screenshot', path.join(tmp, 'missing', 'x.png')], 'No such file or directory'],
    ];
    if (!WINDOWS) {
        failures.push([['--screenshot', '/dev/full'], 'No space left on device']);
        // File size limits below the capture's size (in blocks of 1,024
        // bytes), and no signal ends the run. At a quarter of it the write
        // fails; one block short of it, a buffered C library takes the whole
        // write and only the close fails, as on a disk that fills while the
        // last bytes go out. A close left unchecked confirms that file as
        // written, and an error text taken from the wrong call prints
        // "screenshot: Success".
        for (const blocks of [Math.floor(CAPTURE.length / 4096), Math.floor(CAPTURE.length / 1024)]) {
            const limited = path.join(tmp, `limited-${blocks}.png`);
            failures.push([['--screenshot', limited], 'File too large', `ulimit -f ${blocks}; exec "$@"`]);
        }
    }
    for (const [args, reason, shell] of failures) {
        const r = await run(args, { shell });
        assert.equal(r.signal, null, `${JSON.stringify(args)}: ended by ${r.signal}`);
        assert.equal(r.code, 1, JSON.stringify(args));
        assert.equal(r.stdout, '', 'no confirmation for a failed write');
        if (WINDOWS) assert.match(r.stderr, /^screenshot: \S.*\n$/);
        else assert.equal(r.stderr, `screenshot: ${reason}\n`);
    }
});
