// The mutation tool's own parts, without a build: its tokenizer, each
// operator on a snippet that shows what it must and must not touch, the
// equivalents file's format, and the options' defaults.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const { tokenize, mutantsOf, readEquivalents } = require('../tools/mutate/operators');
const { cpuListCount } = require('../tools/mutate/processes');
const { parseArgs } = require('../tools/mutate/options');

// The mutated lines that one operator makes of a snippet inside a function.
function mutated(body, op, headers = []) {
    const src = `static void f(long long now, long long polled, int n) {\n${body}\n}\n`;
    return mutantsOf('x.cpp', src, headers)
        .filter((m) => m.op === op)
        .map((m) => m.mutated);
}

// Were loading to start a run, the options given make it a listing of no
// mutant, which prints, rather than a whole run.
test('loading the tool runs nothing', () => {
    const r = spawnSync(
        process.execPath,
        [
            '-e',
            "process.argv = [process.argv[0], 'mutate.js', '--list', '--match', 'no such mutant']; require('./tools/mutate.js'); require('./tools/mutate/worker.js')",
        ],
        {
            cwd: ROOT,
            encoding: 'utf8',
            timeout: 20000,
        },
    );
    assert.strictEqual(r.status, 0, r.stderr);
    assert.strictEqual(r.stdout + r.stderr, '');
});

test('the tokenizer leaves out comments, directives and blanks, and keeps literals whole', () => {
    const cases = [
        ['a<=b', ['a', '<=', 'b']],
        ['x->y::z', ['x', '->', 'y', '::', 'z']],
        ['i <<= 2; j >>= 1;', ['i', '<<=', '2', ';', 'j', '>>=', '1', ';']],
        ['f("a // b", \'"\')', ['f', '(', '"a // b"', ',', "'\"'", ')']],
        ['"say \\"hi\\"" x', ['"say \\"hi\\""', 'x']],
        ['a /* b < c */ d // e < f\ng', ['a', 'd', 'g']],
        ['#define A(x) \\\n  x < 1\nb', ['b']],
        ["n = 1'000ULL + 0x1F;", ['n', '=', "1'000ULL", '+', '0x1F', ';']],
        ['p++ + --q', ['p', '++', '+', '--', 'q']],
    ];
    for (const [src, texts] of cases)
        assert.deepStrictEqual(
            tokenize(src).map((t) => t.text),
            texts,
            src,
        );
    const [str, num, id] = tokenize('"s" 12 name');
    assert.deepStrictEqual([str.type, num.type, id.type], ['str', 'num', 'id']);
    assert.deepStrictEqual([id.start, id.end], [7, 11]);
});

test('each operator makes the mutants of its snippet and no others', () => {
    const cases = [
        ['relational', 'if (n < 3) return;', ['if (n <= 3) return;', 'if (n > 3) return;']],
        ['relational', 'bool b = n != 0;', ['bool b = n == 0;']],
        ['relational', 'auto s = static_cast<std::size_t>(n);', []],
        ['arithmetic', 'n = n + 1; n -= 2; n++;', ['n = n - 1; n -= 2; n++;', 'n = n + 1; n += 2; n++;', 'n = n + 1; n -= 2; n--;']],
        ['arithmetic', 'n = -1;', []],
        ['logical', 'if (n && now) return;', ['if (n || now) return;']],
        ['constant', 'n = 10u;', ['n = 11u;', 'n = 9u;']],
        ['constant', 'n = 0L;', ['n = 1L;', 'n = -1;']],
        [
            'constant',
            'char buf[64]; buf[2] = 0;',
            ['char buf[64]; buf[3] = 0;', 'char buf[64]; buf[1] = 0;', 'char buf[64]; buf[2] = 1;', 'char buf[64]; buf[2] = -1;'],
        ],
        ['negated', 'while (n > 0) n--;', ['while (!(n > 0)) n--;']],
        ['negated', 'for (int i = 0; i < n; i++) g(i);', ['for (int i = 0; !(i < n); i++) g(i);']],
        ['jump', 'for (;;) { if (n) break; continue; }', ['for (;;) { if (n) continue; continue; }', 'for (;;) { if (n) break; break; }']],
        ['call', 'g(n); int k = g(n); return;', ['{} int k = g(n); return;']],
        ['option', 'setsockopt(s, 1, 2, &n, 4);', ['{}']],
        ['assignment', 'n = 2; int k = 3;', ['{} int k = 3;']],
        ['flag', 'n = A_FLAG | B_FLAG;', ['n = B_FLAG;', 'n = A_FLAG;']],
        ['address', 'n = INADDR_LOOPBACK;', ['n = INADDR_ANY;']],
        ['constant', 'static const char NAMES[] = {1, 2}; static_assert(3 > 2, "x");', []],
    ];
    for (const [op, body, want] of cases) assert.deepStrictEqual(mutated(body, op), want, `${op}: ${body}`);
    const bool = mutantsOf('x.cpp', 'static bool f(int n) {\nif (n) return true;\nreturn n > 2;\n}\n').filter((m) => m.op === 'boolean');
    assert.deepStrictEqual(
        bool.map((m) => m.mutated),
        ['if (n) return false;', 'return !(n > 2);'],
    );
});

test('a time is swapped for another in scope, never for itself, its own initializer or one out of scope', () => {
    assert.deepStrictEqual(mutated('g(polled);', 'variable'), ['g(now);']);
    assert.deepStrictEqual(mutated('long long d = now;\ng(d);', 'variable'), ['long long d = polled;', 'g(now);', 'g(polled);']);
    assert.deepStrictEqual(mutated('{ long long d = 1; }\ng(now);', 'variable'), ['g(polled);']);
    // Other types are left to the other operators; members and calls too.
    assert.deepStrictEqual(mutated('int k = n;\ng(k);\nc.now = 1;\nnow();', 'variable'), []);
});

