// The page server under hostile input, load and slow clients: it must keep
// answering, send only whole and correct answers, and lose no descriptors.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { serve, exchange, PAGE_ANSWER, CAPTURE_ANSWER, REQUEST_MAX, WINDOWS } = require('./harness');

const NEEDLE = 'screenshot.png';
const get = (target) => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// A small seeded generator (mulberry32), so that a failing run can be replayed.
function generator(seed) {
    let a = seed >>> 0;
    const next = () => {
        a = (a + 0x6d2b79f5) >>> 0;
        let t = a;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
    const bytes = (n) => Buffer.from(Array.from({ length: n }, () => int(0, 255)));
    const printable = (n) => Buffer.from(Array.from({ length: n }, () => int(0x20, 0x7e)));
    return { next, int, bytes, printable, pick: (list) => list[int(0, list.length - 1)] };
}

// Which answer a request must get when it arrives in the given pieces: the
// server looks for the name in its first receive, up to the first zero byte.
function expectedAnswer(pieces) {
    const all = Buffer.concat(pieces);
    let first = all.subarray(0, REQUEST_MAX);
    const zero = first.indexOf(0);
    if (zero >= 0) first = first.subarray(0, zero);
    if (!first.includes(NEEDLE)) return 'page'; // no prefix of it can name the capture
    return pieces.length === 1 ? 'capture' : 'either'; // a piece may arrive on its own
}

// Splits a request at random points into two to four pieces.
function inPieces(rng, request) {
    const cuts = new Set();
    const count = rng.int(1, 3);
    for (let i = 0; i < count && request.length > 1; i++) cuts.add(rng.int(1, request.length - 1));
    let from = 0;
    const pieces = [];
    for (const at of [...cuts].sort((x, y) => x - y)) {
        pieces.push(request.subarray(from, at));
        from = at;
    }
    pieces.push(request.subarray(from));
    return pieces;
}

// One hostile connection: what it sends, how, and how it behaves as a reader.
// mode: 'wait' reads the whole answer, 'reset' resets during the answer,
// 'stall' reads a little and then stops reading and goes away.
function hostileCase(rng, index) {
    const b = (s) => Buffer.from(s, 'latin1');
    if (index % 400 === 199) {
        // A megabyte of garbage: the lingering close must read it away.
        return { kind: '1 MB of garbage', pieces: [rng.printable(1 << 20)], mode: 'wait' };
    }
    const kinds = [
        () => ({ kind: 'random bytes', pieces: [rng.bytes(rng.int(1, 3000))] }),
        () => ({ kind: 'zero bytes', pieces: [Buffer.alloc(rng.int(1, REQUEST_MAX))] }),
        () => ({
            kind: 'zero byte before the name',
            pieces: [b(`GET /${'\0'.repeat(rng.int(1, 3))}${NEEDLE} HTTP/1.1\r\n\r\n`)],
        }),
        () => ({ kind: 'no line breaks', pieces: [rng.printable(rng.int(1, 2500))] }),
        () => ({
            kind: 'no line breaks, naming the capture',
            pieces: [Buffer.concat([rng.printable(rng.int(0, 500)), b(NEEDLE), rng.printable(40)])],
        }),
        () => ({ kind: '8 KB request line', pieces: [b(get(`/${'a'.repeat(8192)}`))] }),
        () => ({
            kind: '8 KB request line naming the capture first',
            pieces: [b(get(`/${NEEDLE}?${'a'.repeat(8192)}`))],
        }),
        () => ({
            kind: '8 KB request line naming the capture past the first receive',
            pieces: [b(get(`/${'a'.repeat(4096)}/${NEEDLE}${'a'.repeat(4096)}`))],
        }),
        () => {
            // The name straddles the end of the first receive, so it is never seen whole.
            const head = b('GET /');
            const pad = b('p'.repeat(REQUEST_MAX - head.length - 6));
            const request = Buffer.concat([head, pad, b(`screen${'shot.png'} HTTP/1.1\r\n\r\n`)]);
            return { kind: 'name split by the first receive', pieces: [request] };
        },
        () => ({
            kind: 'name split across pieces',
            pieces: [b('GET /screen'), b('shot.png HTTP/1.1\r\n\r\n')],
        }),
        () => ({
            kind: 'request in pieces',
            pieces: inPieces(rng, b(get(rng.pick(['/', `/${NEEDLE}`, '/favicon.ico'])))),
        }),
        () => ({ kind: 'nothing sent', pieces: [] }),
        () => ({ kind: 'plain request', pieces: [b(get(rng.pick(['/', `/${NEEDLE}`])))] }),
    ];
    const c = rng.pick(kinds)();
    const roll = rng.next();
    c.mode = c.pieces.length === 0 ? 'wait' : roll < 0.1 ? 'reset' : roll < 0.2 ? 'stall' : 'wait';
    c.pauses = c.pieces.map(() => rng.int(1, 8));
    return c;
}

// Plays one case against the server: { data, error }; it ends when the
// connection does, or fails the case after timeoutMs.
function play(port, c, timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
        const sock = net.connect(port, '127.0.0.1');
        const chunks = [];
        let error = null;
        let serverClosed = false;
        let done = false;
        const timer = setTimeout(() => {
            sock.destroy();
            reject(new Error(`${c.kind} (${c.mode}): no end within ${timeoutMs} ms`));
        }, timeoutMs);
        const send = async () => {
            for (let i = 0; i < c.pieces.length && !serverClosed && !done; i++) {
                if (i > 0) await sleep(c.pauses[i]);
                if (!serverClosed && !done) sock.write(c.pieces[i]);
            }
            if (c.pieces.length === 0) sock.end();
        };
        sock.on('connect', send);
        sock.on('data', (d) => {
            chunks.push(d);
            if (c.mode === 'reset') {
                done = true;
                sock.resetAndDestroy();
            } else if (c.mode === 'stall' && !done) {
                done = true;
                sock.pause();
                setTimeout(() => sock.destroy(), 30);
            }
        });
        sock.on('end', () => (serverClosed = true));
        sock.on('error', (e) => (error = e));
        sock.on('close', () => {
            clearTimeout(timer);
            resolve({ data: Buffer.concat(chunks), error });
        });
    });
}

