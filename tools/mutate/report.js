// The Markdown report of a mutation run.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { SEP } = require('./operators');

const duration = (ms) => {
    const s = Math.round(ms / 1000);
    return s >= 3600 ? `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min` : `${Math.floor(s / 60)} min ${s % 60} s`;
};

// Writes the Markdown report.
// How the mutants came out, counted for the report's tables: a mutant with no
// result was not run; a timeout is a kill.
function tally(ms, results) {
    const rs = ms.map((m) => results.get(m.key) || { status: 'not run' });
    const count = (pred) => rs.filter(pred).length;
    const killedIn = (tier) => count((r) => r.status === 'killed' && r.tier === tier);
    return {
        all: rs.length,
        stillborn: count((r) => r.status === 'stillborn'),
        same: count((r) => r.status === 'same code'),
        equivalent: count((r) => r.status === 'equivalent'),
        fast: killedIn('fast'),
        blackBox: killedIn('black-box'),
        wine: killedIn('wine'),
        timeout: count((r) => r.status === 'timeout'),
        killed: count((r) => r.status === 'killed' || r.status === 'timeout'),
        survived: count((r) => r.status === 'survived'),
        notRun: count((r) => r.status === 'not run' || r.status === 'error'),
    };
}

function writeReport(opts, run) {
    const { mutants, results, equivalents, started, ended, namespaceNote, baseline } = run;
    const files = [...new Set(mutants.map((m) => m.file))];
    const row = (cells) => `| ${cells.join(' | ')} |`;
    const code = (s) => '`' + s.replace(/`/g, "'").replace(/\|/g, '\\|') + '`';
    const out = [];
    out.push('# Mutation testing report', '');
    out.push('Written by `node tools/mutate.js`; doc/mutation.md says how to run it.', '');
    out.push(`- Date: ${new Date(started).toISOString().replace(/\.\d+Z$/, 'Z')}`);
    out.push(`- Commit: ${run.commit}${run.dirty ? ' with uncommitted changes to src/' : ''}`);
    const work = [...results.values()].reduce((sum, r) => sum + (r.seconds || 0), 0) * 1000;
    out.push(
        `- Duration: ${duration(ended - started)} with ${opts.jobs} workers on ${run.cpus} of this machine's ${os.cpus().length} cores; the mutants' runs add up to ${duration(work)}`,
    );
    out.push(
        `- Tiers: unit and loop tests${opts.sanitize ? ' (built with the asan preset, then the release preset)' : ''}${opts.fastOnly ? ' only' : `, then the suites ${run.suites.filter((n) => !n.endsWith('-wine')).join(', ')}`}${opts.wine && !opts.fastOnly ? `; the Windows layer under wine: ${run.suites.filter((n) => n.endsWith('-wine')).join(', ')}` : ''}`,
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
    for (const file of files) {
        const t = tally(
            mutants.filter((m) => m.file === file),
            results,
        );
        const rate = t.killed + t.survived > 0 ? `${((100 * t.killed) / (t.killed + t.survived)).toFixed(1)} %` : '-';
        out.push(row([file, t.all, t.stillborn, t.same, t.equivalent, t.fast, t.blackBox, t.wine, t.timeout, t.survived, t.notRun, rate]));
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
        const t = tally(
            mutants.filter((m) => m.op === op),
            results,
        );
        out.push(row([op, t.all, t.stillborn, t.same, t.killed, t.equivalent, t.survived]));
    }
    out.push('');
    if (opts.recheck) {
        // The equivalents judged again: those killed now are stale.
        const killed = mutants.filter((m) => ['killed', 'timeout'].includes((results.get(m.key) || {}).status));
        out.push('## Equivalents killed now', '');
        if (killed.length === 0) out.push('None: every equivalent judged again still survives.');
        for (const m of killed) out.push(`- ${code(m.key)}: ${code(results.get(m.key).by || '')}`);
        out.push('');
    }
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

module.exports = { writeReport, duration };
