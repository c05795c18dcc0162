#!/usr/bin/env node
// Mutation testing of the product sources: makes single-edit mutants of
// src/*.cpp by operators, builds and runs each one against the suites, and
// writes a report of the mutants that no suite noticed.
//
//   node tools/mutate.js [--files launcher.cpp,platform_posix.cpp] [--jobs N]
//                        [--fast-only] [--no-wine] [--timeout S] [--list]
//                        [--report FILE] [--equivalents FILE] [--work DIR]
//                        [--match TEXT]  only the mutants whose --list key holds TEXT
//
// Each worker has a copy of the source tree with the release preset's build
// in it (and the windows preset's, for the Windows layer), in a network
// namespace of its own where the system allows. A mutant of the POSIX layer
// or the launcher runs the unit and loop tests first (built alone, under a
// second), then, if they pass, the command-line, browser-opening, HTTP and
// fault suites against its own launcher; a mutant of the Windows layer runs
// the same suites under wine against its own .exe. The first failing suite
// kills it; a mutant that does not build is stillborn.
//
// Runs on Node 18 and later, with the packages that tools/test.sh installs.
'use strict';
const { spawn, spawnSync, fork } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
// The wine session's server and its last words, as the suites find them.
const { wineserverPid, wineLastWords } = require('../tests/harness');

const ROOT = path.resolve(__dirname, '..');
const DEFAULT_REPORT = path.join(ROOT, 'doc', 'mutants.md');
const DEFAULT_EQUIVALENTS = path.join(ROOT, 'tools', 'mutants-equivalent.txt');
const SEP = ' ## ';
// Each program of the fast tier takes well under a second unmutated.
const FAST_TIMEOUT_MS = 30000;

// ---- scanning ----

const KEYWORDS = new Set([
    'return',
    'if',
    'else',
    'for',
    'while',
    'do',
    'switch',
    'case',
    'default',
    'break',
    'continue',
    'goto',
    'sizeof',
    'using',
    'namespace',
    'struct',
    'class',
    'enum',
    'typedef',
    'template',
    'extern',
    'static_assert',
    'throw',
    'new',
    'delete',
]);
const OPERATORS = [
    '<<=',
    '>>=',
    '...',
    '::',
    '->',
    '++',
    '--',
    '<=',
    '>=',
    '==',
    '!=',
    '&&',
    '||',
    '+=',
    '-=',
    '*=',
    '/=',
    '%=',
    '&=',
    '|=',
    '^=',
    '<<',
    '>>',
];
const ASSIGNMENTS = new Set(['=', '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^=', '<<=', '>>=']);
// Calls of the platform layers that set a socket option or a descriptor flag.
const OPTION_CALLS = new Set([
    'setsockopt',
    'set_int_option',
    'fcntl',
    'ioctlsocket',
    'SetHandleInformation',
    'set_cloexec',
    'set_non_blocking',
    'set_give_up',
    'set_not_inherited',
]);