test('a member is swapped for each other member of its struct with the same type', () => {
    const header =
        'struct Conn {\n long long phase_start;\n char header[8];\n char tag;\n std::size_t header_len;\n int a, b;\n long long drained = 0;\n std::size_t sent;\n bool seen;\n};\n';
    assert.deepStrictEqual(mutated('g(c.phase_start, p->sent, c.seen, c.a);', 'field', [header]), [
        'g(c.drained, p->sent, c.seen, c.a);',
        'g(c.phase_start, p->header_len, c.seen, c.a);',
    ]);
    assert.deepStrictEqual(mutated('g(phase_start, c.header);', 'field', [header]), []);
});

test('a prefix form is shortened by its last character in prefix comparisons only', () => {
    assert.deepStrictEqual(mutated('g(rest_of(a, "--port="));', 'prefix'), ['g(rest_of(a, "--port"));']);
    assert.deepStrictEqual(mutated('n = std::strncmp(a, "ab\\n", 3);', 'prefix'), ['n = std::strncmp(a, "ab", 3);']);
    assert.deepStrictEqual(mutated('n = std::strncmp(a, "a", 1) + std::strcmp(a, "--port=");', 'prefix'), []);
});

test('a close or flush whose result is used is taken for success, the call kept', () => {
    assert.deepStrictEqual(mutated('bool ok = std::fclose(f) == 0;', 'result'), ['bool ok = (static_cast<void>(std::fclose(f)), 0) == 0;']);
    assert.deepStrictEqual(mutated('if (CloseHandle(h) && std::fflush(f) == 0) g(1);', 'result'), [
        'if ((static_cast<void>(CloseHandle(h)), TRUE) && std::fflush(f) == 0) g(1);',
        'if (CloseHandle(h) && (static_cast<void>(std::fflush(f)), 0) == 0) g(1);',
    ]);
    // A result nobody reads is the call operator's.
    assert.deepStrictEqual(mutated('fclose(f); if (n) close(n); static_cast<void>(fflush(f)); s.close(1) == 0;', 'result'), []);
});

test('a mutant made twice of one line gets a numbered key', () => {
    const keys = mutantsOf('x.cpp', 'static void f(int n) {\nn = 1;\nn = 1;\n}\n')
        .filter((m) => m.op.startsWith('constant'))
        .map((m) => m.key.split(' ## ')[1]);
    assert.deepStrictEqual(keys, ['constant', 'constant', 'constant#2', 'constant#2']);
});

test('the equivalents file names the build each entry was judged in', () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mutate-tool-'));
    const file = path.join(dir, 'eq.txt');
    try {
        fs.writeFileSync(file, '# a comment\n\na.cpp ## constant ## n = 1; ## n = 2; ## asan, release ## any value will do\n');
        assert.deepStrictEqual(
            [...readEquivalents(file)],
            [['a.cpp ## constant ## n = 1; ## n = 2;', { build: 'asan, release', reason: 'any value will do' }]],
        );
        for (const bad of [
            'a.cpp ## constant ## n = 1; ## n = 2; ## no build named\n',
            'a.cpp ## constant ## n = 1; ## n = 2; ##  ## why\n',
        ]) {
            fs.writeFileSync(file, bad);
            assert.throws(() => readEquivalents(file), /eq\.txt:1: want/);
        }
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
    // The committed file is in that form, each entry with its build.
    const committed = readEquivalents(path.join(ROOT, 'tools', 'mutants-equivalent.txt'));
    assert.ok(committed.size > 0);
});

test('only a whole run writes the committed report', () => {
    const whole = path.join(ROOT, 'doc', 'mutants.md');
    const part = path.join(ROOT, 'build', 'mutants.md');
    assert.strictEqual(parseArgs([]).report, whole);
    for (const args of [
        ['--files', 'launcher.cpp'],
        ['--fast-only'],
        ['--match', 'x'],
        ['--no-wine'],
        ['--limit', '3'],
        ['--recheck-equivalents'],
    ])
        assert.strictEqual(parseArgs(args).report, part, args.join(' '));
    assert.strictEqual(parseArgs(['--fast-only', '--report', 'doc/mutants.md']).report, path.resolve('doc/mutants.md'));
});

test('the default number of workers comes from the CPUs the process may use', () => {
    assert.deepStrictEqual(['0', '0-3', '0-3,8', '1,3,5-6', ''].map(cpuListCount), [1, 4, 5, 4, 0]);
    // Under taskset, one and then (where this process may use two) two of the CPUs it may use.
    const status = fs.existsSync('/proc/self/status') ? fs.readFileSync('/proc/self/status', 'utf8') : '';
    const allowed = /^Cpus_allowed_list:\s*(\S+)/m.exec(status);
    if (!allowed || spawnSync('taskset', ['-V']).status !== 0) return;
    const cpus = allowed[1].split(',').flatMap((part) => {
        const [from, to = from] = part.split('-').map(Number);
        return Array.from({ length: to - from + 1 }, (_, k) => from + k);
    });
    const jobs = (list) =>
        spawnSync('taskset', ['-c', list.join(','), process.execPath, '-p', "require('./tools/mutate/options').parseArgs([]).jobs"], {
            cwd: ROOT,
            encoding: 'utf8',
        }).stdout.trim();
    assert.strictEqual(jobs(cpus.slice(0, 1)), '1');
    if (cpus.length >= 3) assert.strictEqual(jobs(cpus.slice(0, 3)), '2');
});