const isPrefixOf = (part, whole) => part.length <= whole.length && whole.subarray(0, part.length).equals(part);

// The number of descriptors the server process holds, or null where that cannot
// be seen: without /proc, or under wine, whose own descriptors would be counted.
function openDescriptors(pid) {
    const dir = `/proc/${pid}/fd`;
    if (WINDOWS || !fs.existsSync(dir)) return null;
    return fs.readdirSync(dir).length;
}

// Waits, within bounds, until the descriptor count is back at the expected one.
async function settledDescriptors(pid, expected) {
    let count = openDescriptors(pid);
    for (let i = 0; i < 100 && count !== expected; i++) {
        await sleep(100);
        count = openDescriptors(pid);
    }
    return count;
}

const label = (c) => {
    const start = Buffer.concat(c.pieces).subarray(0, 40).toString('latin1');
    return `${c.kind} (${c.mode}, ${c.pieces.length} pieces) starting ${JSON.stringify(start)}`;
};

test('2,000 hostile connections in a row get only whole, correct answers', async () => {
    const server = await serve();
    try {
        // Counted before any connection: one still being closed would be counted too.
        const startCount = openDescriptors(server.child.pid);
        assert.ok((await exchange(server.port, get('/'))).equals(PAGE_ANSWER));
        const rng = generator(20240611);
        const seen = new Map();
        for (let i = 0; i < 2000; i++) {
            const c = hostileCase(rng, i);
            seen.set(c.kind, (seen.get(c.kind) || 0) + 1);
            const { data, error } = await play(server.port, c);
            const what = `connection ${i}: ${label(c)}`;
            if (c.pieces.length === 0) {
                assert.equal(data.length, 0, `${what}: an answer to nothing`);
                continue;
            }
            if (c.mode !== 'wait') {
                assert.ok(
                    isPrefixOf(data, PAGE_ANSWER) || isPrefixOf(data, CAPTURE_ANSWER),
                    `${what}: ${data.length} bytes that begin no answer`,
                );
                continue;
            }
            const expected = expectedAnswer(c.pieces);
            const isPage = data.equals(PAGE_ANSWER);
            const isCapture = data.equals(CAPTURE_ANSWER);
            assert.ok(
                isPage || isCapture,
                `${what}: got ${data.length} bytes, not a whole answer` +
                    ` (error ${error && error.code}), header ${JSON.stringify(data.subarray(0, 90).toString('latin1'))}`,
            );
            if (expected !== 'either') assert.ok(expected === 'page' ? isPage : isCapture, `${what}: wrong answer`);
        }
        for (const kind of ['1 MB of garbage', 'request in pieces', 'name split by the first receive'])
            assert.ok(seen.get(kind) > 0, `the generator never drew ${kind}`);
        assert.ok((await exchange(server.port, get('/'), { timeoutMs: 5000 })).equals(PAGE_ANSWER));
        assert.ok((await exchange(server.port, get(`/${NEEDLE}`), { timeoutMs: 5000 })).equals(CAPTURE_ANSWER));
        if (startCount !== null)
            assert.equal(
                await settledDescriptors(server.child.pid, startCount),
                startCount,
                'open descriptors are not back at their starting count',
            );
    } finally {
        await server.stop();
    }
});