// Splits C++ source into tokens with their offsets, leaving out comments,
// preprocessor lines and whitespace; string and character literals are
// single tokens, which no operator changes.
function tokenize(src) {
    const tokens = [];
    let i = 0;
    let lineStart = true;
    while (i < src.length) {
        const c = src[i];
        if (c === '\n') {
            lineStart = true;
            i++;
            continue;
        }
        if (c === ' ' || c === '\t' || c === '\r') {
            i++;
            continue;
        }
        if (lineStart && c === '#') {
            // The directive and its continuation lines.
            while (i < src.length && src[i] !== '\n') i += src[i] === '\\' && src[i + 1] === '\n' ? 2 : 1;
            continue;
        }
        lineStart = false;
        if (src.startsWith('//', i)) {
            while (i < src.length && src[i] !== '\n') i++;
            continue;
        }
        if (src.startsWith('/*', i)) {
            const end = src.indexOf('*/', i + 2);
            i = end < 0 ? src.length : end + 2;
            continue;
        }
        const start = i;
        if (c === '"' || c === "'") {
            i++;
            while (i < src.length && src[i] !== c) i += src[i] === '\\' ? 2 : 1;
            i++;
            tokens.push({ type: c === '"' ? 'str' : 'chr', text: src.slice(start, i), start, end: i });
            continue;
        }
        if (/[A-Za-z_]/.test(c)) {
            while (i < src.length && /\w/.test(src[i])) i++;
            tokens.push({ type: 'id', text: src.slice(start, i), start, end: i });
            continue;
        }
        if (/[0-9]/.test(c)) {
            while (i < src.length && /[\w.']/.test(src[i])) i++;
            tokens.push({ type: 'num', text: src.slice(start, i), start, end: i });
            continue;
        }
        const op = OPERATORS.find((o) => src.startsWith(o, i)) || c;
        i += op.length;
        tokens.push({ type: 'op', text: op, start, end: i });
    }
    return tokens;
}

// Marks each bracket token with the index of its partner, and the angle
// brackets of casts as template brackets rather than operators.
function pairBrackets(tokens) {
    const stack = [];
    const close = { ')': '(', ']': '[', '}': '{' };
    tokens.forEach((t, i) => {
        if (t.type !== 'op') return;
        if (t.text === '(' || t.text === '[' || t.text === '{') stack.push(i);
        else if (close[t.text]) {
            const open = stack.pop();
            if (open !== undefined) {
                tokens[open].partner = i;
                t.partner = open;
            }
        }
    });
    tokens.forEach((t, i) => {
        if (t.text !== '<' || i === 0 || !/_cast$|^template$/.test(tokens[i - 1].text)) return;
        let depth = 0;
        for (let j = i; j < tokens.length; j++) {
            if (tokens[j].text === '<') depth++;
            if (tokens[j].text === '>' && --depth === 0) {
                t.template = true;
                tokens[j].template = true;
                return;
            }
        }
    });
}

// Flags the tokens of statements that no operator should touch: the static
// tables of names and texts, and compile-time assertions.
function markSkipped(tokens) {
    for (let i = 0; i < tokens.length; i++) {
        const t = tokens[i];
        const table =
            t.text === 'static' &&
            tokens[i + 1] &&
            tokens[i + 1].text === 'const' &&
            tokens[i + 2] &&
            tokens[i + 2].text === 'char' &&
            tokens[i + 4] &&
            tokens[i + 4].text === '[';
        if (!table && t.text !== 'static_assert') continue;
        let j = i;
        while (j < tokens.length && tokens[j].text !== ';') tokens[j++].skip = true;
    }
}

// The functions of the file: name, whether they return bool, and the token
// range of their bodies.
function findFunctions(tokens) {
    const functions = [];
    let depth = 0;
    let declStart = 0;
    for (let i = 0; i < tokens.length; i++) {
        const t = tokens[i];
        if (t.text === '{') {
            if (depth === 0 && i > 0 && tokens[i - 1].text === ')' && tokens[i - 1].partner !== undefined) {
                const open = tokens[i - 1].partner;
                const name = tokens[open - 1] ? tokens[open - 1].text : '';
                const head = tokens.slice(declStart, open - 1).map((x) => x.text);
                functions.push({ name, bool: head.includes('bool'), body: [i, t.partner] });
                i = t.partner;
                declStart = i + 1;
                continue;
            }
            depth++;
        } else if (t.text === '}') {
            depth--;
            if (depth === 0) declStart = i + 1;
        } else if (t.text === ';' && depth === 0) declStart = i + 1;
    }
    return functions;
}

// The statements inside a body: each as the range of its tokens, the last
// being its ';'. Headers of if, while, for and switch, else, do and case
// labels are walked through; blocks are entered.
function statementsOf(tokens, [open, close]) {
    const statements = [];
    let i = open + 1;
    while (i < close) {
        const t = tokens[i];
        if (t.text === '{' || t.text === '}' || t.text === ';') {
            i++;
        } else if (['if', 'while', 'for', 'switch'].includes(t.text) && tokens[i + 1].text === '(') {
            i = tokens[i + 1].partner + 1;
        } else if (t.text === 'else' || t.text === 'do') {
            i++;
        } else if (t.text === 'case' || t.text === 'default') {
            while (i < close && tokens[i].text !== ':') i++;
            i++;
        } else {
            let j = i;
            while (j < close && tokens[j].text !== ';') {
                j = tokens[j].partner !== undefined && tokens[j].partner > j ? tokens[j].partner + 1 : j + 1;
            }
            statements.push([i, j]);
            i = j + 1;
        }
    }
    return statements;
}

// Skips a name such as std::size_t or a.b->c from i; returns the index after it.
function skipName(tokens, i, separators) {
    if (!tokens[i] || tokens[i].type !== 'id') return i;
    i++;
    while (tokens[i] && separators.includes(tokens[i].text) && tokens[i + 1] && tokens[i + 1].type === 'id') i += 2;
    return i;
}

// What a statement is: 'call' (a call whose result is dropped), 'assign', or
// null (a declaration, a return, a jump or anything else).
function statementKind(tokens, [s, e]) {
    const first = tokens[s];
    if (first.type === 'id' && KEYWORDS.has(first.text)) return null;
    if (first.text === 'static_cast' && tokens[s + 1].template) {
        const open = tokens.findIndex((t, k) => k > s && t.text === '(');
        return tokens[open].partner === e - 1 ? 'call' : null;
    }
    if (first.text === '++' || first.text === '--') return 'assign';
    // A declaration: a type name, maybe * & const, then the declared name.
    let j = skipName(tokens, s, ['::']);
    if (j > s) {
        while (['*', '&', 'const'].includes(tokens[j].text)) j++;
        if (tokens[j].type === 'id') return null;
    }
    // Depth-0 tokens of the statement.
    let k = s;
    let sawAssign = false;
    while (k < e) {
        if (ASSIGNMENTS.has(tokens[k].text)) sawAssign = true;
        if ((tokens[k].text === '++' || tokens[k].text === '--') && k === e - 1) sawAssign = true;
        k = tokens[k].partner !== undefined && tokens[k].partner > k ? tokens[k].partner + 1 : k + 1;
    }
    if (sawAssign) return 'assign';
    const afterName = skipName(tokens, s, ['::', '.', '->']);
    if (afterName > s && tokens[afterName].text === '(' && tokens[afterName].partner === e - 1) return 'call';
    return null;
}

// The name of the function a call statement calls.
function calleeOf(tokens, [s, e]) {
    let k = s;
    if (tokens[s].text === 'static_cast') k = tokens.findIndex((t, n) => n > s && t.text === '(') + 1;
    let name = tokens[k].text;
    for (; k < e && tokens[k].text !== '('; k++) if (tokens[k].type === 'id') name = tokens[k].text;
    return name;
}

// True when token i is a binary operator: something that ends an operand
// stands before it.
function binary(tokens, i) {
    const p = tokens[i - 1];
    if (!p) return false;
    if (p.type === 'id') return !KEYWORDS.has(p.text);
    return p.type === 'num' || p.type === 'str' || p.type === 'chr' || p.text === ')' || p.text === ']';
}

const INTEGER = /^(0[xX][0-9a-fA-F]+|[0-9]+)([uUlL]*)$/;

// Every mutant of one file: { file, op, start, end, text } replaces the
// source from start to end with text.
function mutantsOf(file, src) {
    const tokens = tokenize(src);
    pairBrackets(tokens);
    markSkipped(tokens);
    const mutants = [];
    const add = (op, start, end, text) => mutants.push({ file, op, start, end, text });
    const span = (a, b) => src.slice(tokens[a].start, tokens[b].end);
    const functions = findFunctions(tokens);
    const inBody = (i) => functions.some((f) => i > f.body[0] && i < f.body[1]);

    tokens.forEach((t, i) => {
        if (t.skip || !inBody(i)) return;
        const prev = tokens[i - 1];
        const next = tokens[i + 1];
        if (t.type === 'op' && !t.template) {
            const swaps = {
                '<': ['<=', '>'],
                '<=': ['<', '>='],
                '>': ['>=', '<'],
                '>=': ['>', '<='],
                '==': ['!='],
                '!=': ['=='],
            }[t.text];
            if (swaps) for (const s of swaps) add('relational', t.start, t.end, s);
            if ((t.text === '+' || t.text === '-') && binary(tokens, i)) add('arithmetic', t.start, t.end, t.text === '+' ? '-' : '+');
            if (t.text === '+=' || t.text === '-=') add('arithmetic', t.start, t.end, t.text === '+=' ? '-=' : '+=');
            if (t.text === '++' || t.text === '--') add('arithmetic', t.start, t.end, t.text === '++' ? '--' : '++');
            if (t.text === '&&' || t.text === '||') add('logical', t.start, t.end, t.text === '&&' ? '||' : '&&');
        }
        if (t.type === 'num' && INTEGER.test(t.text)) {
            // Array sizes in declarations are left alone: one more or less
            // byte of a buffer is not a change of behaviour.
            const declaredSize =
                prev && prev.text === '[' && next && next.text === ']' && tokens[i - 2].type === 'id' && tokens[i - 3].type === 'id';
            if (!declaredSize) {
                const [, digits, suffix] = INTEGER.exec(t.text);
                const value = Number(digits);
                for (const v of [value + 1, value - 1]) add('constant', t.start, t.end, `${v}${v < 0 ? '' : suffix}`);
            }
        }
        if ((t.text === 'if' || t.text === 'while') && next && next.text === '(') {
            add('negated', next.start, tokens[next.partner].end, `(!${span(i + 1, next.partner)})`);
        }
        if (t.text === 'for' && next && next.text === '(') {
            const semis = [];
            for (let k = i + 2; k < next.partner; k++) if (tokens[k].text === ';') semis.push(k);
            if (semis.length === 2 && semis[1] > semis[0] + 1) {
                add('negated', tokens[semis[0] + 1].start, tokens[semis[1] - 1].end, `!(${span(semis[0] + 1, semis[1] - 1)})`);
            }
        }
        if (t.text === 'break' || t.text === 'continue') add('jump', t.start, t.end, t.text === 'break' ? 'continue' : 'break');
        // Flags joined by |: each one left out.
        if (t.type === 'id' && /^[A-Z][A-Z0-9_]+$/.test(t.text)) {
            if (next && next.text === '|' && tokens[i + 2]) add('flag', t.start, tokens[i + 2].start, '');
            else if (prev && prev.text === '|') add('flag', tokens[i - 2].end, t.end, '');
            else if (prev && prev.text === '?' && next && next.text === ':' && tokens[i + 2] && tokens[i + 2].text === '0') {
                add('flag', t.start, t.end, '0'); // a flag set on a condition: (more ? MSG_MORE : 0)
            }
            if (t.text === 'INADDR_LOOPBACK') add('address', t.start, t.end, 'INADDR_ANY');
        }
    });

    for (const f of functions) {
        for (const [s, e] of statementsOf(tokens, f.body)) {
            if (tokens[s].skip) continue;
            if (f.bool && tokens[s].text === 'return' && e > s + 1) {
                const value = span(s + 1, e - 1);
                const inverted = { true: 'false', false: 'true' }[value] || `!(${value})`;
                add('boolean', tokens[s + 1].start, tokens[e - 1].end, inverted);
            }
            const kind = statementKind(tokens, [s, e]);
            if (!kind) continue;
            const op = kind === 'call' && OPTION_CALLS.has(calleeOf(tokens, [s, e])) ? 'option' : kind === 'call' ? 'call' : 'assignment';
            add(op, tokens[s].start, tokens[e].end, '{}');
        }
    }
    mutants.sort((a, b) => a.start - b.start || a.end - b.end);
    return describe(src, mutants);
}

// Whitespace runs as one blank, ends trimmed.
const squeeze = (s) => s.replace(/\s+/g, ' ').trim();

// Adds to each mutant its line, the original and mutated lines it touches,
// and a key that stays the same while those lines do.
function describe(src, mutants) {
    const seen = new Map();
    for (const m of mutants) {
        const from = src.lastIndexOf('\n', m.start - 1) + 1;
        const endNl = src.indexOf('\n', m.end);
        const to = endNl < 0 ? src.length : endNl;
        m.line = src.slice(0, m.start).split('\n').length;
        m.original = squeeze(src.slice(from, to));
        m.mutated = squeeze(src.slice(from, m.start) + m.text + src.slice(m.end, to));
        const base = [m.file, m.op, m.original, m.mutated].join(SEP);
        const n = (seen.get(base) || 0) + 1;
        seen.set(base, n);
        m.key = n === 1 ? base : [m.file, `${m.op}#${n}`, m.original, m.mutated].join(SEP);
    }
    return mutants;
}

// The equivalents file: key -> reason. Lines: file ## operator ## original
// ## mutated ## reason; # starts a comment.
function readEquivalents(file) {
    const entries = new Map();
    if (!fs.existsSync(file)) return entries;
    fs.readFileSync(file, 'utf8')
        .split('\n')
        .forEach((line, n) => {
            if (!line.trim() || line.startsWith('#')) return;
            const parts = line.split(SEP);
            if (parts.length !== 5 || !parts[4].trim())
                throw new Error(`${file}:${n + 1}: want file${SEP}operator${SEP}original${SEP}mutated${SEP}reason`);
            entries.set(parts.slice(0, 4).join(SEP), parts[4].trim());
        });
    return entries;
}

// ---- running commands ----

// Runs a command in a process group of its own, killed when it outlasts
// timeoutMs; resolves with { code, out, timedOut }.
const running = new Set();
function sh(cmd, args, { cwd, env, timeoutMs = 600000 } = {}) {
    return new Promise((resolve) => {
        const child = spawn(cmd, args, { cwd, env: env || process.env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
        running.add(child.pid);
        const out = [];
        let timedOut = false;
        const keep = (d) => {
            out.push(d);
            if (out.length > 4000) out.splice(0, 1000);
        };
        child.stdout.on('data', keep);
        child.stderr.on('data', keep);
        const timer = setTimeout(() => {
            timedOut = true;
            try {
                process.kill(-child.pid, 'SIGKILL');
            } catch {
                // already gone
            }
        }, timeoutMs);
        child.on('error', (e) => {
            clearTimeout(timer);
            resolve({ code: -1, out: String(e), timedOut });
        });
        child.on('close', (code) => {
            clearTimeout(timer);
            running.delete(child.pid);
            // What the group left behind: launchers a killed suite had started.
            try {
                process.kill(-child.pid, 'SIGKILL');
            } catch {
                // none
            }
            resolve({ code, out: Buffer.concat(out).toString('utf8'), timedOut });
        });
    });
}

// The lines of a suite's output that name what failed, for the report.
function failures(out) {
    const names = [];
    for (const line of out.split('\n')) {
        const m = /^\s*not ok \d+ - (.*)$/.exec(line) || /^\[ {2}FAILED {2}\] (\S+)/.exec(line);
        if (m && !names.includes(m[1]) && m[1] !== 'faults') names.push(m[1]);
    }
    return names.slice(0, 3).join('; ');
}

// ---- the worker: one source copy, its builds, one mutant at a time ----

// The suites in the order they run: cheapest first, so that a kill comes soon.
// The black-box suites are CTest's node entries labelled blackbox, and their
// wine twins labelled wine; these go first, in this order, then any others.
const SUITE_ORDER = ['cli', 'catalogues', 'open', 'http', 'fault'];

// The environment that a CTest entry of the configured tree sets, by name.
function testEnvironment(tree, name) {
    const r = spawnSync('ctest', ['--test-dir', tree, '--show-only=json-v1'], { maxBuffer: 64 << 20 });
    if (r.status !== 0) throw new Error(`ctest --show-only failed in ${tree}`);
    const entry = JSON.parse(r.stdout.toString()).tests.find((t) => t.name === name);
    const prop = entry && (entry.properties || []).find((p) => p.name === 'ENVIRONMENT');
    return Object.fromEntries((prop ? prop.value : []).map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
}

// The node suites of the configured tree with the label, cheapest first.
function nodeSuites(tree, label) {
    const r = spawnSync('ctest', ['--test-dir', tree, '--show-only=json-v1'], { maxBuffer: 64 << 20 });
    if (r.status !== 0) throw new Error(`ctest --show-only failed in ${tree}`);
    const names = JSON.parse(r.stdout.toString())
        .tests.filter((t) => path.basename((t.command || [''])[0]) === 'node')
        .filter((t) => (t.properties || []).some((p) => p.name === 'LABELS' && p.value.includes(label)))
        .map((t) => t.name);
    const rank = (name) => {
        const i = SUITE_ORDER.indexOf(name.replace(/-wine$/, ''));
        return i < 0 ? SUITE_ORDER.length : i;
    };
    return names.sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
}

class Worker {
    constructor(opts) {
        this.opts = opts;
        this.tree = path.join(opts.work, `w${opts.index}`);
        this.release = path.join(this.tree, 'build', 'release');
        this.asan = path.join(this.tree, 'build', 'asan');
        this.fastTree = this.release;
        this.windows = path.join(this.tree, 'build', 'windows');
        this.env = { ...process.env };
        delete this.env.CI; // CI makes a missing tool fatal at configure time
        this.wineUp = false;
    }

    run(cmd, args, timeoutMs) {
        return sh(cmd, args, { cwd: this.tree, env: this.env, timeoutMs });
    }

    // Copies the tracked and new files of the source tree, configures the
    // release preset and builds what the first tier needs.
    async setup() {
        fs.rmSync(this.tree, { recursive: true, force: true });
        const listed = spawnSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'], { cwd: ROOT });
        for (const file of listed.stdout.toString().split('\0').filter(Boolean)) {
            const from = path.join(ROOT, file);
            if (!fs.existsSync(from) || fs.statSync(from).isDirectory()) continue;
            fs.mkdirSync(path.dirname(path.join(this.tree, file)), { recursive: true });
            fs.copyFileSync(from, path.join(this.tree, file));
        }
        this.objects = new Map();
        const wine = this.opts.wine ? 'ON' : 'OFF';
        let r = await this.run(
            'cmake',
            ['--preset', 'release', `-DWINE_SUITES=${wine}`, '-DQEMU_SUITES=OFF', '-DCMAKE_CXX_COMPILER_LAUNCHER='],
            300000,
        );
        if (r.code !== 0) throw new Error(`configure failed in ${this.tree}:\n${r.out}`);
        r = await this.ninja(this.release, ['launcher']);
        if (r.code !== 0) throw new Error(`the unmutated build failed in ${this.tree}:\n${r.out}`);
        this.remember(this.release, '.o');
        this.nativeSuites = nodeSuites(this.release, 'blackbox');
        // The .exe the wine suites run, where the release tree's tests look for it.
        const wineEnv = this.opts.wine ? testEnvironment(this.release, 'wine-start') : {};
        const exe = wineEnv.WINDOWS_EXE;
        if (exe) this.windows = path.dirname(exe);
        this.winePrefix = wineEnv.WINEPREFIX;
        this.wineEnv = wineEnv;
        this.wineSuites = this.opts.wine ? nodeSuites(this.release, 'wine') : [];
        // The fast tier under the sanitizers where clang is there: a mutant
        // that reads or writes out of bounds then fails at once instead of
        // passing by luck.
        if (this.opts.sanitize) {
            r = await this.run('cmake', ['--preset', 'asan', '-DCMAKE_CXX_COMPILER_LAUNCHER='], 300000);
            if (r.code !== 0) throw new Error(`the asan preset does not configure in ${this.tree}:\n${r.out}`);
            this.fastTree = this.asan;
        }
        r = await this.ninja(this.fastTree, ['unit_tests', 'loop_tests']);
        if (r.code !== 0) throw new Error(`the unmutated build failed in ${this.tree}:\n${r.out}`);
        for (const name of ['unit_tests', 'loop_tests']) {
            r = await this.fast(name);
            if (r.code !== 0) throw new Error(`the unmutated ${name} failed in ${this.tree}:\n${r.out}`);
        }
        if (this.opts.wine && !this.opts.fastOnly) {
            // The wine suites' native helper: clients with a small window.
            r = await this.ninja(this.release, ['slow_reader']);
            if (r.code !== 0) throw new Error(`slow_reader did not build in ${this.tree}:\n${r.out}`);
            r = await this.windowsBuild();
            if (r.code !== 0) throw new Error(`the unmutated .exe did not build in ${this.tree}:\n${r.out}`);
            this.remember(this.windows, '.obj');
            await this.bootTemplate();
        }
    }

    // Runs one program of the fast tier.
    fast(name) {
        const env = {
            ...this.env,
            ASAN_OPTIONS: 'abort_on_error=1:halt_on_error=1:detect_leaks=1',
            UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1',
        };
        return sh(path.join(this.fastTree, 'tests', name), ['--gtest_brief=1'], { cwd: this.tree, env, timeoutMs: FAST_TIMEOUT_MS });
    }

    ninja(dir, targets) {
        return this.run('ninja', ['-C', dir, '-j', '2', ...targets], 600000);
    }

    // Compiles the mutated file alone. A result when the mutant is settled
    // by that: stillborn, or the same object code as the unmutated file
    // (code the build leaves out, such as another system's branch, or an
    // edit the compiler sees through); null when it must be run.
    async sameObject(dir, file, ext) {
        const object = path.join('CMakeFiles', 'launcher.dir', 'src', file + ext);
        const r = await this.ninja(dir, [object]);
        if (r.code !== 0) return { status: 'stillborn', tier: 'build', by: firstError(r.out) };
        const hash = digest(path.join(dir, object));
        const key = `${dir}/${file}`;
        if (!this.objects.has(key)) throw new Error(`no unmutated object of ${file} in ${dir}`);
        return hash === this.objects.get(key) ? { status: 'same code', tier: 'build', by: 'the same object code' } : null;
    }

    // Notes the object code of each source of the tree as built now.
    remember(dir, ext) {
        const folder = path.join(dir, 'CMakeFiles', 'launcher.dir', 'src');
        for (const f of fs.readdirSync(folder))
            if (f.endsWith(ext)) this.objects.set(`${dir}/${f.slice(0, -ext.length)}`, digest(path.join(folder, f)));
    }

    // The windows preset's tree, configured once; its .exe built.
    async windowsBuild() {
        if (!fs.existsSync(path.join(this.windows, 'build.ninja'))) {
            const r = await this.run('cmake', ['--preset', 'windows', '-B', this.windows, '-DCMAKE_CXX_COMPILER_LAUNCHER='], 300000);
            if (r.code !== 0) return r;
        }
        return this.ninja(this.windows, ['torviq-pellmoor']);
    }

    // One CTest entry of the release tree, with the fixtures it needs unless
    // the worker keeps them itself (the wine session).
    ctest(name, extra = []) {
        return this.run(
            'ctest',
            ['--test-dir', this.release, '-R', `^${name}$`, '--output-on-failure', ...extra],
            this.opts.suiteTimeoutMs,
        );
    }

    // The command line and options of wine-session.sh with the wine tests'
    // settings, for the prefix.
    wineSessionCall(prefix, args) {
        const env = { ...this.env, ...this.wineEnv, WINEPREFIX: prefix };
        return [[path.join(this.tree, 'tests', 'wine-session.sh'), ...args], { cwd: this.tree, env }];
    }

    // Runs wine-session.sh for the prefix (within sh's default 10 minutes).
    wineSession(prefix, ...args) {
        return sh('bash', ...this.wineSessionCall(prefix, args));
    }

    // A prefix booted once, whose copies give each mutant a session of its
    // own in seconds: what one mutant's programs leave in a session (a
    // socket still held on the page's port) must not fail the next one.
    async bootTemplate() {
        this.wineTemplate = `${this.winePrefix}-template`;
        let r = await this.wineSession(this.wineTemplate, 'start');
        if (r.code === 0) r = await this.wineSession(this.wineTemplate, 'park');
        if (r.code !== 0) throw new Error(`the wine prefix did not boot in ${this.tree}:\n${r.out}`);
    }

    async startWine() {
        if (this.wineUp) return;
        const r = await this.wineSession(this.winePrefix, 'copy', this.wineTemplate);
        if (r.code !== 0) throw new Error(`the wine session did not start in ${this.tree}:\n${r.out}`);
        this.wineUp = true;
    }

    async stopWine() {
        if (!this.wineUp) return;
        await this.wineSession(this.winePrefix, 'stop');
        this.wineUp = false;
    }

    // Ends what a mutant's suites left running in this worker's network
    // namespace, a stray launcher or opener watcher holding a port above all.
    sweep() {
        if (!this.opts.namespace) return;
        const own = fs.readlinkSync('/proc/self/ns/net');
        for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
            if (Number(pid) === process.pid) continue;
            try {
                if (fs.readlinkSync(`/proc/${pid}/ns/net`) === own) process.kill(Number(pid), 'SIGKILL');
            } catch {
                // ended meanwhile
            }
        }
    }

    // Whether the wine session's server still runs. Wine 8.0's wineserver
    // now and then aborts in its socket code ("sock_get_poll_events:
    // Assertion ... failed" in the session's log), taking every program of
    // the session with it: what the suites said then is not the mutant's.
    wineAlive() {
        return wineserverPid(this.winePrefix) !== null;
    }

    // The wine suites against the mutant's .exe in a session that lasted
    // throughout. A session whose server ended is started again and the
    // mutant judged again; when it ends a second time, the mutant is not
    // judged.
    async wineVerdict(deadline) {
        const lost = [];
        for (let attempt = 0; attempt < 2; attempt++) {
            await this.startWine();
            const verdict = (await this.suites(this.wineSuites, 'wine', ['-FA', '^(wine|windows_exe)$'], deadline)) || {
                status: 'survived',
                tier: 'wine',
            };
            if (this.wineAlive()) {
                await this.stopWine();
                return attempt > 0 ? { ...verdict, sessionLost: true } : verdict;
            }
            // What the suites said, and the server's last words, before the
            // session's log goes with it.
            lost.push(
                `${verdict.status}${verdict.by ? ` by ${verdict.by}` : ''}; ${wineLastWords(this.winePrefix) || 'no assertion in the log'}`,
            );
            await this.stopWine();
        }
        return { status: 'error', tier: 'wine', by: `the wine session ended under it twice: ${lost.join(' | ')}`, sessionLost: true };
    }

    // Runs the suites in order until one fails: the result for a mutant
    // that built.
    async suites(names, tier, extra, deadline) {
        const flaky = [];
        for (const name of names) {
            if (Date.now() > deadline) return { status: 'timeout', tier, by: `${name}: the mutant's time ran out` };
            const r = await this.ctest(name, extra);
            if (r.code === 0) continue;
            const timedOut = r.timedOut || /\*\*\*Timeout/.test(r.out);
            const by = `${name}: ${timedOut ? 'timed out' : failures(r.out) || 'failed'}`;
            // A kill counts when the suite fails again: a suite that fails now
            // and then on correct code (a loaded machine) must not hide a survivor.
            let again = 0;
            while (again < this.opts.confirm && (await this.ctest(name, extra)).code !== 0) again++;
            if (again === this.opts.confirm) return { status: timedOut ? 'timeout' : 'killed', tier, by, log: r.out.slice(-6000) };
            flaky.push(`${by} (then passed on a re-run)`);
        }
        return flaky.length > 0 ? { status: 'survived', tier, by: flaky.join('; ') } : null;
    }

    // Builds and runs one mutant: { status, tier, by }.
    async mutant(m) {
        const file = path.join(this.tree, 'src', m.file);
        const original = fs.readFileSync(file, 'utf8');
        fs.writeFileSync(file, original.slice(0, m.start) + m.text + original.slice(m.end));
        try {
            return await this.judge(m);
        } finally {
            fs.writeFileSync(file, original);
        }
    }

    async judge(m) {
        const deadline = Date.now() + this.opts.timeoutMs;
        if (m.file === 'platform_win32.cpp') {
            const same = await this.sameObject(this.windows, m.file, '.obj');
            if (same) return same;
            const built = await this.windowsBuild();
            if (built.code !== 0) return { status: 'stillborn', tier: 'build', by: firstError(built.out) };
            return this.wineVerdict(deadline);
        }
        const same = await this.sameObject(this.release, m.file, '.o');
        if (same) return same;
        const built = await this.ninja(this.fastTree, ['unit_tests', 'loop_tests']);
        if (built.code !== 0) return { status: 'stillborn', tier: 'build', by: firstError(built.out) };
        for (const name of ['unit_tests', 'loop_tests']) {
            const r = await this.fast(name);
            if (r.timedOut) return { status: 'timeout', tier: 'fast', by: name };
            if (r.code !== 0)
                return { status: 'killed', tier: 'fast', by: `${name}: ${failures(r.out) || sanitizerReport(r.out) || `exit ${r.code}`}` };
        }
        if (this.opts.fastOnly) return { status: 'survived', tier: 'fast' };
        const programs = await this.ninja(this.release, [
            'torviq-pellmoor',
            'torviq-pellmoor-big-capture',
            'torviq-pellmoor-dynamic',
            'slow_reader',
        ]);
        if (programs.code !== 0) return { status: 'stillborn', tier: 'build', by: firstError(programs.out) };
        return (await this.suites(this.nativeSuites, 'black-box', [], deadline)) || { status: 'survived', tier: 'black-box' };
    }
}

// The kind of error a sanitizer reported, if one did.
function sanitizerReport(out) {
    const m = /(AddressSanitizer|LeakSanitizer): (\S+)|runtime error: ([^\n]{0,80})/.exec(out);
    return m ? `${m[1] || 'UBSan'}: ${m[2] || m[3]}` : '';
}

// The SHA-1 of a file's bytes.
function digest(file) {
    return crypto.createHash('sha1').update(fs.readFileSync(file)).digest('hex');
}

// The compiler's first error line.
function firstError(out) {
    const line = out.split('\n').find((l) => /error:/.test(l)) || 'build failed';
    return line.replace(/^.*?src\//, 'src/').slice(0, 160);
}

// The worker's side of the channel: set up, then judge what comes.
async function workerMain(opts) {
    const notes = [];
    if (opts.namespace) {
        // Loopback, and an address of this machine that is not loopback, as
        // the suites expect of a real machine: on a dummy link where the
        // system has one, else on lo.
        spawnSync('ip', ['link', 'set', 'lo', 'up']);
        const dummy = spawnSync('ip', ['link', 'add', 'mut0', 'type', 'dummy']).status === 0;
        const dev = dummy ? 'mut0' : 'lo';
        spawnSync('ip', ['addr', 'add', '10.213.0.1/32', 'dev', dev]);
        if (dummy) spawnSync('ip', ['link', 'set', 'mut0', 'up']);
    }
    const worker = new Worker(opts);
    try {
        await worker.setup();
    } catch (e) {
        process.send({ type: 'fatal', error: String(e.message || e) });
        return;
    }
    // The coordinator gone (ended or interrupted): end what runs, the wine
    // session and the tree, and leave.
    process.on('disconnect', () => {
        for (const pid of running) {
            try {
                process.kill(-pid, 'SIGKILL');
            } catch {
                // already gone
            }
        }
        for (const prefix of [worker.wineUp && worker.winePrefix, worker.wineTemplate].filter(Boolean))
            spawnSync('bash', ...worker.wineSessionCall(prefix, ['stop']));
        if (!opts.keep) fs.rmSync(worker.tree, { recursive: true, force: true });
        process.exit(0);
    });
    process.send({ type: 'ready', notes, suites: [...worker.nativeSuites, ...worker.wineSuites] });
    process.on('message', async (msg) => {
        if (msg.type === 'mutant') {
            const started = Date.now();
            let result;
            try {
                result = await worker.mutant(msg.mutant);
            } catch (e) {
                result = { status: 'error', tier: 'tool', by: String(e.message || e).slice(0, 300) };
            }
            await worker.stopWine();
            worker.sweep();
            result.seconds = Math.round((Date.now() - started) / 100) / 10;
            process.send({ type: 'result', id: msg.id, result });
        } else if (msg.type === 'baseline') {
            // The suites on the unmutated source: a failure here is the
            // suites' or the machine's, not a mutant's.
            const deadline = Date.now() + opts.timeoutMs;
            const result = {};
            const built = await worker.ninja(worker.release, [
                'torviq-pellmoor',
                'torviq-pellmoor-big-capture',
                'torviq-pellmoor-dynamic',
                'slow_reader',
            ]);
            result.native =
                built.code !== 0
                    ? { status: 'stillborn', by: firstError(built.out) }
                    : await worker.suites(worker.nativeSuites, 'black-box', [], deadline);
            if (opts.wine && !opts.fastOnly) {
                const exe = await worker.windowsBuild();
                if (exe.code !== 0) result.wine = { status: 'stillborn', by: firstError(exe.out) };
                else {
                    const verdict = await worker.wineVerdict(deadline + opts.timeoutMs);
                    result.wine = verdict.status === 'survived' && !verdict.by ? null : verdict;
                }
            }
            worker.sweep();
            process.send({ type: 'baseline', result });
        } else if (msg.type === 'stop') {
            await worker.stopWine();
            if (worker.wineTemplate) await worker.wineSession(worker.wineTemplate, 'stop');
            if (!opts.keep) fs.rmSync(worker.tree, { recursive: true, force: true });
            process.send({ type: 'stopped' });
            process.disconnect();
        }
    });
}

// ---- the coordinator ----

function parseArgs(argv) {
    const opts = {
        files: null,
        jobs: Math.max(1, os.cpus().length - 1),
        fastOnly: false,
        wine: true,
        timeoutMs: 900000,
        suiteTimeoutMs: 600000,
        report: DEFAULT_REPORT,
        equivalents: DEFAULT_EQUIVALENTS,
        work: null,
        keep: false,
        list: false,
        limit: 0,
        match: null,
        baseline: true,
        sanitize: spawnSync('clang++', ['--version'], { stdio: 'ignore' }).status === 0,
        confirm: 1,
        wineJobs: 0,
        log: path.join(ROOT, 'build', 'mutants.log'),
    };
    for (let i = 0; i < argv.length; i++) {
        const a = argv[i];
        const value = () => {
            if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
            return argv[++i];
        };
        if (a === '--files') opts.files = value().split(',').filter(Boolean);
        else if (a === '--jobs') opts.jobs = Math.max(1, Number(value()) || 1);
        else if (a === '--fast-only') opts.fastOnly = true;
        else if (a === '--no-wine') opts.wine = false;
        else if (a === '--timeout') opts.timeoutMs = Number(value()) * 1000;
        else if (a === '--report') opts.report = path.resolve(value());
        else if (a === '--equivalents') opts.equivalents = path.resolve(value());
        else if (a === '--work') opts.work = path.resolve(value());
        else if (a === '--keep') opts.keep = true;
        else if (a === '--list') opts.list = true;
        else if (a === '--limit') opts.limit = Number(value());
        else if (a === '--match') opts.match = value();
        else if (a === '--no-baseline') opts.baseline = false;
        else if (a === '--no-sanitize') opts.sanitize = false;
        else if (a === '--confirm') opts.confirm = Math.max(0, Number(value()));
        else if (a === '--wine-jobs') opts.wineJobs = Math.max(1, Number(value()) || 1);
        else if (a === '--log') opts.log = path.resolve(value());
        else if (a === '--help') {
            process.stdout.write(
                fs
                    .readFileSync(__filename, 'utf8')
                    .split('\n')
                    .slice(1, 9)
                    .join('\n')
                    .replace(/^\/\/ ?/gm, '') + '\n',
            );
            process.exit(0);
        } else throw new Error(`unknown option ${a} (--help lists them)`);
    }
    return opts;
}

// How workers get a network namespace of their own: unshare's arguments, or
// null with the reason when the system does not allow it.
function namespaceCommand() {
    const attempts = process.getuid && process.getuid() === 0 ? [['-n'], ['-rn']] : [['-rn'], ['-n']];
    for (const args of attempts) {
        const r = spawnSync('unshare', [...args, 'ip', 'link', 'set', 'lo', 'up'], { stdio: 'ignore' });
        if (r.status === 0) return { args };
    }
    return { args: null, reason: 'unshare -n (or -rn) with ip link set lo up did not work here' };
}

function git(args) {
    const r = spawnSync('git', args, { cwd: ROOT });
    return r.status === 0 ? r.stdout.toString().trim() : '';
}

const duration = (ms) => {
    const s = Math.round(ms / 1000);
    return s >= 3600 ? `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min` : `${Math.floor(s / 60)} min ${s % 60} s`;
};

// Writes the Markdown report.
function writeReport(opts, run) {
    const { mutants, results, equivalents, started, ended, namespaceNote, baseline } = run;
    const files = [...new Set(mutants.map((m) => m.file))];
    const row = (cells) => `| ${cells.join(' | ')} |`;
    const code = (s) => '`' + s.replace(/`/g, "'").replace(/\|/g, '\\|') + '`';
    const out = [];
    out.push('# Mutation testing report', '');
    out.push('Written by `node tools/mutate.js`; README.md ("Mutation testing") says how to run it.', '');
    out.push(`- Date: ${new Date(started).toISOString().replace(/\.\d+Z$/, 'Z')}`);
    out.push(`- Commit: ${run.commit}${run.dirty ? ' with uncommitted changes to src/' : ''}`);
    const work = [...results.values()].reduce((sum, r) => sum + (r.seconds || 0), 0) * 1000;
    out.push(
        `- Duration: ${duration(ended - started)} with ${opts.jobs} workers on ${os.cpus().length} cores; the mutants' runs add up to ${duration(work)}`,
    );
    out.push(
        `- Tiers: unit and loop tests${opts.sanitize ? ' (built with the asan preset)' : ''}${opts.fastOnly ? ' only' : `, then the suites ${run.suites.filter((n) => !n.endsWith('-wine')).join(', ')}`}${opts.wine && !opts.fastOnly ? `; the Windows layer under wine: ${run.suites.filter((n) => n.endsWith('-wine')).join(', ')}` : ''}`,
    );
    out.push(`- Network: ${namespaceNote}`);
    if (baseline) out.push(`- Unmutated source: ${baseline}`);
    const lost = [...results.values()].filter((r) => r.sessionLost).length;
    if (opts.wine && !opts.fastOnly)
        out.push(`- Wine sessions whose server ended under the suites: ${lost}; each mutant then was judged again in a new session`);
    out.push('');
    out.push('A mutant is killed when a suite fails on it, and killed (timeout) when a suite or its whole run ran out of time on');
    out.push("it. It is stillborn when it does not build with the presets' flags (warnings are errors), and the same code when its");
    out.push('file compiles to the same object code as the unmutated one (a branch for another system, or an edit the compiler sees');
    out.push('through). Equivalent mutants are those in tools/mutants-equivalent.txt, each with its reason. The kill rate is');
    out.push('killed / (killed + survived).', '');
    out.push('## Kill rate per file', '');
    out.push(
        row([
            'File',
            'Mutants',
            'Stillborn',
            'Same code',
            'Equivalent',
            'Killed (fast)',
            'Killed (black-box)',
            'Killed (wine)',
            'Killed (timeout)',
            'Survived',
            'Not run',
            'Kill rate',
        ]),
    );
    out.push(row(Array(12).fill('---')));
    const count = (list, pred) => list.filter(pred).length;
    for (const file of files) {
        const ms = mutants.filter((m) => m.file === file);
        const rs = ms.map((m) => results.get(m.key) || { status: 'not run' });
        const killed = count(rs, (r) => r.status === 'killed' || r.status === 'timeout');
        const survived = count(rs, (r) => r.status === 'survived');
        const notRun = count(rs, (r) => r.status === 'not run' || r.status === 'error');
        out.push(
            row([
                file,
                ms.length,
                count(rs, (r) => r.status === 'stillborn'),
                count(rs, (r) => r.status === 'same code'),
                count(rs, (r) => r.status === 'equivalent'),
                count(rs, (r) => r.status === 'killed' && r.tier === 'fast'),
                count(rs, (r) => r.status === 'killed' && r.tier === 'black-box'),
                count(rs, (r) => r.status === 'killed' && r.tier === 'wine'),
                count(rs, (r) => r.status === 'timeout'),
                survived,
                notRun,
                killed + survived > 0 ? `${((100 * killed) / (killed + survived)).toFixed(1)} %` : '-',
            ]),
        );
    }
    out.push('');
    out.push('## Survivors', '');
    const survivors = mutants.filter((m) => (results.get(m.key) || {}).status === 'survived');
    if (survivors.length === 0) out.push('None: every mutant that built was killed or is recorded as equivalent.');
    else {
        out.push(row(['File', 'Line', 'Operator', 'Original line', 'Mutated line', 'Last tier']));
        out.push(row(Array(6).fill('---')));
        for (const m of survivors) out.push(row([m.file, m.line, m.op, code(m.original), code(m.mutated), results.get(m.key).tier]));
    }
    out.push('');
    const problems = mutants.filter((m) => ['error', 'not run'].includes((results.get(m.key) || { status: 'not run' }).status));
    if (problems.length > 0) {
        out.push('## Not judged', '');
        out.push(row(['File', 'Line', 'Operator', 'Mutated line', 'Why']));
        out.push(row(Array(5).fill('---')));
        for (const m of problems) {
            const r = results.get(m.key) || { by: 'the run ended first' };
            out.push(row([m.file, m.line, m.op, code(m.mutated), code(r.by || '')]));
        }
        out.push('');
    }
    const timeouts = mutants.filter((m) => (results.get(m.key) || {}).status === 'timeout');
    if (timeouts.length > 0) {
        out.push('## Killed (timeout)', '');
        out.push(row(['File', 'Line', 'Operator', 'Mutated line', 'Where']));
        out.push(row(Array(5).fill('---')));
        for (const m of timeouts) out.push(row([m.file, m.line, m.op, code(m.mutated), results.get(m.key).by]));
        out.push('');
    }
    out.push('## Mutants per operator', '');
    out.push(row(['Operator', 'Mutants', 'Stillborn', 'Same code', 'Killed', 'Equivalent', 'Survived']));
    out.push(row(Array(7).fill('---')));
    for (const op of [...new Set(mutants.map((m) => m.op))].sort()) {
        const rs = mutants.filter((m) => m.op === op).map((m) => results.get(m.key) || { status: 'not run' });
        out.push(
            row([
                op,
                rs.length,
                count(rs, (r) => r.status === 'stillborn'),
                count(rs, (r) => r.status === 'same code'),
                count(rs, (r) => r.status === 'killed' || r.status === 'timeout'),
                count(rs, (r) => r.status === 'equivalent'),
                count(rs, (r) => r.status === 'survived'),
            ]),
        );
    }
    out.push('');
    const keys = new Set(mutants.map((m) => m.key));
    const ranFiles = new Set(files);
    const stale = [...equivalents.keys()].filter((k) => ranFiles.has(k.split(SEP)[0]) && !keys.has(k));
    if (stale.length > 0) {
        out.push('## Equivalents that match no mutant now', '');
        out.push('These lines of the equivalents file name a mutant that this source no longer makes; they can go.', '');
        for (const k of stale) out.push(`- ${code(k)}`);
        out.push('');
    }
    fs.mkdirSync(path.dirname(opts.report), { recursive: true });
    fs.writeFileSync(opts.report, out.join('\n'));
}

async function main() {
    const opts = parseArgs(process.argv.slice(2));
    const srcDir = path.join(ROOT, 'src');
    const files =
        opts.files ||
        fs
            .readdirSync(srcDir)
            .filter((f) => f.endsWith('.cpp'))
            .sort();
    const equivalents = readEquivalents(opts.equivalents);
    let mutants = [];
    for (const file of files) {
        const full = path.join(srcDir, file);
        if (!fs.existsSync(full)) throw new Error(`no such source: src/${file}`);
        mutants.push(...mutantsOf(file, fs.readFileSync(full, 'utf8')));
    }
    if (!opts.wine || opts.fastOnly) {
        const left = mutants.filter((m) => m.file === 'platform_win32.cpp').length;
        if (left > 0) console.log(`${left} mutants of platform_win32.cpp are not run: they need the wine tier`);
    }
    if (opts.match) mutants = mutants.filter((m) => m.key.includes(opts.match));
    if (opts.list) {
        // Each mutant's line and key: a key with " ## " and a reason after it
        // is a line of the equivalents file.
        for (const m of mutants) console.log(`${m.line}\t${m.key}${equivalents.has(m.key) ? '\t(equivalent)' : ''}`);
        console.log(`${mutants.length} mutants`);
        return;
    }
    if (opts.limit > 0) mutants = mutants.slice(0, opts.limit);
    const started = Date.now();
    const results = new Map();
    for (const m of mutants) if (equivalents.has(m.key)) results.set(m.key, { status: 'equivalent' });
    const runnable = (m) => !results.has(m.key) && (m.file !== 'platform_win32.cpp' || (opts.wine && !opts.fastOnly));
    // The Windows layer's mutants take longest, and wine suites side by side
    // load the machine most: a few workers take them first, the others take
    // only the native ones.
    const isWine = (m) => m.file === 'platform_win32.cpp';
    const wineQueue = mutants.filter((m) => runnable(m) && isWine(m));
    const queue = mutants.filter((m) => runnable(m) && !isWine(m));
    const total = wineQueue.length + queue.length;
    const wineJobs =
        wineQueue.length === 0 && !(opts.baseline && opts.wine && !opts.fastOnly)
            ? 0
            : opts.wineJobs || Math.max(1, Math.floor(opts.jobs / 3));
    opts.work = opts.work || fs.mkdtempSync(path.join(os.tmpdir(), 'torviq-pellmoor-mutants-'));
    fs.mkdirSync(path.dirname(opts.log), { recursive: true });
    fs.writeFileSync(opts.log, '');
    const ns = namespaceCommand();
    const namespaceNote = ns.args
        ? `each worker in a network namespace of its own (unshare ${ns.args.join(' ')}), with loopback and 10.213.0.1`
        : `no network namespaces (${ns.reason}); workers share this machine's network`;
    if (!ns.args) console.log(`mutate: ${namespaceNote}`);
    console.log(
        `mutate: ${mutants.length} mutants of ${files.join(', ')}, ${total} to run, ${results.size} recorded as equivalent; ${opts.jobs} workers in ${opts.work}`,
    );

    let done = 0;
    const suitesSeen = [];
    let baselineNote = opts.baseline && !opts.fastOnly ? 'not checked' : null;
    let fatal = null;
    const workers = [];
    await new Promise((resolveAll) => {
        let alive = 0;
        let baselineAsked = false;
        // Workers that are ready while the unmutated source is still being
        // checked wait for it: the check runs alone, so that the load of the
        // mutants' suites cannot fail it.
        const parked = [];
        let baselineDone = !(opts.baseline && !opts.fastOnly);
        const next = (w) => {
            const from = w.wine && wineQueue.length > 0 ? wineQueue : queue;
            if (fatal || from.length === 0) {
                w.child.send({ type: 'stop' });
                return;
            }
            const m = from.shift();
            w.current = m;
            w.child.send({ type: 'mutant', id: m.key, mutant: m });
        };
        for (let index = 0; index < Math.min(opts.jobs, Math.max(total, 1)); index++) {
            const workerOpts = { ...opts, index, namespace: Boolean(ns.args), wine: opts.wine && index < wineJobs };
            const child = ns.args
                ? fork(__filename, ['--worker', JSON.stringify(workerOpts)], {
                      execPath: 'unshare',
                      execArgv: [...ns.args, '--', process.execPath],
                  })
                : fork(__filename, ['--worker', JSON.stringify(workerOpts)]);
            const w = { child, index, current: null, wine: workerOpts.wine };
            workers.push(w);
            alive++;
            child.on('message', (msg) => {
                if (msg.type === 'fatal') {
                    fatal = msg.error;
                    console.error(`mutate: worker ${index}: ${msg.error}`);
                } else if (msg.type === 'ready') {
                    for (const name of msg.suites) if (!suitesSeen.includes(name)) suitesSeen.push(name);
                    if (!baselineDone && !baselineAsked && (w.wine || !opts.wine)) {
                        baselineAsked = true;
                        w.checking = true;
                        child.send({ type: 'baseline' });
                    } else if (!baselineDone) parked.push(w);
                    else next(w);
                } else if (msg.type === 'baseline') {
                    for (const [k, r] of Object.entries(msg.result))
                        if (r && r.log) {
                            fs.appendFileSync(opts.log, `==== the unmutated source, ${k}: ${r.status}\n${r.log}\n`);
                            delete r.log;
                        }
                    const noted = Object.entries(msg.result).filter(([, r]) => r);
                    const bad = noted.filter(([, r]) => r.status !== 'survived');
                    baselineNote =
                        noted.length === 0
                            ? 'every suite passed'
                            : noted.map(([k, r]) => `${k}: ${r.status === 'survived' ? 'passed' : r.status}, ${r.by}`).join('; ');
                    console.log(`mutate: unmutated source: ${baselineNote}`);
                    if (bad.length > 0) fatal = `the suites fail on the unmutated source: ${baselineNote}`;
                    baselineDone = true;
                    w.checking = false;
                    next(w);
                    for (const p of parked.splice(0)) next(p);
                } else if (msg.type === 'result') {
                    const m = w.current;
                    results.set(m.key, msg.result);
                    done++;
                    const r = msg.result;
                    if (r.log) {
                        fs.appendFileSync(opts.log, `==== ${r.status} ${m.file}:${m.line} ${m.op}: ${m.mutated}\n${r.log}\n`);
                        delete r.log;
                    }
                    const label = r.status === 'timeout' ? 'killed (timeout)' : r.status === 'killed' ? `killed (${r.tier})` : r.status;
                    console.log(
                        `[${done}/${total}] ${label} ${m.file}:${m.line} ${m.op}: ${m.mutated}${r.by ? `  <- ${r.by}` : ''} (${r.seconds} s)`,
                    );
                    w.current = null;
                    next(w);
                }
            });
            child.on('exit', () => {
                if (w.current && !results.has(w.current.key)) results.set(w.current.key, { status: 'error', by: 'the worker ended' });
                if (w.checking && !baselineDone) {
                    fatal = fatal || 'the worker that checked the unmutated source ended';
                    baselineDone = true;
                    for (const p of parked.splice(0)) next(p);
                }
                if (--alive === 0) resolveAll();
            });
        }
        if (alive === 0) resolveAll();
        // Ctrl-C: the workers clean up and the report names what was not run.
        const interrupt = (signal) => {
            fatal = `interrupted by ${signal}`;
            for (const w of workers) if (w.child.connected) w.child.disconnect();
        };
        process.once('SIGINT', interrupt);
        process.once('SIGTERM', interrupt);
    });
    if (!opts.keep) fs.rmSync(opts.work, { recursive: true, force: true });
    if (fatal && done === 0) {
        console.error(`mutate: ${fatal}`);
        process.exit(1);
    }
    const run = {
        mutants,
        results,
        equivalents,
        started,
        ended: Date.now(),
        namespaceNote,
        suites: suitesSeen,
        baseline: baselineNote,
        commit: git(['rev-parse', '--short', 'HEAD']),
        dirty: git(['status', '--porcelain', '--', 'src']) !== '',
    };
    writeReport(opts, run);
    const survivors = mutants.filter((m) => (results.get(m.key) || {}).status === 'survived');
    console.log(
        `mutate: ${survivors.length} survivors; report in ${path.relative(process.cwd(), opts.report)} (${duration(run.ended - started)})`,
    );
    if (fatal) {
        console.error(`mutate: ${fatal}`);
        process.exit(1);
    }
}

if (process.argv[2] === '--worker') {
    workerMain(JSON.parse(process.argv[3])).catch((e) => {
        process.send({ type: 'fatal', error: String(e.stack || e) });
    });
} else {
    main().catch((e) => {
        console.error(`mutate: ${e.message || e}`);
        process.exit(1);
    });
}

module.exports = { tokenize, mutantsOf };
