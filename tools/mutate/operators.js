// The mutants of one C++ source: a tokenizer that knows just enough of the
// language, the operators that each make single-edit mutants, and the keys
// by which a run and the equivalents file name them.
'use strict';
const fs = require('node:fs');

const SEP = ' ## ';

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
    'set_not_inherited',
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
// ranges of their parameter lists and bodies.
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
                functions.push({ name, bool: head.includes('bool'), params: [open, i - 1], body: [i, t.partner] });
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

// The types of the loop's times (clock_ms and its callers), whose variables
// the variable operator swaps for each other: other types' swaps are many
// more, and mostly the compiler's or the first test's to catch.
const TIME_TYPES = new Set(['long long']);
// Calls that compare a prefix: a form passed to one as a string literal is
// what a real edit may write one character short ("--port" for "--port=").
const PREFIX_CALLS = new Set(['strncmp', 'rest_of', 'starts_with']);
// Calls whose result says whether written data reached the system, each with
// what it returns on success: a real edit forgets to look at that result.
const RESULT_CALLS = new Map([
    ['fclose', '0'],
    ['fflush', '0'],
    ['close', '0'],
    ['fsync', '0'],
    ['closesocket', '0'],
    ['CloseHandle', 'TRUE'],
    ['FlushFileBuffers', 'TRUE'],
]);

// The index of the innermost bracket of the given kind that is open at token
// i, or -1: brackets closed before i are stepped over, and a parenthesis is
// looked for only within the statement.
function enclosingOpen(tokens, i, kind) {
    for (let k = i - 1; k >= 0; k--) {
        const t = tokens[k];
        if (t.partner !== undefined && t.partner < k) k = t.partner;
        else if (t.text === kind && t.partner > i) return k;
        else if (kind === '(' && (t.text === '{' || t.text === ';')) return -1;
    }
    return -1;
}

// The name of the call whose argument list holds token i, or ''.
function enclosingCall(tokens, i) {
    const open = enclosingOpen(tokens, i, '(');
    return open > 0 && tokens[open - 1].type === 'id' ? tokens[open - 1].text : '';
}

// A string literal less its last character (an escape counts as one), or
// null when it holds fewer than two.
function shortened(literal) {
    const chars = literal.slice(1, -1).match(/\\(?:x[0-9a-fA-F]+|[0-7]{1,3}|.)|[^\\]/g) || [];
    return chars.length < 2 ? null : `"${chars.slice(0, -1).join('')}"`;
}

// The call at token i (its name) whose result the code goes on to use, as
// [first token, index of its ')'], or null when the call is a statement of
// its own or cast to void.
function usedCall(tokens, i) {
    let s = i;
    while (tokens[s - 1] && tokens[s - 1].text === '::') s -= tokens[s - 2] && tokens[s - 2].type === 'id' ? 2 : 1;
    const close = tokens[i + 1].partner;
    const before = tokens[s - 1];
    const after = tokens[close + 1];
    const alone = after && after.text === ';' && (!before || [';', '{', '}', ':', ')', 'else'].includes(before.text));
    const voided = before && before.text === '(' && tokens[s - 2] && tokens[s - 2].template;
    return alone || voided ? null : [s, close];
}

// The members of the structs in the sources, each with the others of its
// struct that have the same type: name -> sorted names.
function sameTypeMembers(sources) {
    const siblings = new Map();
    for (const src of sources) {
        const tokens = tokenize(src);
        pairBrackets(tokens);
        tokens.forEach((t, i) => {
            if (t.text !== 'struct' || !tokens[i + 2] || tokens[i + 1].type !== 'id' || tokens[i + 2].text !== '{') return;
            const byType = new Map();
            let s = i + 3;
            for (let k = s; k < tokens[i + 2].partner; k++) {
                if (tokens[k].text === '{' || tokens[k].text === '(') k = tokens[k].partner;
                if (tokens[k].text !== ';') continue;
                // type, name, then an initializer or nothing; arrays,
                // functions and lists of names are no one's neighbours.
                const decl = tokens.slice(s, k);
                const stop = decl.findIndex((x) => ['=', '[', '(', '{', ':'].includes(x.text));
                const end = stop < 0 ? decl.length : stop;
                const plain = (stop < 0 || decl[stop].text === '=') && !decl.some((x) => x.text === ',');
                if (plain && end >= 2 && decl[end - 1].type === 'id') {
                    const type = decl
                        .slice(0, end - 1)
                        .map((x) => x.text)
                        .join(' ');
                    byType.set(type, [...(byType.get(type) || []), decl[end - 1].text]);
                }
                s = k + 1;
            }
            for (const names of byType.values())
                for (const name of names) {
                    const others = new Set([...(siblings.get(name) || []), ...names.filter((n) => n !== name)]);
                    if (others.size > 0) siblings.set(name, [...others].sort());
                }
        });
    }
    return siblings;
}

