// The page server under hostile input, load and slow clients: it must keep
// answering, send only whole and correct answers, and lose no descriptors.
'use strict';
const test = require('node:test');
const { describe } = test;
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const {
    serve,
    exchange,
    patient,
    wineserverPid,
    wineLastWords,
    cpuTicks,
    PAGE_ANSWER,
    CAPTURE_ANSWER,
    REQUEST_MAX,
    TABLE_MAX,
    IDLE_MS,
    SEND_MS,
    LINGER_MS,
    WINDOWS,
    ACCEPT_REST_MS,
} = require('./harness');

const NEEDLE = 'screenshot.png';
const get = (target) => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// How far past a bound a limit reaches: the server's rounds and our own event
// loop on a busy machine, or under wine or qemu.
const SLACK_MS = 3000;
// Well inside a bound: a client kept behind a stuck one would wait it out.
const inside = (bound) => bound * 0.4;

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
function play(port, c, timeoutMs = IDLE_MS + 10000) {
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

// Opens count connections that send nothing, one after another, into list.
async function connectIdle(port, count, list) {
    for (let i = 0; i < count; i++) {
        const sock = net.connect(port, '127.0.0.1');
        // Whether the server has closed or reset it.
        sock.on('end', () => (sock.cut = true));
        sock.on('error', () => (sock.cut = true));
        await new Promise((done) => sock.on('connect', done));
        list.push(sock);
    }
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

// A client with a small receive window (tests/slow_reader.cpp) that reads rate
// bytes a second, or nothing; resolves once its request is out, with `ended`,
// a promise of { ms, bytes, how } (how: reset, eof or held).
const SLOW_READER = process.env.SLOW_READER;
// Seconds for a reader to hold on: past the bound, so that the server's end comes first.
const heldPast = (bound) => Math.ceil((bound + 6000) / 1000);
// mss sets its segment size (536 unless given); askAfterMs delays its request.
function slowReader(port, target, rate, seconds, { mss = 536, askAfterMs = 0 } = {}) {
    return new Promise((resolve, reject) => {
        const child = spawn(SLOW_READER, [port, target, rate, seconds, mss, askAfterMs].map(String));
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

// Many clients on this machine that set a small window and segment size, ask
// for the capture, never read, and come back as soon as they are cut: each
// keeps a place in its sending phase. A crowd that the table holds is left to
// its send bound, and delays no user; a larger one has its answers cut to make
// room once they fall behind their pace, so that a user's client still gets
// through. Each row: the crowd's size, and whether it must have been cut.
const CROWDS = [
    { size: TABLE_MAX - 24, cut: false, name: 'a crowd of local clients that the table holds delays no user' },
    { size: TABLE_MAX + 206, cut: true, name: 'a crowd of local clients that never read and keep coming back locks no user out' },
];
// What a user may wait for the page or the capture: far below the send bound
// and the 15 s that a rule that never cuts an answer makes users wait. On an
// idle machine each answer comes within 3 s; the rest is a loaded machine's
// slack. Under wine every socket call is a trip through the wineserver of
// about 1.5 to 2.5 ms (a thousand accepts took 1.3 s, a thousand resets 2.5 s,
// a thousand requests read and answered 1.9 s), so a user who comes behind
// the crowd waits some 6 s for those calls whatever the rule: there the wait
// is an emulator's, and the native run is the one that times the rule.
const USER_WAIT_MS = patient(SEND_MS / 2);
// A send bound and a half: past the moment when the first places' sends reach
// their bound together, the crowd's hardest moment under any rule.
const CROWD_SPAN_MS = SEND_MS * 1.5;
const QEMU = /qemu/.test(process.env.LAUNCHER || '');

// Runs the crowd against the port, asking for target; resolves once it is in
// place, with `ended`, a promise of { connects, ends, cut }: cut counts the
// ends that came before the send bound, which counts from a request that came
// after its connection, so that only a cut for room can have ended them.
// mss: the clients' segment size.
function crowd(port, count, ms, target = `/${NEEDLE}`, mss = 536) {
    return new Promise((resolve, reject) => {
        const seconds = Math.ceil(ms / 1000);
        const child = spawn(process.env.SLOW_READER, ['crowd', port, target, count, seconds, SEND_MS, mss].map(String));
        let out = '';
        const ended = new Promise((done) =>
            child.on('close', () => {
                const m = /crowd (\d+) (\d+) (\d+)/.exec(out);
                done(m ? { connects: Number(m[1]), ends: Number(m[2]), cut: Number(m[3]) } : { report: out });
            }),
        );
        child.stdout.on('data', (d) => {
            out += d;
            if (out.includes('ready\n')) resolve({ ended });
        });
        child.on('error', reject);
        child.on('close', () => reject(new Error(`the crowd ended before it was in place: ${out}`)));
    });
}

const CROWD_SKIP = { skip: QEMU && 'the same loop as the native build, whose case times it without the emulator' };
async function crowdCase({ size, cut }) {
    const server = await serve();
    try {
        const attack = await crowd(server.port, size, CROWD_SPAN_MS + 2000);
        const started = Date.now();
        const slow = [];
        let exchanges = 0;
        while (Date.now() - started < CROWD_SPAN_MS) {
            for (const [target, expected] of [
                ['/', PAGE_ANSWER],
                [`/${NEEDLE}`, CAPTURE_ANSWER],
            ]) {
                const asked = Date.now();
                const answer = await exchange(server.port, get(target), { timeoutMs: SEND_MS + IDLE_MS }).catch((e) => e);
                const took = Date.now() - asked;
                exchanges++;
                if (!(answer instanceof Buffer && answer.equals(expected)) || took > USER_WAIT_MS)
                    slow.push(`${target} at ${asked - started} ms: ${took} ms, ${answer.length ?? answer.message}`);
            }
            await sleep(500);
        }
        const ended = await attack.ended;
        assert.deepEqual(slow, [], `${slow.length} of ${exchanges} exchanges failed or took over ${USER_WAIT_MS} ms`);
        const report = `the crowd: ${JSON.stringify(ended)}`;
        if (cut) {
            // Room was made: answers were cut before their bound. (Places that
            // the send bound freed let the rest of the crowd in too, the more
            // so where the server is slow, as under wine on two cores.)
            assert.ok(ended.cut > 0, report);
        } else {
            // Each place held to its send bound: none was cut for room.
            assert.equal(ended.cut, 0, report);
            assert.ok(ended.connects >= size, report);
        }
    } finally {
        await server.stop();
    }
}

// Every case runs a server of its own, and most wait out a bound of seconds:
// they run at once. Under wine, three at a time: every program there shares
// one wineserver, which on two cores could not keep a dozen servers answering.
describe('faults', { concurrency: WINDOWS ? 3 : true }, () => {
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
            assert.ok((await exchange(server.port, get('/'), { timeoutMs: inside(IDLE_MS) })).equals(PAGE_ANSWER));
            const capture = await exchange(server.port, get(`/${NEEDLE}`), { timeoutMs: inside(IDLE_MS) });
            assert.ok(capture.equals(CAPTURE_ANSWER));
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
                const timer = setTimeout(() => sock.destroy(), SEND_MS + 10000);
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
                // The idle bound, and 50 s for the waves before it.
                for (let i = 0; i < 4; i++) idle.push(idleConnection(server.port, IDLE_MS + 50000));
                const targets = ['/', `/${NEEDLE}`, '/favicon.ico', `/?${NEEDLE}`];
                const answers = await Promise.all(
                    targets.map((target) => exchange(server.port, get(target), { timeoutMs: SEND_MS + 20000 })),
                );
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
            assert.ok((await exchange(server.port, get('/'), { timeoutMs: inside(IDLE_MS) })).equals(PAGE_ANSWER));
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
                // The lingering bound, not the idle one, with 5 s of slack.
                timer = setTimeout(() => done(false), LINGER_MS + 5000);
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
                const timer = setTimeout(() => late.destroy(), IDLE_MS + SEND_MS + 20000);
                // Silent past half the idle time, then asks while the stuck answer still holds the server.
                setTimeout(() => late.write(get('/')), IDLE_MS / 2 + 300);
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
            // At worst behind the stuck answer until its bound; 35 s of slack for emulators.
            const answer = await exchange(server.port, get('/'), { timeoutMs: SEND_MS + 35000 });
            assert.ok(answer.equals(PAGE_ANSWER), `the later client got ${answer.length} bytes`);
            const capture = await exchange(server.port, get(`/${NEEDLE}`), { timeoutMs: SEND_MS + 35000 });
            assert.ok(capture.equals(CAPTURE_ANSWER), `the capture afterwards came as ${capture.length} bytes`);
        } finally {
            slow.destroy();
            await server.stop();
        }
    });

    test('clients that never read hold up no other client, and are reset at their bound', async () => {
        const server = await serve();
        try {
            const stuck = [];
            for (const target of [`/${NEEDLE}`, '/', `/${NEEDLE}`, '/', `/${NEEDLE}`, '/'])
                stuck.push({ target, client: await slowReader(server.port, target, 0, heldPast(SEND_MS)) });
            await sleep(300);
            // A server that waits on one of them keeps this client for ten seconds.
            for (const [target, expected] of [
                ['/', PAGE_ANSWER],
                [`/${NEEDLE}`, CAPTURE_ANSWER],
            ]) {
                const answer = await exchange(server.port, get(target), { timeoutMs: inside(SEND_MS) });
                assert.ok(answer.equals(expected), `${target}: ${answer.length} bytes`);
            }
            for (const { target, client } of stuck) {
                const end = await client.ended;
                // The page may fit the system's buffers; the capture does not.
                if (target !== '/') assert.ok(end.how === 'reset' && end.ms < SEND_MS + SLACK_MS, `${target}: ${JSON.stringify(end)}`);
            }
            // The resets took no socket option that the system refused: only
            // wine's refusal of TCP_MAXRT at the first accept is reported.
            assert.match(server.stderr(), WINDOWS ? /^TCP_MAXRT: [^\r\n]+\r?\n$/ : /^$/);
        } finally {
            await server.stop();
        }
    });

    test('a client reading 1 KB a second is served no longer than its bound, and others meanwhile', async () => {
        const server = await serve();
        try {
            const slow = await slowReader(server.port, `/${NEEDLE}`, 1024, heldPast(SEND_MS));
            for (let i = 0; i < 3; i++) {
                await sleep(1000);
                const answer = await exchange(server.port, get('/'), { timeoutMs: inside(SEND_MS) });
                assert.ok(answer.equals(PAGE_ANSWER), `try ${i}: ${answer.length} bytes`);
            }
            const end = await slow.ended;
            // Ten seconds to take the answer, counted once: reading restarts nothing.
            assert.equal(end.how, 'reset', JSON.stringify(end));
            // 1 s of slack below: the reader's clock and the server's start apart.
            assert.ok(end.ms >= SEND_MS - 1000 && end.ms < SEND_MS + SLACK_MS, JSON.stringify(end));
        } finally {
            await server.stop();
        }
    });

    // Each bound counts from the start of its own phase: the send bound from
    // the request, not the connection. A browser's pre-connection that asks
    // 9 s after connecting still has the whole send bound for its answer.
    // Each row: the reader's rate (0: never reads), and how it must end.
    test('a client that asks 9 s after connecting has the whole send bound for its answer', async () => {
        const server = await serve();
        try {
            const askAfterMs = IDLE_MS - 1000;
            const ROWS = [
                { what: 'reading the capture at 60 KB/s', rate: 60 * 1024, how: 'eof' },
                { what: 'never reading', rate: 0, how: 'reset' },
            ];
            const readers = await Promise.all(
                ROWS.map((row) => slowReader(server.port, `/${NEEDLE}`, row.rate, heldPast(SEND_MS), { askAfterMs })),
            );
            const ends = await Promise.all(readers.map((reader) => reader.ended));
            ROWS.forEach((row, i) => {
                const end = ends[i];
                assert.equal(end.how, row.how, `${row.what}: ${JSON.stringify(end)}`);
                // The reader's clock starts at its request, the send bound's at the server's read of it.
                if (row.how === 'eof') assert.equal(end.bytes, CAPTURE_ANSWER.length, `${row.what}: ${JSON.stringify(end)}`);
                else assert.ok(end.ms >= SEND_MS - 1000 && end.ms < SEND_MS + SLACK_MS, `${row.what}: ${JSON.stringify(end)}`);
            });
        } finally {
            await server.stop();
        }
    });

    test(
        'out of descriptors, the server rests instead of spinning, and serves again',
        { skip: WINDOWS && 'a POSIX descriptor limit' },
        async () => {
            const server = await serve(undefined, { shell: 'ulimit -n 32; exec "$@"' });
            const idle = [];
            try {
                await connectIdle(server.port, 40, idle);
                await sleep(300);
                const before = cpuTicks(server.child.pid);
                await sleep(2000);
                const used = cpuTicks(server.child.pid) - before;
                // A server that retries a failing accept at once uses all of the two seconds.
                assert.ok(used < 40, `${used} ticks of CPU in 2 s with 40 idle connections`);
                const answer = await exchange(server.port, get('/'), { timeoutMs: inside(IDLE_MS) });
                assert.ok(answer.equals(PAGE_ANSWER), `while they wait: ${answer.length} bytes`);
                for (const sock of idle.splice(0)) sock.destroy();
                await sleep(300);
                const after = await exchange(server.port, get(`/${NEEDLE}`), { timeoutMs: inside(IDLE_MS) });
                assert.ok(after.equals(CAPTURE_ANSWER), `after they went: ${after.length} bytes`);
            } finally {
                for (const sock of idle) sock.destroy();
                await server.stop();
            }
        },
    );

    // libfaketime moves the clock that the server sees, as a time sync or a restored
    // virtual machine would; the steady clock is left alone. It loads through
    // LD_PRELOAD, which a static program ignores: natively the case runs the
    // build's dynamically linked launcher; wine and qemu are dynamic themselves.
    // The build finds libfaketime (LIBFAKETIME) or leaves the case out.
    const FAKETIME = process.env.LIBFAKETIME;
    const CLOCK_COMMAND = (process.env.DYNAMIC_LAUNCHER || process.env.LAUNCHER || '').split(' ').filter(Boolean);

    // In the sanitizer build libfaketime's start-up races the sanitizer's own
    // interposition of the clock calls; the release build shows the case.
    const NO_FAKETIME =
        (process.env.SANITIZED && 'libfaketime and the sanitizer runtime both interpose the clock calls') ||
        (!FAKETIME && 'no libfaketime: the build found none (install faketime and configure again)');

    // The wall clock, in ms, as a program started with env sees it.
    function fakedNow(env) {
        const r = spawnSync('date', ['+%s%3N'], { env, encoding: 'latin1' });
        return Number(r.stdout);
    }

    // Steps the server's wall clock by step once its silent client is waiting,
    // and resolves with how long after its connect that client was closed.
    async function closedAfterStep(step) {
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
        const server = await serve(undefined, { env, command: CLOCK_COMMAND });
        try {
            const maps = fs.readFileSync(`/proc/${server.child.pid}/maps`, 'latin1');
            assert.match(maps, /faketime/, `libfaketime did not load into ${CLOCK_COMMAND.join(' ')}`);
            const sock = net.connect(server.port, '127.0.0.1');
            sock.on('error', () => {});
            await new Promise((done) => sock.on('connect', done));
            const started = Date.now();
            const closed = new Promise((done) => sock.on('close', () => done(Date.now() - started)));
            await sleep(500);
            fs.writeFileSync(stamp, `${step}\n`);
            const shift = fakedNow(env) - Date.now();
            const wanted = Number(step.slice(0, -1)) * 1000;
            assert.ok(Math.abs(shift - wanted) < 5000, `clock stepped ${step}: a program under libfaketime is ${shift} ms off`);
            const timer = setTimeout(() => sock.destroy(), IDLE_MS + 20000);
            const after = await closed;
            clearTimeout(timer);
            return after;
        } finally {
            await server.stop();
            fs.rmSync(dir, { recursive: true, force: true });
        }
    }

    test('a step of the system clock changes no time-out', { skip: NO_FAKETIME }, async () => {
        assert.ok(fs.existsSync(FAKETIME), `no libfaketime at ${FAKETIME}: configure again`);
        const steps = ['-60s', '+3600s'];
        const closedAfter = await Promise.all(steps.map(closedAfterStep));
        closedAfter.forEach((after, i) => {
            // The idle bound in real time, whatever the clock says; 1 s of slack
            // below, as our clock starts after the handshake and the server's at
            // its accept, which may come first.
            const within = after >= IDLE_MS - 1000 && after < IDLE_MS + SLACK_MS;
            assert.ok(within, `clock stepped ${steps[i]}: closed after ${after} ms, not at the idle bound of ${IDLE_MS} ms`);
        });
    });

    // A client that half-closes after its request ends the exchange the normal way
    // while the answer is still in the system's buffers: the server must close, not
    // reset, or the system throws away what the client has not read yet.
    test('a client that half-closes after its request gets its whole answer', async () => {
        const server = await serve();
        try {
            for (const [target, expected] of [
                ['/', PAGE_ANSWER],
                [`/${NEEDLE}`, CAPTURE_ANSWER],
            ]) {
                for (let i = 0; i < 3; i++) {
                    const answer = await exchange(server.port, get(target), { halfClose: true, readAfterMs: 200 });
                    assert.ok(answer.equals(expected), `${target}, try ${i}: ${answer.length} of ${expected.length} bytes`);
                }
            }
        } finally {
            await server.stop();
        }
    });
});

// The cases that load the machine, or that a loaded client fails, one at a time
// after the others: a burst whose requests lag behind their connections, a
// crowd of clients, and clients that hold the system's buffers.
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

for (const row of CROWDS) test(row.name, CROWD_SKIP, () => crowdCase(row));

// Connects, asks for the page, and resolves with how long the first byte of
// the answer took and the whole answer (or the error).
function firstByte(port) {
    return new Promise((resolve) => {
        const asked = Date.now();
        const sock = net.connect(port, '127.0.0.1', () => sock.write(get('/')));
        const chunks = [];
        let first = null;
        let error = null;
        const timer = setTimeout(() => sock.destroy(), SEND_MS + IDLE_MS);
        sock.on('data', (d) => {
            if (first === null) first = Date.now() - asked;
            chunks.push(d);
        });
        sock.on('error', (e) => (error = e));
        sock.on('close', () => {
            clearTimeout(timer);
            resolve({ first, answer: Buffer.concat(chunks), error });
        });
    });
}

// README's figure for a crowd of 2,000 that never reads: what a user waits
// for the page's first byte, measured on Linux.
const CROWD_2000_FIRST_BYTE_MS = 4000;
const BIG_SEGMENTS = 8000;

// A crowd of never-readers whose segment size is large: the server's system
// queues some 276 KB of the capture for each of them within 1.5 s, which they
// never take. Judged by what was queued, each answer looks on its pace for
// seconds and none can make room; judged by what the client took, each falls
// behind a second after its request. Honest small-window readers at 40 KB/s,
// older than the crowd, keep their pace and end whole meanwhile.
test(
    "a crowd of 2,000 never-readers with a large segment size keeps the first byte within README's figure, and steady readers whole",
    {
        skip: CROWD_SKIP.skip || (WINDOWS && 'Winsock tells no count of unacknowledged bytes: the pace there is judged by the bytes sent'),
    },
    async () => {
        const server = await serve();
        try {
            const rate = 40 * 1024;
            const downloadMs = (CAPTURE_ANSWER.length / rate) * 1000;
            assert.ok(downloadMs < SEND_MS, 'the capture takes this reader less than the send bound');
            const readers = [];
            for (const mss of [536, BIG_SEGMENTS, 536, BIG_SEGMENTS])
                readers.push(await slowReader(server.port, `/${NEEDLE}`, rate, heldPast(SEND_MS), { mss }));
            const attack = await crowd(server.port, 2000, downloadMs, `/${NEEDLE}`, BIG_SEGMENTS);
            const started = Date.now();
            const late = [];
            let probes = 0;
            while (Date.now() - started < downloadMs - 1000) {
                const { first, answer, error } = await firstByte(server.port);
                probes++;
                if (first === null || first > CROWD_2000_FIRST_BYTE_MS || !answer.equals(PAGE_ANSWER))
                    late.push(`at ${Date.now() - started} ms: first byte ${first} ms, ${answer.length} bytes ${error ? error.code : ''}`);
                await sleep(200);
            }
            const ends = await Promise.all(readers.map((reader) => reader.ended));
            const ended = await attack.ended;
            assert.deepEqual(late, [], `${late.length} of ${probes} users waited too long; the crowd: ${JSON.stringify(ended)}`);
            ends.forEach((end, i) =>
                assert.ok(end.how === 'eof' && end.bytes === CAPTURE_ANSWER.length, `reader ${i}: ${JSON.stringify(end)}`),
            );
            assert.ok(ended.cut > 0, `the crowd was cut for room: ${JSON.stringify(ended)}`);
        } finally {
            await server.stop();
        }
    },
);

// A burst of clients that connect at once and ask only after a pause, as a
// slow or busy client might. Every one of them asks within the idle bound, so
// every one gets its whole answer, however long the others stay silent
// meanwhile. Each row: the pause, and the shell the server starts from; a soft
// descriptor limit of 512, below the burst, which the server raises itself;
// or the common soft limit of 1,024 with descriptors that a leaky parent left
// open, which take places below any limit the server sets. Under wine the
// sockets are the wineserver's descriptors, and a Windows process has no
// limit of its own to raise.
const BURST = 1000;
const POSIX_LIMIT = WINDOWS && 'a POSIX descriptor limit';
const BURSTS = [
    { pauseMs: 300 },
    { pauseMs: 1000 },
    { pauseMs: 1000, limit: 512, skip: POSIX_LIMIT },
    { pauseMs: 1000, limit: 1024, inherited: 100, skip: POSIX_LIMIT },
    { pauseMs: 1000, limit: 1024, inherited: 300, skip: POSIX_LIMIT },
];
for (const { pauseMs, limit, inherited = 0, skip } of BURSTS) {
    const under = limit ? `, under a soft descriptor limit of ${limit},` : '';
    const leaked = inherited ? ` from a parent that left ${inherited} descriptors open` : '';
    test(
        `${BURST} clients that connect at once and ask ${pauseMs} ms later${under}${leaked} all get their whole answer`,
        { skip },
        async () => {
            const leak = inherited ? `for i in $(seq ${inherited}); do exec {fd}</dev/null; done; ` : '';
            const server = await serve(undefined, limit ? { shell: `ulimit -Sn ${limit}; ${leak}exec "$@"` } : {});
            try {
                if (inherited) {
                    const held = openDescriptors(server.child.pid);
                    assert.ok(held === null || held >= inherited + 3, `the launcher holds ${held} descriptors`);
                }
                const targets = Array.from({ length: BURST }, (_, i) => (i % 2 ? '/favicon.ico' : '/'));
                const results = await Promise.allSettled(
                    targets.map((target) => exchange(server.port, get(target), { timeoutMs: 90000, askAfterMs: pauseMs })),
                );
                const lost = results
                    .map((r, i) => {
                        if (r.status === 'rejected') return `${i}: ${r.reason.code || r.reason.message}`;
                        return r.value.equals(PAGE_ANSWER) ? null : `${i}: ${r.value.length} bytes`;
                    })
                    .filter(Boolean);
                assert.deepEqual(lost.slice(0, 20), [], `${lost.length} of ${BURST} clients lost their answer`);
            } finally {
                await server.stop();
            }
        },
    );
}

// Honest clients behind a small receive window, reading the capture at a
// steady 50 KB/s, fast enough to end within the send bound: a silent crowd
// just larger than the table, which comes right after them, must not have
// them cut for room, though they are the oldest answers on their way.
test('steady small-window downloads of the capture end whole under a crowd that overfills the table', CROWD_SKIP, async () => {
    const server = await serve();
    try {
        const rate = 50 * 1024;
        const downloadMs = (CAPTURE_ANSWER.length / rate) * 1000;
        assert.ok(downloadMs < SEND_MS / 1.3, 'the capture takes this reader well inside the send bound');
        const readers = [];
        for (let i = 0; i < 3; i++) readers.push(await slowReader(server.port, `/${NEEDLE}`, rate, heldPast(SEND_MS * 2)));
        const attack = await crowd(server.port, TABLE_MAX + 3, downloadMs + 3000);
        const ends = await Promise.all(readers.map((reader) => reader.ended));
        ends.forEach((end, i) =>
            assert.ok(end.how === 'eof' && end.bytes === CAPTURE_ANSWER.length, `download ${i}: ${JSON.stringify(end)}`),
        );
        // The readers and the crowd overfill the table: room was made, not by
        // them. Under wine on two cores the server takes the crowd in so
        // slowly (some 150 a second) that the table may fill only as the
        // downloads end; there the case shows that the crowd's arrival holds
        // no download back, and the native run shows the full table.
        const ended = await attack.ended;
        if (!WINDOWS) assert.ok(ended.cut > 0, `the crowd: ${JSON.stringify(ended)}`);
    } finally {
        await server.stop();
    }
});

// The server's sockets that the system still holds after the server let go of
// them: those on its port that no descriptor holds (inode 0), but for the
// LISTEN and TIME_WAIT entries, which hold no data. Only this server's port
// counts, so that other programs' orphans, like /proc/net/sockstat's
// system-wide count, play no part.
function orphans(port) {
    const local = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
    return fs
        .readFileSync('/proc/net/tcp', 'latin1')
        .split('\n')
        .slice(1)
        .map((line) => line.trim().split(/\s+/))
        .filter((f) => f.length > 9 && f[1].endsWith(local) && !['0A', '06'].includes(f[3]) && f[9] === '0').length;
}
const ORPHANS_AFTER_MS = 25000;
const ORPHANS_MAX = 20;

test(
    'clients that never read and hold their sockets leave no orphaned sockets for long',
    {
        skip:
            (WINDOWS && 'wine does not hand TCP_MAXRT on to Linux: the orphans stay, as no Windows would keep them') ||
            (!fs.existsSync('/proc/net/tcp') && 'orphaned sockets seen in /proc/net/tcp'),
    },
    async () => {
        const server = await serve();
        const clients = [];
        try {
            const before = orphans(server.port);
            const fds = openDescriptors(server.child.pid);
            for (let i = 0; i < 200; i++) {
                const sock = net.connect(server.port, '127.0.0.1');
                sock.on('error', () => {});
                clients.push(sock);
            }
            await Promise.all(clients.map((sock) => new Promise((done) => sock.on('connect', done))));
            for (const sock of clients) {
                sock.pause(); // never read: what the system took of the answer stays unacknowledged
                sock.write(get(`/${NEEDLE}`));
            }
            const connected = Date.now();
            let peak = 0;
            let count = 0;
            // Done early once the server has held them and holds none now: no
            // orphan can arise after that. It holds each for a second at least.
            let held = false;
            for (let letGo = false; !letGo && Date.now() - connected < ORPHANS_AFTER_MS;) {
                await sleep(500);
                count = orphans(server.port) - before;
                peak = Math.max(peak, count);
                const now = openDescriptors(server.child.pid);
                held = held || now > fds;
                letGo = fds !== null && held && now <= fds && count <= ORPHANS_MAX;
            }
            assert.ok(count <= ORPHANS_MAX, `${count} orphaned sockets ${ORPHANS_AFTER_MS} ms on (${peak} at most before)`);
        } finally {
            for (const sock of clients) sock.destroy();
            await server.stop();
        }
    },
);

// Asks for the page and resolves with the answer once the server has ended
// it, keeping our side open: the server lingers on it, and closes nothing
// meanwhile. The socket goes into held.
function askAndHold(port, held) {
    return new Promise((resolve, reject) => {
        const sock = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true });
        held.push(sock);
        const chunks = [];
        sock.on('error', reject);
        sock.on('connect', () => sock.write(get('/')));
        sock.on('data', (d) => chunks.push(d));
        sock.on('end', () => resolve(Buffer.concat(chunks)));
    });
}

