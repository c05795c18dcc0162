// A worker of a mutation run: a copy of the source tree with its builds, in a
// network namespace of its own where the system allows, judging the mutants
// that the coordinator (tools/mutate.js) sends it one at a time. Started by
// the coordinator with its options as JSON; on a disconnect or a signal it
// ends everything it started, its wine sessions, and its tree.
'use strict';
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
// The wine session's server and its last words, as the suites find them.
const { wineserverPid, wineLastWords } = require('../../tests/harness');
const { sh, endRunning, killNamespace, netnsOf } = require('./processes');

const ROOT = path.resolve(__dirname, '..', '..');
// Each program of the fast tier takes well under a second unmutated.
const FAST_TIMEOUT_MS = 30000;
// The programs of the fast tier.
const FAST_PROGRAMS = ['unit_tests', 'loop_tests', 'loop_copy_tests'];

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
        // The builds whose unit and loop tests the fast tier runs, in order:
        // the asan preset's (clang) where it is there, then always the
        // release preset's (the default compiler, gcc on Debian), so that no
        // one compiler's code decides that a mutant survived the tier.
        this.fastTrees = [{ name: 'release', dir: this.release }];
        this.windows = path.join(this.tree, 'build', 'windows');
        this.env = { ...process.env };
        delete this.env.CI; // CI makes a missing tool fatal at configure time
        // The suites' temporary files and wine prefixes in the tree, so that
        // what an interrupted suite leaves goes with the tree.
        this.env.TMPDIR = path.join(this.tree, 'tmp');
        this.wineUp = false;
    }

    run(cmd, args, timeoutMs) {
        return sh(cmd, args, { cwd: this.tree, env: this.env, timeoutMs });
    }

    // Tells the coordinator what the set-up does now.
    say(text) {
        if (process.connected) process.send({ type: 'progress', text });
    }

    // Copies the tracked and new files of the source tree, configures the
    // release preset and builds what the first tier needs.
    async setup() {
        this.say('copying the source tree');
        fs.rmSync(this.tree, { recursive: true, force: true });
        fs.mkdirSync(this.env.TMPDIR, { recursive: true });
        const listed = spawnSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'], { cwd: ROOT });
        for (const file of listed.stdout.toString().split('\0').filter(Boolean)) {
            const from = path.join(ROOT, file);
            if (!fs.existsSync(from) || fs.statSync(from).isDirectory()) continue;
            fs.mkdirSync(path.dirname(path.join(this.tree, file)), { recursive: true });
            fs.copyFileSync(from, path.join(this.tree, file));
        }
        this.objects = new Map();
        const wine = this.opts.wine ? 'ON' : 'OFF';
        this.say('configuring the release preset');
        let r = await this.run(
            'cmake',
            ['--preset', 'release', `-DWINE_SUITES=${wine}`, '-DQEMU_SUITES=OFF', '-DCMAKE_CXX_COMPILER_LAUNCHER='],
            300000,
        );
        if (r.code !== 0) throw new Error(`configure failed in ${this.tree}:\n${r.out}`);
        this.say('building the launcher (release)');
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
            this.say('configuring the asan preset');
            r = await this.run('cmake', ['--preset', 'asan', '-DCMAKE_CXX_COMPILER_LAUNCHER='], 300000);
            if (r.code !== 0) throw new Error(`the asan preset does not configure in ${this.tree}:\n${r.out}`);
            this.fastTrees.unshift({ name: 'asan', dir: this.asan });
        }
        for (const tree of this.fastTrees) {
            this.say(`building the unit and loop tests (${tree.name})`);
            r = await this.ninja(tree.dir, FAST_PROGRAMS);
            if (r.code !== 0) throw new Error(`the unmutated build failed in ${this.tree}:\n${r.out}`);
            for (const name of FAST_PROGRAMS) {
                r = await this.fast(tree, name);
                if (r.code !== 0) throw new Error(`the unmutated ${name} (${tree.name}) failed in ${this.tree}:\n${r.out}`);
            }
        }
        if (this.opts.wine && !this.opts.fastOnly) {
            // The wine suites' native helper: clients with a small window.
            this.say('building the .exe');
            r = await this.ninja(this.release, ['slow_reader']);
            if (r.code !== 0) throw new Error(`slow_reader did not build in ${this.tree}:\n${r.out}`);
            r = await this.windowsBuild();
            if (r.code !== 0) throw new Error(`the unmutated .exe did not build in ${this.tree}:\n${r.out}`);
            this.remember(this.windows, '.obj');
            this.say('booting a wine prefix');
            await this.bootTemplate();
        }
    }

    // Runs one program of the fast tier in one of its builds.
    fast(tree, name) {
        const env = {
            ...this.env,
            ASAN_OPTIONS: 'abort_on_error=1:halt_on_error=1:detect_leaks=1',
            UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1',
        };
        return sh(path.join(tree.dir, 'tests', name), ['--gtest_brief=1'], { cwd: this.tree, env, timeoutMs: FAST_TIMEOUT_MS });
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
        if (this.opts.namespace) killNamespace(netnsOf('self'));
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
        const refused = [];
        for (const tree of this.fastTrees) {
            const built = await this.ninja(tree.dir, FAST_PROGRAMS);
            // The release build compiled the file already: a build that
            // refuses it now is another compiler's warning, which must not
            // decide alone either; the mutant goes on in the others.
            if (built.code !== 0 && tree.dir === this.release) return { status: 'stillborn', tier: 'build', by: firstError(built.out) };
            if (built.code !== 0) {
                refused.push(`${tree.name} refused to build it: ${firstError(built.out)}`);
                continue;
            }
            for (const name of FAST_PROGRAMS) {
                const r = await this.fast(tree, name);
                const program = `${name} (${tree.name})`;
                if (r.timedOut) return { status: 'timeout', tier: 'fast', by: program };
                if (r.code !== 0)
                    return {
                        status: 'killed',
                        tier: 'fast',
                        by: `${program}: ${failures(r.out) || sanitizerReport(r.out) || `exit ${r.code}`}`,
                    };
            }
        }
        const noted = refused.length > 0 ? { by: refused.join('; ') } : {};
        if (this.opts.fastOnly) return { status: 'survived', tier: 'fast', ...noted };
        const programs = await this.ninja(this.release, [
            'torviq-pellmoor',
            'torviq-pellmoor-big-capture',
            'torviq-pellmoor-dynamic',
            'slow_reader',
        ]);
        if (programs.code !== 0) return { status: 'stillborn', tier: 'build', by: firstError(programs.out) };
        return (await this.suites(this.nativeSuites, 'black-box', [], deadline)) || { status: 'survived', tier: 'black-box', ...noted };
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

// Ends everything the worker started, once: the commands that run (suites,
// builds, wine-session.sh, and the launchers in their groups), its wine
// sessions with wine-session.sh's stop, whatever else still runs in its
// network namespace (a wineserver above all); then removes its tree.
function endWorker(worker) {
    if (worker.ended) return;
    worker.ended = true;
    endRunning();
    if (worker.opts.wine)
        for (const prefix of [worker.winePrefix, worker.wineTemplate].filter(Boolean)) {
            const [args, options] = worker.wineSessionCall(prefix, ['stop']);
            spawnSync('bash', args, { ...options, stdio: 'ignore', timeout: 120000 });
        }
    worker.sweep();
    if (!worker.opts.keep) fs.rmSync(worker.tree, { recursive: true, force: true });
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
    // The coordinator gone (ended or interrupted) or a signal, from the set-up
    // on: end what runs, the wine sessions and the tree, and leave.
    const leave = () => {
        endWorker(worker);
        process.exit(0);
    };
    process.on('disconnect', leave);
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, leave);
    try {
        await worker.setup();
    } catch (e) {
        if (process.connected) process.send({ type: 'fatal', error: String(e.message || e) }, leave);
        else leave();
        return;
    }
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
            endWorker(worker);
            process.send({ type: 'stopped' }, () => process.disconnect());
        }
    });
}

if (require.main === module) {
    workerMain(JSON.parse(process.argv[2])).catch((e) => {
        if (process.connected) process.send({ type: 'fatal', error: String(e.stack || e) });
    });
}

module.exports = { workerMain };
