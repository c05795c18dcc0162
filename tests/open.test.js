// The start-up banner, the launch URL and the browser opening, with a recording
// stand-in for the desktop's URL opener first on PATH.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const {
    launch,
    stopLauncher,
    serve,
    exchange,
    freePort,
    answerOnceUp,
    openedUrl,
    text,
    patient,
    cpuTicks,
    PAGE_ANSWER,
    WINDOWS,
} = require('./harness');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pellmoor-open-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The stand-in writes its arguments, one a line, then whether the page's port
// already took a connection when it ran.
const OPENER = `#!/bin/bash
out="$PELLMOOR_RECORD"
printf '%s\\n' "$@" > "$out.tmp"
port=$(printf '%s' "$1" | sed -n 's|^http://127\\.0\\.0\\.1:\\([0-9]*\\)/.*|\\1|p')
if [ -n "$port" ] && exec 3<>"/dev/tcp/127.0.0.1/$port"; then echo connected >> "$out.tmp"; exec 3>&-; fi
mv "$out.tmp" "$out"
`;
// Puts the stand-in script into the folder under the openers' names.
function installOpener(folder, script) {
    for (const name of ['xdg-open', 'open']) {
        fs.writeFileSync(path.join(folder, name), script, { mode: 0o755 });
    }
}
installOpener(dir, OPENER);

let runs = 0;
// An environment whose PATH finds the folder's stand-in first, recording into a new file.
function recordingEnv(folder = dir) {
    const record = path.join(dir, `record-${++runs}`);
    const env = { ...process.env, PATH: `${folder}${path.delimiter}${process.env.PATH}`, PELLMOOR_RECORD: record };
    return { env, record };
}

// Waits for the stand-in's record; null when none appears in time.
async function readRecord(record, waitMs) {
    for (const end = Date.now() + waitMs; Date.now() < end;) {
        if (fs.existsSync(record)) return fs.readFileSync(record, 'utf8');
        await new Promise((r) => setTimeout(r, 50));
    }
    return null;
}

const banner = (theme, geometry, fullscreen, url) =>
    `Pellmoor Player theme=${theme} geometry=${geometry} fullscreen=${fullscreen} ${url}\n(Ctrl-C to stop)\n`;

test('banner and launch URL for the settings that reach them', async () => {
    // Each row: arguments, theme, geometry, fullscreen, and the launch URL after the port.
    const cases = [
        [[], 'github-dark', '1600x1100', 0, '/?theme=github-dark&skin='],
        [['--fullscreen', '--theme=nord'], 'nord', '1600x1100', 1, '/?theme=nord&skin=&fullscreen'],
        [['--geometry', '--fullscreen'], 'github-dark', '--fullscreen', 0, '/?theme=github-dark&skin='],
        [
            ['--geometry=800x600', '--skin', 'asphalt_01 asphalt_02', '--theme', 'toy hot-pink'],
            'toy hot-pink',
            '800x600',
            0,
            '/?theme=toy hot-pink&skin=asphalt_01 asphalt_02',
        ],
        [['--quiet', '--verbose'], 'github-dark', '1600x1100', 0, '/?theme=github-dark&skin='],
    ];
    for (const [args, theme, geometry, fullscreen, rest] of cases) {
        const { env, record } = recordingEnv();
        const s = await serve([...args, '--port', '0'], { env });
        try {
            const url = `http://127.0.0.1:${s.port}${rest}`;
            assert.equal(s.banner, banner(theme, geometry, fullscreen, url), JSON.stringify(args));
            const got = await readRecord(record, patient(10000));
            assert.equal(got, `${openedUrl(url)}\nconnected\n`, 'the opener gets exactly the launch URL, once the port answers');
        } finally {
            await s.stop();
        }
    }
});

// Whether 127.0.0.1:port can be bound right now.
function bindable(port) {
    return new Promise((done) => {
        const probe = net.createServer();
        probe.once('error', () => done(false));
        probe.listen(port, '127.0.0.1', () => probe.close(() => done(true)));
    });
}