// A declaration from token s: { type, at } with the index of the declared
// name, or null. The type is a run of names (std::size_t, long long,
// const char *); the name is followed by =, ;, ( or {.
function declarationAt(tokens, s, end) {
    let j = s;
    const words = [];
    while (j < end && (tokens[j].type === 'id' || ['::', '*', '&'].includes(tokens[j].text))) {
        if (tokens[j].type === 'id' && KEYWORDS.has(tokens[j].text)) return null;
        if (tokens[j].text !== 'const' && tokens[j].text !== 'static') words.push(tokens[j].text);
        j++;
    }
    const name = tokens[j - 1];
    const after = tokens[j];
    if (!name || name.type !== 'id' || words.length < 2 || !after) return null;
    if (!['=', ';', '(', '{', ',', ')'].includes(after.text)) return null;
    return { type: words.slice(0, -1).join(' '), name: name.text, at: j - 1 };
}

// The variables of a function, parameters and the locals of its statements:
// { name, type, at, from, until } with the index of the declaration's name
// and the first and last index of its scope.
function variablesOf(tokens, f, statements) {
    const vars = [];
    const [open, close] = f.params;
    for (let s = open + 1; s < close;) {
        let e = s;
        while (e < close && tokens[e].text !== ',') e = tokens[e].partner > e ? tokens[e].partner + 1 : e + 1;
        const d = declarationAt(tokens, s, e);
        if (d && tokens[d.at + 1].text !== '(') vars.push({ ...d, from: f.body[0], until: f.body[1] });
        s = e + 1;
    }
    for (const [s, e] of statements) {
        const d = declarationAt(tokens, s, e);
        if (!d || ['(', ')', '{'].includes(tokens[d.at + 1].text)) continue;
        // In scope after its own statement, to the end of its block.
        vars.push({ ...d, from: e, until: tokens[enclosingOpen(tokens, s, '{')].partner });
    }
    return vars;
}

const INTEGER = /^(0[xX][0-9a-fA-F]+|[0-9]+)([uUlL]*)$/;

// Every mutant of one file: { file, op, start, end, text } replaces the
// source from start to end with text. The headers' structs, with the file's
// own, give the members that the field operator swaps.
function mutantsOf(file, src, headers = []) {
    const tokens = tokenize(src);
    pairBrackets(tokens);
    markSkipped(tokens);
    const mutants = [];
    const add = (op, start, end, text) => mutants.push({ file, op, start, end, text });
    const span = (a, b) => src.slice(tokens[a].start, tokens[b].end);
    const functions = findFunctions(tokens);
    const inBody = (i) => functions.some((f) => i > f.body[0] && i < f.body[1]);
    const members = sameTypeMembers([...headers, src]);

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
        // A member read or set in place of another of its struct's of the same type.
        if (t.type === 'id' && prev && (prev.text === '.' || prev.text === '->') && members.has(t.text))
            for (const other of members.get(t.text)) add('field', t.start, t.end, other);
        // A prefix form one character short.
        if (t.type === 'str' && PREFIX_CALLS.has(enclosingCall(tokens, i)) && shortened(t.text))
            add('prefix', t.start, t.end, shortened(t.text));
        // The result of a close or flush taken for success, the call kept.
        if (t.type === 'id' && RESULT_CALLS.has(t.text) && next && next.text === '(' && !(prev && ['.', '->'].includes(prev.text))) {
            const call = usedCall(tokens, i);
            if (call)
                add(
                    'result',
                    tokens[call[0]].start,
                    tokens[call[1]].end,
                    `(static_cast<void>(${span(...call)}), ${RESULT_CALLS.get(t.text)})`,
                );
        }
    });

    for (const f of functions) {
        const statements = statementsOf(tokens, f.body);
        // A time used in place of another that is in scope there: now for
        // woke_at, a deadline for the start of a phase.
        const vars = variablesOf(tokens, f, statements).filter((v) => TIME_TYPES.has(v.type));
        for (let i = f.body[0] + 1; i < f.body[1]; i++) {
            const t = tokens[i];
            const prev = tokens[i - 1];
            if (t.type !== 'id' || t.skip || ['.', '->', '::'].includes(prev.text) || tokens[i + 1].text === '(') continue;
            const inScope = vars.filter((v) => v.from < i && i <= v.until);
            const own = inScope.filter((v) => v.name === t.text).pop();
            if (!own || vars.some((v) => v.at === i)) continue;
            const others = new Set(inScope.filter((v) => v.type === own.type && v.name !== own.name).map((v) => v.name));
            for (const name of [...others].sort()) add('variable', t.start, t.end, name);
        }
        for (const [s, e] of statements) {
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

// The equivalents file: key -> { build, reason }. Lines: file ## operator
// ## original ## mutated ## build ## reason, the build being the one (or
// those) whose suites the mutant was judged in; # starts a comment.
function readEquivalents(file) {
    const entries = new Map();
    if (!fs.existsSync(file)) return entries;
    fs.readFileSync(file, 'utf8')
        .split('\n')
        .forEach((line, n) => {
            if (!line.trim() || line.startsWith('#')) return;
            const parts = line.split(SEP);
            if (parts.length !== 6 || !parts[4].trim() || !parts[5].trim())
                throw new Error(`${file}:${n + 1}: want ${['file', 'operator', 'original', 'mutated', 'build', 'reason'].join(SEP)}`);
            entries.set(parts.slice(0, 4).join(SEP), { build: parts[4].trim(), reason: parts[5].trim() });
        });
    return entries;
}

module.exports = { SEP, tokenize, mutantsOf, readEquivalents };