// The end of a request that arrives after the server has answered its first
// piece must not reset the connection and cut the answer short, even when the
// client takes a moment before it reads.
test('a request whose end comes after the answer began still gets the whole capture', async () => {
    const server = await serve();
    try {
        for (let i = 0; i < 3; i++) {
            const sock = net.connect(server.port, '127.0.0.1');
            const chunks = [];
            const ended = new Promise((done) => sock.on('close', done));
            sock.on('data', (d) => chunks.push(d));
            sock.on('error', () => {});
            await new Promise((done) => sock.on('connect', done));
            sock.pause();
            sock.write(`GET /${NEEDLE} HTTP/1.1\r\n`);
            await sleep(30);
            sock.write('Host: 127.0.0.1\r\n\r\n');
            await sleep(50);
            sock.resume();
            const timer = setTimeout(() => sock.destroy(), 20000);
            await ended;
            clearTimeout(timer);
            const answer = Buffer.concat(chunks);
            assert.ok(answer.equals(CAPTURE_ANSWER), `try ${i}: ${answer.length} of ${CAPTURE_ANSWER.length} bytes arrived`);
        }
    } finally {
        await server.stop();
    }
});

// Opens a connection that stays silent; resolves with how it ended.
function idleConnection(port, timeoutMs) {
    return new Promise((resolve) => {
        const sock = net.connect(port, '127.0.0.1');
        let bytes = 0;
        let serverClosed = false;
        const timer = setTimeout(() => sock.destroy(), timeoutMs);
        sock.on('data', (d) => (bytes += d.length));
        sock.on('end', () => (serverClosed = true));
        sock.on('error', (e) => (serverClosed = serverClosed || e.code === 'ECONNRESET'));
        sock.on('close', () => {
            clearTimeout(timer);
            resolve({ bytes, serverClosed, closedAt: Date.now() });
        });
    });
}

// 200 connections: 100 stay idle while 100 send requests, in waves of eight.
// Each wave waits for its answers, so the idle ones pile up while requests
// keep coming: every request must still be answered, and every idle one
// closed unanswered, by its time-out or to make room for a newer one.
test('200 connections, half idle: every request answered, the idle ones closed unanswered', async () => {
    const server = await serve();
    try {
        const idle = [];
        for (let wave = 0; wave < 25; wave++) {
            for (let i = 0; i < 4; i++) idle.push(idleConnection(server.port, 60000));
            const targets = ['/', `/${NEEDLE}`, '/favicon.ico', `/?${NEEDLE}`];
            const answers = await Promise.all(targets.map((target) => exchange(server.port, get(target), { timeoutMs: 30000 })));
            answers.forEach((answer, i) => {
                const expected = targets[i].includes(NEEDLE) ? CAPTURE_ANSWER : PAGE_ANSWER;
                assert.ok(answer.equals(expected), `wave ${wave}, ${targets[i]}: ${answer.length} bytes, not its whole answer`);
            });
        }
        const allAnswered = Date.now();
        const ends = await Promise.all(idle);
        ends.forEach((end, i) => {
            assert.equal(end.bytes, 0, `idle connection ${i} got an answer`);
            assert.ok(end.serverClosed, `idle connection ${i} was never closed by the server`);
        });
        // Idle connections are held until their time-out, not dropped on sight.
        assert.ok(
            ends.some((end) => end.closedAt > allAnswered),
            'every idle connection was closed before the requests were answered',
        );
        assert.ok((await exchange(server.port, get('/'), { timeoutMs: 5000 })).equals(PAGE_ANSWER));
    } finally {
        await server.stop();
    }
});