// Clients that come one after another, each as soon as the one before has
// its answer, are each taken at once: finding the backlog empty is no
// failure, and accepting must not rest for it. The clients keep their
// sockets, so that no close of ours ends such a rest early.
test('clients that come one after another are each taken at once, with no rest between them', async () => {
    const server = await serve();
    const held = [];
    try {
        const count = 20;
        const started = Date.now();
        for (let i = 0; i < count; i++) assert.ok((await askAndHold(server.port, held)).equals(PAGE_ANSWER), `client ${i}`);
        const took = Date.now() - started;
        // A rest after each but the last would take (count - 1) * ACCEPT_REST_MS.
        assert.ok(took < (count - 1) * ACCEPT_REST_MS * 0.8, `${count} clients in a row took ${took} ms`);
    } finally {
        for (const sock of held) sock.destroy();
        await server.stop();
    }
});

// A client that connects, asks for nothing, and resolves with a function
// that resets its connection.
function resetClient(port) {
    return new Promise((resolve, reject) => {
        const sock = net.connect(port, '127.0.0.1');
        sock.on('error', reject);
        sock.once('connect', () => resolve(() => sock.resetAndDestroy()));
    });
}

// How many sockets the process holds.
function socketsOf(pid) {
    return fs.readdirSync(`/proc/${pid}/fd`).filter((fd) => {
        try {
            return fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('socket:');
        } catch {
            return false; // closed meanwhile
        }
    }).length;
}