// Resolves once 127.0.0.1:port can be bound, within bounds: the suite that ran
// before may have ended a server under wine or qemu whose socket the emulator
// lets go of a moment later.
async function portFree(port, waitMs) {
    for (const end = Date.now() + waitMs; Date.now() < end;) {
        if (await bindable(port)) return;
        await new Promise((r) => setTimeout(r, 100));
    }
}

test('a plain run with no arguments serves on 9329 and opens the browser', async () => {
    await portFree(9329, patient(15000));
    const { env, record } = recordingEnv();
    const s = await serve([], { env });
    try {
        assert.equal(s.port, 9329);
        assert.equal(s.banner, banner('github-dark', '1600x1100', 0, 'http://127.0.0.1:9329/?theme=github-dark&skin='));
        assert.equal(await readRecord(record, patient(10000)), 'http://127.0.0.1:9329/?theme=github-dark&skin=\nconnected\n');
        assert.ok((await exchange(9329, 'GET / HTTP/1.1\r\n\r\n')).equals(PAGE_ANSWER));
        // A browser that opened is not reported. On Windows the opener has
        // returned before the server answers; natively, its watcher's later
        // report is the subject of the cases further down.
        assert.doesNotMatch(s.stderr(), /No browser could be opened/);
    } finally {
        await s.stop();
    }
});

test('a launch URL longer than 255 characters is cut in the banner and the command', async () => {
    const skins =
        'anti_slip_concrete asphalt_floor beige_wall_001 beige_wall_002 blue_plaster_wall ' +
        'brick_wall_04 brushed_concrete brushed_concrete_03 pebble_cemented_floor scuffed_cement ' +
        'green_metal_rust metal_grate_rusty rust_coarse_01 rusted_shutter';
    const { env, record } = recordingEnv();
    const s = await serve(['--skin', skins, '--fullscreen', '--port', '0'], { env });
    try {
        const url = `http://127.0.0.1:${s.port}/?theme=github-dark&skin=${skins}&fullscreen`.slice(0, 255);
        assert.equal(s.banner, banner('github-dark', '1600x1100', 1, url));
        assert.equal(await readRecord(record, patient(10000)), `${openedUrl(url)}\nconnected\n`);
    } finally {
        await s.stop();
    }
});