test('200 clients that connect together and ask at once all get their whole answer', async () => {
    const server = await serve();
    try {
        // Pages, which fit the socket buffers: how fast the clients read plays no part.
        const targets = Array.from({ length: 200 }, (_, i) => (i % 2 ? '/favicon.ico' : '/'));
        // Handshakes beyond the backlog wait for the system's retries, which back
        // off from one second to half a minute on a busy machine.
        const results = await Promise.allSettled(targets.map((target) => exchange(server.port, get(target), { timeoutMs: 90000 })));
        const lost = results
            .map((r, i) => {
                if (r.status === 'rejected') return `${i}: ${r.reason.code || r.reason.message}`;
                return r.value.equals(PAGE_ANSWER) ? null : `${i}: ${r.value.length} bytes`;
            })
            .filter(Boolean);
        assert.deepEqual(lost, [], `${lost.length} of 200 clients lost their answer`);
    } finally {
        await server.stop();
    }
});

test('a client that keeps sending after its answer is closed all the same', async () => {
    const server = await serve();
    // Half-open: the client goes on writing after the server has ended its side.
    const sock = net.connect({ port: server.port, host: '127.0.0.1', allowHalfOpen: true });
    let trickle = null;
    try {
        const chunks = [];
        let timer = null;
        const closed = new Promise((done) => {
            sock.on('close', () => done(true));
            timer = setTimeout(() => done(false), 15000);
        });
        sock.on('data', (d) => chunks.push(d));
        sock.on('error', () => {});
        await new Promise((done) => sock.on('connect', done));
        sock.write(get('/'));
        // A byte every 100 ms for up to 20 s: reading it away must not keep the connection for ever.
        let sent = 0;
        trickle = setInterval(() => sent++ < 200 && !sock.destroyed && sock.write('x'), 100);
        const byServer = await closed;
        clearTimeout(timer);
        assert.ok(byServer, 'the server never closed the connection');
        assert.ok(Buffer.concat(chunks).equals(PAGE_ANSWER));
    } finally {
        clearInterval(trickle);
        sock.destroy();
        await server.stop();
    }
});

// A launcher whose capture is larger than the socket buffers can hold, so that
// an answer to a client that does not read keeps the server busy. A command,
// split on blanks like LAUNCHER.
const BIG_LAUNCHER = process.env.BIG_LAUNCHER;
const BIG_CAPTURE = process.env.BIG_CAPTURE;