// Clients that reset before they ask, or while their answer is on its way,
// are let go as soon as their reset comes, not held to the idle or the send
// bound. Under wine the wineserver holds every socket of the session, which
// runs nothing else meanwhile.
test(
    'clients that reset before asking or while answered are let go at once',
    { skip: !fs.existsSync('/proc/self/fd') && "a process's descriptors in /proc" },
    async () => {
        const server = await serve();
        try {
            const holder = WINDOWS ? wineserverPid() : server.child.pid;
            assert.ok(holder, 'a process that holds the sockets');
            const before = socketsOf(holder);
            // Ten silent clients, and ten that never read the capture and
            // end after a second: a close with unread bytes is a reset.
            const resets = [];
            const stalled = [];
            for (let i = 0; i < 10; i++) {
                resets.push(await resetClient(server.port));
                stalled.push(await slowReader(server.port, `/${NEEDLE}`, 0, 1));
            }
            await sleep(patient(300)); // the silent ones taken in too
            for (const reset of resets) reset();
            await Promise.all(stalled.map((reader) => reader.ended));
            const deadline = Date.now() + Math.min(IDLE_MS, SEND_MS) / 2;
            let held = socketsOf(holder) - before;
            while (held > 0 && Date.now() < deadline) {
                await sleep(100);
                held = socketsOf(holder) - before;
            }
            assert.equal(held, 0, `${held} of the 20 reset connections still held`);
            assert.ok((await exchange(server.port, get('/'))).equals(PAGE_ANSWER), 'serves on');
        } finally {
            await server.stop();
        }
    },
);

