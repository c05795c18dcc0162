#!/usr/bin/env node
// Mutation testing of the product sources: makes single-edit mutants of
// src/*.cpp by operators, builds and runs each one against the suites, and
// writes a report of the mutants that no suite noticed.
//
//   node tools/mutate.js [--files launcher.cpp,platform_posix.cpp] [--jobs N]
//                        [--fast-only] [--no-wine] [--timeout S] [--list]
//                        [--report FILE] [--equivalents FILE] [--work DIR]
//                        [--match TEXT]  only the mutants whose --list key holds TEXT
//                        [--recheck-equivalents]  judge the equivalents' mutants again
//
// Each worker (tools/mutate/worker.js) has a copy of the source tree with the
// release preset's build in it (and the windows preset's, for the Windows
// layer), in a network namespace of its own where the system allows. A
// mutant of the POSIX layer or the launcher runs the unit and loop tests
// first (built alone, under a second), in the asan preset's build and then in
// the release preset's, then, if they pass, the command-line,
// browser-opening, HTTP and fault suites against its own launcher; a mutant
// of the Windows layer runs the same suites under wine against its own .exe.
// The first failing suite kills it; a mutant that does not build is
// stillborn. The operators are in tools/mutate/operators.js, the report's
// layout in tools/mutate/report.js.
//
// Runs on Node 18 and later, with the packages that tools/test.sh installs.
'use strict';
const { spawnSync, fork } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { tokenize, mutantsOf, readEquivalents } = require('./mutate/operators');
const { killGroup, killNamespace, netnsOf, usableCpus } = require('./mutate/processes');
const { writeReport, duration } = require('./mutate/report');
const { parseArgs } = require('./mutate/options');

const ROOT = path.resolve(__dirname, '..');
const WORKER = path.join(__dirname, 'mutate', 'worker.js');
// How long the workers have to end what they started after an interrupt
// (a wine session's stop takes a few seconds) before they are killed.
const END_GRACE_MS = 60000;
// How often the set-up says where the workers are.
const PROGRESS_MS = 10000;