test(
    'a request sent while another answer is stuck is answered, however long it waited',
    { skip: !(BIG_LAUNCHER && BIG_CAPTURE) && 'set BIG_LAUNCHER and BIG_CAPTURE' },
    async () => {
        const program = BIG_LAUNCHER.split(' ').filter(Boolean).at(-1);
        assert.ok(fs.existsSync(program), `no ${program}: build it (cmake --build <tree> --target torviq-pellmoor-big-capture)`);
        assert.ok(fs.statSync(BIG_CAPTURE).size > 4 << 20, 'the capture outgrows the socket buffers');
        const server = await serve(undefined, { command: BIG_LAUNCHER.split(' ').filter(Boolean) });
        const stuck = net.connect(server.port, '127.0.0.1');
        const late = net.connect(server.port, '127.0.0.1');
        try {
            const chunks = [];
            const ended = new Promise((done) => late.on('close', done));
            stuck.on('error', () => {});
            late.on('data', (d) => chunks.push(d));
            late.on('error', (e) => chunks.push(Buffer.from(`[${e.code}]`)));
            await Promise.all([stuck, late].map((sock) => new Promise((done) => sock.on('connect', done))));
            await sleep(200); // both are accepted and waiting
            stuck.pause(); // never read: the server's send to it makes no progress
            stuck.write(get(`/${NEEDLE}`));
            const timer = setTimeout(() => late.destroy(), 40000);
            // Silent past half the idle time, then asks while the stuck answer still holds the server.
            setTimeout(() => late.write(get('/')), 5300);
            await ended;
            clearTimeout(timer);
            const answer = Buffer.concat(chunks);
            assert.ok(
                answer.equals(PAGE_ANSWER),
                `the late request got ${answer.length} bytes: ` + JSON.stringify(answer.subarray(0, 40).toString('latin1')),
            );
        } finally {
            stuck.destroy();
            late.destroy();
            await server.stop();
        }
    },
);

test('a client that never reads the capture does not keep a later client waiting for ever', async () => {
    const server = await serve();
    const slow = net.connect(server.port, '127.0.0.1');
    try {
        slow.on('error', () => {});
        await new Promise((done) => slow.on('connect', done));
        slow.pause(); // never read: the answer backs up into the server's send
        slow.write(get(`/${NEEDLE}`));
        await sleep(300);
        const answer = await exchange(server.port, get('/'), { timeoutMs: 45000 });
        assert.ok(answer.equals(PAGE_ANSWER), `the later client got ${answer.length} bytes`);
        const capture = await exchange(server.port, get(`/${NEEDLE}`), { timeoutMs: 45000 });
        assert.ok(capture.equals(CAPTURE_ANSWER), `the capture afterwards came as ${capture.length} bytes`);
    } finally {
        slow.destroy();
        await server.stop();
    }
});

// A client with a small receive window (tests/slow_reader.cpp) that reads rate
// bytes a second, or nothing; resolves once its request is out, with `ended`,
// a promise of { ms, bytes, how } (how: reset, eof or held).
const SLOW_READER = process.env.SLOW_READER;
function slowReader(port, target, rate, seconds) {
    return new Promise((resolve, reject) => {
        const child = spawn(SLOW_READER, [port, target, rate, seconds].map(String));
        let out = '';
        const ended = new Promise((done) =>
            child.on('close', () => {
                const m = /ended (\d+) (\d+) (\w+)/.exec(out);
                done(m ? { ms: Number(m[1]), bytes: Number(m[2]), how: m[3] } : { how: `no report: ${out}` });
            }),
        );
        child.stdout.on('data', (d) => {
            out += d;
            if (out.includes('sent\n')) resolve({ ended });
        });
        child.on('error', reject);
    });
}

test('clients that never read hold up no other client, and are reset at their bound', async () => {
    const server = await serve();
    try {
        const stuck = [];
        for (const target of [`/${NEEDLE}`, '/', `/${NEEDLE}`, '/', `/${NEEDLE}`, '/'])
            stuck.push({ target, client: await slowReader(server.port, target, 0, 16) });
        await sleep(300);
        // A server that waits on one of them keeps this client for ten seconds.
        for (const [target, expected] of [
            ['/', PAGE_ANSWER],
            [`/${NEEDLE}`, CAPTURE_ANSWER],
        ]) {
            const answer = await exchange(server.port, get(target), { timeoutMs: 4000 });
            assert.ok(answer.equals(expected), `${target}: ${answer.length} bytes`);
        }
        for (const { target, client } of stuck) {
            const end = await client.ended;
            // The page may fit the system's buffers; the capture does not.
            if (target !== '/') assert.ok(end.how === 'reset' && end.ms < 13000, `${target}: ${JSON.stringify(end)}`);
        }
    } finally {
        await server.stop();
    }
});