test('--quiet prints nothing and still opens; --no-open prints and opens nothing', async () => {
    // --quiet: the port is learnt from what the opener was given.
    const quiet = recordingEnv();
    const child = launch(['--verbose', '--quiet', '--port', '0'], { env: quiet.env });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    try {
        const got = await readRecord(quiet.record, patient(10000));
        assert.match(got, /^http:\/\/127\.0\.0\.1:\d+\/\?theme=github-dark&skin=\nconnected\n$/);
        const port = Number(/:(\d+)\//.exec(got)[1]);
        assert.ok((await exchange(port, 'GET / HTTP/1.1\r\n\r\n')).equals(PAGE_ANSWER));
        assert.equal(out, '');
    } finally {
        await stopLauncher(child);
    }

    for (const args of [['--no-open'], ['--quiet', '--no-open']]) {
        const { env, record } = recordingEnv();
        const port = await freePort();
        const s = launch([...args, '--port', String(port)], { env });
        let printed = '';
        s.stdout.on('data', (d) => (printed += d));
        try {
            const answer = await answerOnceUp(port);
            assert.ok(answer && answer.equals(PAGE_ANSWER), 'serves');
            assert.equal(await readRecord(record, patient(700)), null, `${args}: no opener started`);
            const expected = args.includes('--quiet')
                ? ''
                : banner('github-dark', '1600x1100', 0, `http://127.0.0.1:${port}/?theme=github-dark&skin=`);
            assert.equal(text(Buffer.from(printed)), expected);
        } finally {
            await stopLauncher(s);
        }
    }
});

// A stand-in for an opener that finds no browser, as xdg-open does with no
// display: it says so on both streams and fails.
const FAILING_OPENER = `#!/bin/bash
echo "xdg-open: no method available for opening '$1'" >&2
echo "chatter"
exit 3
`;
const failingDir = path.join(dir, 'failing');
fs.mkdirSync(failingDir);
installOpener(failingDir, FAILING_OPENER);

// A pids cgroup that holds at most that many processes, so that a fork beyond
// them fails as on a system out of processes; null where this user may make
// none (cgroup v1's pids hierarchy, or v2 with the pids controller).
function processLimitCgroup(max) {
    for (const root of ['/sys/fs/cgroup/pids', '/sys/fs/cgroup']) {
        const group = path.join(root, `pellmoor-open-${process.pid}`);
        try {
            fs.mkdirSync(group);
        } catch {
            continue;
        }
        try {
            fs.writeFileSync(path.join(group, 'pids.max'), String(max));
            return group;
        } catch {
            fs.rmdirSync(group);
        }
    }
    return null;
}

// Ways for the browser not to open: an opener that finds no browser, and no
// process to run one in.
const OPENER_FAILURES = [
    { what: 'the opener fails', env: () => recordingEnv(failingDir).env },
    // The launcher's own fork fails; then the fork of its child that would
    // start the watcher.
    ...[1, 2].map((processes) => ({
        what: `no more than ${processes} process${processes > 1 ? 'es' : ''} for the launcher`,
        env: () => recordingEnv().env,
        // qemu-user starts threads of its own, which the limit counts too.
        skip: /qemu/.test(process.env.LAUNCHER || '') && 'the emulator needs threads of its own',
        processes,
    })),
];

test(
    'an opener that fails is reported in one line of ours, and serving goes on',
    {
        skip:
            WINDOWS &&
            'start returns before the shell opens the address, and what the command processor prints reaches the console by design',
    },
    async (t) => {
        for (const failure of OPENER_FAILURES) {
            const group = failure.processes && !failure.skip ? processLimitCgroup(failure.processes) : null;
            if (failure.skip || (failure.processes && !group)) {
                t.diagnostic(`${failure.what}: left out (${failure.skip || 'no pids cgroup that this user may make'})`);
                continue;
            }
            try {
                for (const args of [[], ['--quiet']]) {
                    const port = await freePort();
                    // The shell moves itself into the group, then becomes the launcher.
                    const shell = group ? `echo $$ > ${group}/cgroup.procs && exec "$@"` : undefined;
                    const child = launch([...args, '--port', String(port)], { env: failure.env(), shell });
                    const ended = new Promise((done) => child.once('close', done));
                    let out = '';
                    let err = '';
                    child.stdout.on('data', (d) => (out += d));
                    child.stderr.on('data', (d) => (err += d));
                    try {
                        const url = `http://127.0.0.1:${port}/?theme=github-dark&skin=`;
                        const line = `No browser could be opened; the page is at ${url}\n`;
                        for (let i = 0; i < patient(100) && text(Buffer.from(err)) !== line; i++)
                            await new Promise((r) => setTimeout(r, 50));
                        assert.equal(text(Buffer.from(err)), line, `${failure.what}, ${args}: our line alone, not the opener's`);
                        const answer = await answerOnceUp(port);
                        assert.ok(answer && answer.equals(PAGE_ANSWER), `${failure.what}: serves`);
                        const expected = args.includes('--quiet') ? '' : banner('github-dark', '1600x1100', 0, url);
                        assert.equal(text(Buffer.from(out)), expected, `${failure.what}: only the banner on stdout`);
                    } finally {
                        child.kill('SIGKILL');
                        await ended;
                    }
                }
            } finally {
                if (group) fs.rmdirSync(group);
            }
        }
    },
);

test('the opener leaves no zombie behind', { skip: (WINDOWS || process.platform !== 'linux') && 'Linux /proc' }, async () => {
    const { env, record } = recordingEnv();
    const s = await serve(['--port', '0'], { env });
    try {
        assert.notEqual(await readRecord(record, patient(10000)), null);
        await new Promise((r) => setTimeout(r, patient(300)));
        const children = fs
            .readdirSync('/proc')
            .filter((p) => /^\d+$/.test(p))
            .filter((p) => {
                try {
                    const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
                    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === s.child.pid;
                } catch {
                    return false;
                }
            });
        assert.deepEqual(children, [], 'the launcher has no child left, running or dead');
    } finally {
        await s.stop();
    }
});

// A stand-in for a browser that the opener starts and that runs on: it says
// something on both streams, as browsers do, notes the signals that reach it,
// and runs until it is stopped (30 s at the most).
const DESKTOP_OPENER = `#!/bin/bash
rec="$PELLMOOR_RECORD"
trap 'echo SIGINT >> "$rec.signals"' INT
trap 'echo SIGHUP >> "$rec.signals"' HUP
echo "Opening in existing browser session."
echo "opener: a warning" >&2
echo $$ > "$rec.tmp" && mv "$rec.tmp" "$rec"
for i in $(seq 300); do sleep 0.1; done
`;
const desktopDir = path.join(dir, 'desktop');
fs.mkdirSync(desktopDir);
installOpener(desktopDir, DESKTOP_OPENER);

// The process group and session of a process, from /proc.
function groupAndSession(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const [, , pgrp, session] = stat
        .slice(stat.lastIndexOf(')') + 2)
        .split(' ')
        .map(Number);
    return { pgrp, session };
}

// Where a descriptor of another process points; empty when it closed since it
// was listed (the stand-in's shell opens and closes a pipe for its loop).
function linkOf(fd) {
    try {
        return fs.readlinkSync(fd);
    } catch (e) {
        if (e.code === 'ENOENT') return '';
        throw e;
    }
}

// Whether the process still runs (and is not a zombie).
function running(pid) {
    try {
        return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
        return false;
    }
}

// Stops the stand-in browser, its session's other processes first.
function stopBrowser(pid) {
    if (!(pid > 0)) return;
    for (const target of [-pid, pid]) {
        try {
            process.kill(target, 'SIGKILL');
        } catch {
            // already ended
        }
    }
}

test(
    'the browser outlives the launcher: no socket, no signal, no output of it reaches us',
    { skip: (WINDOWS || process.platform !== 'linux') && 'POSIX process groups, Linux /proc' },
    async () => {
        const port = await freePort();
        const { env, record } = recordingEnv(desktopDir);
        // A process group of its own, as a terminal gives the program it runs.
        const s = await serve(['--port', String(port)], { env, detached: true });
        let out = s.banner;
        let err = '';
        s.child.stdout.on('data', (d) => (out += d));
        s.child.stderr.on('data', (d) => (err += d));
        const exited = new Promise((done) => s.child.once('exit', (code, signal) => done(signal)));
        let opener = null;
        try {
            opener = Number(await readRecord(record, patient(10000)));
            assert.ok(opener > 0, 'the stand-in browser ran');
            const sockets = fs
                .readdirSync(`/proc/${opener}/fd`)
                .map((fd) => linkOf(`/proc/${opener}/fd/${fd}`))
                .filter((target) => target.startsWith('socket:'));
            assert.deepEqual(sockets, [], 'the browser holds none of our sockets');
            assert.deepEqual(groupAndSession(opener), { pgrp: opener, session: opener }, 'a session of its own');

            process.kill(-s.child.pid, 'SIGINT'); // Ctrl-C in the terminal
            assert.equal(await exited, 'SIGINT');
            await new Promise((r) => setTimeout(r, patient(300)));
            assert.ok(running(opener), 'the browser still runs');
            assert.equal(
                fs.existsSync(`${record}.signals`) && fs.readFileSync(`${record}.signals`, 'utf8'),
                false,
                'no signal reached the browser',
            );
            const url = `http://127.0.0.1:${port}/?theme=github-dark&skin=`;
            assert.equal(out, banner('github-dark', '1600x1100', 0, url), 'only the banner on our stdout');
            assert.equal(err, '', 'nothing on our stderr');

            // The port is free at once: a new launcher binds it and serves.
            const again = await serve(['--no-open', '--port', String(port)]);
            try {
                assert.ok((await exchange(port, 'GET / HTTP/1.1\r\n\r\n', { timeoutMs: patient(5000) })).equals(PAGE_ANSWER));
            } finally {
                await again.stop();
            }
        } finally {
            await s.stop();
            stopBrowser(opener);
        }
    },
);

// The descriptors of a process, by number, with what each refers to.
function descriptors(pid) {
    return fs.readdirSync(`/proc/${pid}/fd`).map((fd) => [Number(fd), fs.readlinkSync(`/proc/${pid}/fd/${fd}`)]);
}

// As a program that holds many files starts it: descriptors 3 to 1100 taken,
// so that the listener is numbered above them.
const INHERITED_TOP = 1100;
const INHERIT_MANY = `for fd in $(seq 3 ${INHERITED_TOP}); do eval "exec $fd</dev/null"; done; exec "$@"`;

test(
    'with descriptors inherited past 1024, the browser gets none of them and the port is free once the launcher ends',
    { skip: (WINDOWS || process.platform !== 'linux') && 'POSIX descriptors, Linux /proc' },
    async () => {
        const port = await freePort();
        const { env, record } = recordingEnv(desktopDir);
        const s = await serve(['--port', String(port)], { env, shell: INHERIT_MANY });
        let opener = null;
        try {
            opener = Number(await readRecord(record, patient(10000)));
            assert.ok(opener > 0, 'the stand-in browser ran');
            const sockets = descriptors(s.child.pid).filter(([, target]) => target.startsWith('socket:'));
            assert.ok(
                sockets.some(([fd]) => fd > INHERITED_TOP),
                `the listener above the inherited descriptors: ${JSON.stringify(sockets)}`,
            );
            const inherited = descriptors(opener).filter(([fd, target]) => fd > 2 && fd <= INHERITED_TOP && target === '/dev/null');
            assert.deepEqual(inherited, [], 'the browser holds none of the descriptors we inherited');
            // The opener's watcher still runs, holding our standard error, so the
            // launcher's exit is waited for rather than the end of its streams:
            // the watcher must hold no listener of ours.
            const exited = new Promise((done) => s.child.once('exit', done));
            s.child.kill('SIGKILL');
            await exited;
            assert.ok(await bindable(port), 'the port is free as soon as the launcher has ended');
        } finally {
            await s.stop();
            stopBrowser(opener);
        }
    },
);

// A stand-in browser that writes which signals it was started with ignored
// (the SigIgn mask of /proc), as a bitmask in hex.
const SIGNALS_OPENER = `#!/bin/bash
sed -n 's/^SigIgn:\\t//p' /proc/$$/status > "$PELLMOOR_RECORD.tmp" && mv "$PELLMOOR_RECORD.tmp" "$PELLMOOR_RECORD"
`;
const signalsDir = path.join(dir, 'signals');
fs.mkdirSync(signalsDir);
installOpener(signalsDir, SIGNALS_OPENER);

test(
    'the browser starts with default signal handling, not with the signals the launcher ignores, and its start is no failure',
    { skip: (WINDOWS || process.platform !== 'linux') && 'Linux /proc' },
    async () => {
        const { env, record } = recordingEnv(signalsDir);
        const s = await serve(['--port', '0'], { env });
        try {
            const mask = BigInt(`0x${(await readRecord(record, patient(10000))).trim()}`);
            for (const [name, number] of [
                ['SIGPIPE', 13n],
                ['SIGXFSZ', 25n],
            ]) {
                assert.equal((mask >> (number - 1n)) & 1n, 0n, `${name} ignored in the browser`);
            }
            // An opener that succeeded is no failure to report.
            await new Promise((r) => setTimeout(r, patient(500)));
            assert.equal(s.stderr(), '', 'nothing on our stderr');
        } finally {
            await s.stop();
        }
    },
);

// A stand-in that fails only after the launcher's watch of a few seconds has
// ended: by then it has started a browser, as far as the launcher can tell.
// It records the watcher, its parent.
const LATE_FAILING_OPENER = `#!/bin/bash
echo "$PPID" > "$PELLMOOR_RECORD.tmp"
mv "$PELLMOOR_RECORD.tmp" "$PELLMOOR_RECORD"
sleep 6.5
echo "late failure" >&2
exit 3
`;
const lateDir = path.join(dir, 'late');
fs.mkdirSync(lateDir);
installOpener(lateDir, LATE_FAILING_OPENER);

test(
    'an opener that fails only after the watch is not reported, however long the watcher was held up',
    { skip: WINDOWS && 'start returns before the shell opens the address' },
    async () => {
        const { env, record } = recordingEnv(lateDir);
        const s = await serve(['--port', '0'], { env });
        try {
            // A watcher stopped for 3 s, as a busy machine may keep it from
            // running, must still end its watch 5 s after it began, before
            // the opener's failure at 6.5 s.
            const watcher = Number(await readRecord(record, patient(10000)));
            assert.ok(watcher > 1, 'the stand-in named its watcher');
            process.kill(watcher, 'SIGSTOP');
            await new Promise((r) => setTimeout(r, 3000));
            process.kill(watcher, 'SIGCONT');
            await new Promise((r) => setTimeout(r, 5000));
            assert.equal(s.stderr(), '', 'nothing on our stderr');
            assert.ok((await exchange(s.port, 'GET / HTTP/1.1\r\n\r\n')).equals(PAGE_ANSWER), 'serves');
        } finally {
            await s.stop();
        }
    },
);

test(
    'while it watches the opener, the watcher holds none of our streams but standard error',
    { skip: (WINDOWS || process.platform !== 'linux') && 'Linux /proc' },
    async () => {
        const { env, record } = recordingEnv(desktopDir);
        // Standard input a pipe too, as a user's shell may hand it over.
        const s = await serve(['--port', '0'], { env, shell: 'exec 0< <(sleep 15); exec "$@"' });
        let opener = 0;
        try {
            opener = Number(await readRecord(record, patient(10000)));
            assert.ok(opener > 0, 'the stand-in browser ran');
            const stat = fs.readFileSync(`/proc/${opener}/stat`, 'utf8');
            const watcher = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            assert.ok(running(watcher), 'the watcher still watches');
            assert.equal(linkOf(`/proc/${watcher}/fd/0`), '/dev/null');
            assert.equal(linkOf(`/proc/${watcher}/fd/1`), '/dev/null');
            assert.equal(linkOf(`/proc/${watcher}/fd/2`), linkOf(`/proc/${s.child.pid}/fd/2`), 'our standard error');
            // It naps between its looks at the opener: a watcher that looked
            // without pause would spend a core for the whole watch.
            const before = cpuTicks(watcher);
            await new Promise((r) => setTimeout(r, 1000));
            const used = cpuTicks(watcher) - before;
            assert.ok(used < 20, `the watcher used ${used} ticks in 1 s`);
            // The launcher serves meanwhile: it waits for no watch.
            const answer = await exchange(s.port, 'GET / HTTP/1.1\r\n\r\n');
            assert.ok(answer.equals(PAGE_ANSWER), 'served');
            assert.ok(running(watcher), 'served while the watch goes on');
        } finally {
            await s.stop();
            stopBrowser(opener);
        }
    },
);

test(
    'no opener on PATH is reported in one line of ours, and serving goes on',
    { skip: WINDOWS && 'start is built into the command processor' },
    async () => {
        const empty = path.join(dir, 'empty');
        fs.mkdirSync(empty, { recursive: true });
        const s = await serve(['--port', '0'], { env: { ...process.env, PATH: empty } });
        try {
            const line = `No browser could be opened; the page is at http://127.0.0.1:${s.port}/?theme=github-dark&skin=\n`;
            for (let i = 0; i < patient(100) && text(Buffer.from(s.stderr())) !== line; i++) await new Promise((r) => setTimeout(r, 50));
            assert.equal(text(Buffer.from(s.stderr())), line);
            assert.ok((await exchange(s.port, 'GET / HTTP/1.1\r\n\r\n')).equals(PAGE_ANSWER), 'serves');
        } finally {
            await s.stop();
        }
    },
);