// ---- the coordinator ----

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
    // The headers' structs, whose members the field operator swaps.
    const headers = fs
        .readdirSync(srcDir)
        .filter((f) => f.endsWith('.h'))
        .sort()
        .map((f) => fs.readFileSync(path.join(srcDir, f), 'utf8'));
    let mutants = [];
    for (const file of files) {
        const full = path.join(srcDir, file);
        if (!fs.existsSync(full)) throw new Error(`no such source: src/${file}`);
        mutants.push(...mutantsOf(file, fs.readFileSync(full, 'utf8'), headers));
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
    // Judged again, the equivalents are run like any mutant, and only they.
    if (opts.recheck) mutants = mutants.filter((m) => equivalents.has(m.key));
    if (opts.limit > 0) mutants = mutants.slice(0, opts.limit);
    const started = Date.now();
    // The tree the workers copy is the one judged: its commit is read now,
    // since commits made while the run goes on are not in it.
    const commit = git(['rev-parse', '--short', 'HEAD']);
    const dirty = git(['status', '--porcelain', '--', 'src']) !== '';
    const results = new Map();
    if (!opts.recheck) for (const m of mutants) if (equivalents.has(m.key)) results.set(m.key, { status: 'equivalent' });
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
        `mutate: ${mutants.length} mutants of ${files.join(', ')}, ${total} to run, ${results.size} recorded as equivalent; ${opts.jobs} workers in ${opts.work}; report to ${path.relative(process.cwd(), opts.report)}`,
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
            if (!w.child.connected) return;
            if (fatal || from.length === 0) {
                w.child.send({ type: 'stop' });
                return;
            }
            const m = from.shift();
            w.current = m;
            w.child.send({ type: 'mutant', id: m.key, mutant: m });
        };
        // Until every worker is ready, a line now and then on where each is:
        // the first builds take a minute or more.
        const setupStarted = Date.now();
        const progress = setInterval(() => {
            const waiting = workers.filter((w) => !w.ready && w.alive);
            if (waiting.length === 0) return clearInterval(progress);
            const stages = new Map();
            for (const w of waiting) stages.set(w.stage || 'starting', (stages.get(w.stage || 'starting') || 0) + 1);
            const where = [...stages].map(([stage, n]) => `${n} ${stage}`).join(', ');
            console.log(`mutate: setting up, ${duration(Date.now() - setupStarted)}: ${where}`);
        }, PROGRESS_MS);
        for (let index = 0; index < Math.min(opts.jobs, Math.max(total, 1)); index++) {
            const workerOpts = { ...opts, index, namespace: Boolean(ns.args), wine: opts.wine && index < wineJobs };
            // Each worker leads a process group of its own: a Ctrl-C at the
            // terminal reaches the coordinator alone, which then has every
            // worker end what it started before it goes.
            const child = ns.args
                ? fork(WORKER, [JSON.stringify(workerOpts)], {
                      execPath: 'unshare',
                      execArgv: [...ns.args, '--', process.execPath],
                      detached: true,
                  })
                : fork(WORKER, [JSON.stringify(workerOpts)], { detached: true });
            const w = { child, index, current: null, wine: workerOpts.wine, alive: true, netns: null };
            workers.push(w);
            alive++;
            child.on('message', (msg) => {
                // The worker's namespace, known once it runs: what is left
                // there when it ends is ended with it.
                if (!w.netns && ns.args) w.netns = netnsOf(child.pid);
                if (msg.type === 'progress') {
                    if (!w.stage) console.log(`mutate: worker ${index}: ${msg.text}`);
                    w.stage = msg.text;
                } else if (msg.type === 'fatal') {
                    fatal = msg.error;
                    console.error(`mutate: worker ${index}: ${msg.error}`);
                } else if (msg.type === 'ready') {
                    w.ready = true;
                    if (workers.every((x) => x.ready || !x.alive))
                        console.log(`mutate: workers ready after ${duration(Date.now() - setupStarted)}`);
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
                w.alive = false;
                killGroup(child.pid);
                killNamespace(w.netns);
                if (w.current && !results.has(w.current.key)) results.set(w.current.key, { status: 'error', by: 'the worker ended' });
                if (w.checking && !baselineDone) {
                    fatal = fatal || 'the worker that checked the unmutated source ended';
                    baselineDone = true;
                    for (const p of parked.splice(0)) next(p);
                }
                if (--alive === 0) {
                    clearInterval(progress);
                    resolveAll();
                }
            });
        }
        if (alive === 0) {
            clearInterval(progress);
            resolveAll();
        }
        // Ctrl-C or TERM: each worker ends its suites, builds, launchers and
        // wine sessions, and the report names what was not run. A worker
        // still there after the grace, or at a second signal, is killed
        // with its group and everything in its network namespace.
        const force = () => {
            for (const w of workers.filter((x) => x.alive)) {
                killGroup(w.child.pid);
                killNamespace(w.netns || netnsOf(w.child.pid));
            }
        };
        const interrupt = (signal) => {
            if (fatal && fatal.startsWith('interrupted')) return force();
            fatal = `interrupted by ${signal}`;
            console.error(`mutate: ${fatal}: ending the workers and what they started`);
            for (const w of workers) if (w.child.connected) w.child.disconnect();
            setTimeout(force, END_GRACE_MS).unref();
        };
        process.on('SIGINT', interrupt);
        process.on('SIGTERM', interrupt);
        process.on('SIGHUP', interrupt);
    });
    if (!opts.keep) fs.rmSync(opts.work, { recursive: true, force: true });
    if (fatal && done === 0) {
        console.error(`mutate: ${fatal}`);
        process.exit(1);
    }
    const run = {
        cpus: usableCpus(),
        mutants,
        results,
        equivalents,
        started,
        ended: Date.now(),
        namespaceNote,
        suites: suitesSeen,
        baseline: baselineNote,
        commit,
        dirty,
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

if (require.main === module) {
    main().catch((e) => {
        console.error(`mutate: ${e.message || e}`);
        process.exit(1);
    });
}

module.exports = { tokenize, mutantsOf, parseArgs };