test('a client reading 1 KB a second is served no longer than its bound, and others meanwhile', async () => {
    const server = await serve();
    try {
        const slow = await slowReader(server.port, `/${NEEDLE}`, 1024, 20);
        for (let i = 0; i < 3; i++) {
            await sleep(1000);
            const answer = await exchange(server.port, get('/'), { timeoutMs: 4000 });
            assert.ok(answer.equals(PAGE_ANSWER), `try ${i}: ${answer.length} bytes`);
        }
        const end = await slow.ended;
        // Ten seconds to take the answer, counted once: reading restarts nothing.
        assert.equal(end.how, 'reset', JSON.stringify(end));
        assert.ok(end.ms >= 9000 && end.ms < 13000, JSON.stringify(end));
    } finally {
        await server.stop();
    }
});

// The CPU time that the process has used, in clock ticks.
function cpuTicks(pid) {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'latin1').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime and stime
}

test(
    'out of descriptors, the server rests instead of spinning, and serves again',
    { skip: WINDOWS && 'a POSIX descriptor limit' },
    async () => {
        const server = await serve(undefined, { shell: 'ulimit -n 32; exec "$@"' });
        const idle = [];
        try {
            for (let i = 0; i < 40; i++) {
                const sock = net.connect(server.port, '127.0.0.1');
                sock.on('error', () => {});
                await new Promise((done) => sock.on('connect', done));
                idle.push(sock);
            }
            await sleep(300);
            const before = cpuTicks(server.child.pid);
            await sleep(2000);
            const used = cpuTicks(server.child.pid) - before;
            // A server that retries a failing accept at once uses all of the two seconds.
            assert.ok(used < 40, `${used} ticks of CPU in 2 s with 40 idle connections`);
            const answer = await exchange(server.port, get('/'), { timeoutMs: 5000 });
            assert.ok(answer.equals(PAGE_ANSWER), `while they wait: ${answer.length} bytes`);
            for (const sock of idle.splice(0)) sock.destroy();
            await sleep(300);
            const after = await exchange(server.port, get(`/${NEEDLE}`), { timeoutMs: 5000 });
            assert.ok(after.equals(CAPTURE_ANSWER), `after they went: ${after.length} bytes`);
        } finally {
            for (const sock of idle) sock.destroy();
            await server.stop();
        }
    },
);

// libfaketime moves the clock that the server sees, as a time sync or a restored
// virtual machine would; the steady clock is left alone.
const FAKETIME = ['/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1'].find((f) => fs.existsSync(f));

// CI runs every case; elsewhere a machine without it leaves this one out. In
// the sanitizer build libfaketime's start-up races the sanitizer's own
// interposition of the clock calls; the release build shows the case.
const NO_FAKETIME =
    (process.env.SANITIZED && 'libfaketime and the sanitizer runtime both interpose the clock calls') ||
    (!FAKETIME && process.env.CI !== 'true' && 'needs libfaketime (faketime)');

test('a step of the system clock changes no time-out', { skip: NO_FAKETIME }, async () => {
    assert.ok(FAKETIME, 'CI runs this case: install faketime');
    for (const step of ['-60s', '+3600s']) {
        const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pellmoor-clock-'));
        const stamp = path.join(dir, 'offset');
        fs.writeFileSync(stamp, '+0\n');
        const env = {
            ...process.env,
            LD_PRELOAD: FAKETIME,
            FAKETIME_TIMESTAMP_FILE: stamp,
            FAKETIME_NO_CACHE: '1',
            FAKETIME_DONT_FAKE_MONOTONIC: '1',
        };
        const server = await serve(undefined, { env });
        try {
            const sock = net.connect(server.port, '127.0.0.1');
            sock.on('error', () => {});
            await new Promise((done) => sock.on('connect', done));
            const started = Date.now();
            const closed = new Promise((done) => sock.on('close', () => done(Date.now() - started)));
            await sleep(500);
            fs.writeFileSync(stamp, `${step}\n`);
            const timer = setTimeout(() => sock.destroy(), 30000);
            const after = await closed;
            clearTimeout(timer);
            // The idle bound is ten seconds of real time, whatever the clock says.
            assert.ok(after >= 9000 && after < 15000, `clock stepped ${step}: closed after ${after} ms`);
        } finally {
            await server.stop();
            fs.rmSync(dir, { recursive: true, force: true });
        }
    }
});