// The soft and hard descriptor limits of a process, from /proc.
function descriptorLimits(pid) {
    const line = fs
        .readFileSync(`/proc/${pid}/limits`, 'latin1')
        .split('\n')
        .find((l) => l.startsWith('Max open files'));
    const [soft, hard] = line.split(/\s+/).slice(3, 5);
    return { soft, hard };
}

// Starts a wine session of the prefix's own from a copy of the shared one, or
// ends it (tests/wine-session.sh copy / stop).
function wineSession(prefix, ...action) {
    const r = spawnSync('bash', [path.join(__dirname, 'wine-session.sh'), ...action], {
        env: { ...process.env, WINEPREFIX: prefix },
        encoding: 'latin1',
        timeout: patient(60000),
    });
    assert.equal(r.status, 0, `wine-session.sh ${action.join(' ')}: ${r.stderr}`);
}

// In a wine session of its own: a wineserver short of descriptors fails every
// program's sockets and its own services, and wine 8.0's server has once
// aborted on its socket assertion after this case (1 run in some 140), which
// would end the shared session under every later suite.
test(
    'a wineserver out of descriptors makes accepting rest instead of spinning, and serving goes on',
    {
        skip:
            (!WINDOWS && "wine's own server; natively the descriptor-limit case shows it") ||
            (spawnSync('prlimit', ['--version']).status !== 0 && "prlimit (util-linux) sets the server's limit"),
    },
    async () => {
        const prefix = `${process.env.WINEPREFIX}-descriptors`;
        wineSession(prefix, 'copy', process.env.WINEPREFIX);
        const idle = [];
        let server = null;
        try {
            server = await serve(undefined, { env: { ...process.env, WINEPREFIX: prefix } });
            const wineserver = wineserverPid(prefix);
            assert.ok(wineserver, `no wineserver runs for WINEPREFIX=${prefix}`);
            const limits = descriptorLimits(wineserver);
            const setLimit = (soft) => {
                const r = spawnSync('prlimit', ['--pid', String(wineserver), `--nofile=${soft}:${limits.hard}`], { encoding: 'latin1' });
                assert.equal(r.status, 0, `prlimit: ${r.stderr} ${wineLastWords(prefix)}`);
            };
            try {
                // A few descriptors left: the first connections take them, and
                // accepting every later one fails in the wineserver.
                setLimit(fs.readdirSync(`/proc/${wineserver}/fd`).length + 8);
                await connectIdle(server.port, 40, idle);
                await sleep(500);
                const pids = [server.child.pid, wineserver];
                const before = pids.map(cpuTicks);
                await sleep(3000);
                const [launcher, ws] = pids.map((pid, i) => cpuTicks(pid) - before[i]);
                // A launcher that retries the failing accept at once uses some
                // 70 ticks in the 3 s, and keeps the wineserver busy too. Short
                // of descriptors, the wineserver can also busy itself with the
                // session's services, so only the launcher's own count is judged.
                assert.ok(launcher < 20, `${launcher} ticks of the launcher (and ${ws} of the wineserver) in 3 s`);
                // Nor is a failure that closing a connection cannot cure taken
                // for a lack of room: the silent ones it took are not cut.
                const cut = idle.filter((sock) => sock.cut).length;
                assert.equal(cut, 0, `${cut} of the ${idle.length} silent connections cut while accepting failed`);
            } finally {
                setLimit(limits.soft);
                for (const sock of idle.splice(0)) sock.destroy();
            }
            await sleep(300);
            const answer = await exchange(server.port, get('/'), { timeoutMs: inside(IDLE_MS) });
            assert.ok(answer.equals(PAGE_ANSWER), `once descriptors are back: ${answer.length} bytes ${wineLastWords(prefix)}`);
        } finally {
            for (const sock of idle) sock.destroy();
            if (server) await server.stop();
            wineSession(prefix, 'stop');
        }
    },
);
