// The page server over real loopback TCP: exact answers, the one-search choice,
// idle and early-closing clients, long requests and a port that is taken.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const { spawnSync } = require('node:child_process');
const {
    serve,
    run,
    launch,
    exchange,
    freePort,
    answerOnceUp,
    header,
    TEXTS,
    PAGE,
    CAPTURE,
    PAGE_ANSWER,
    CAPTURE_ANSWER,
    REQUEST_MAX,
    TABLE_MAX,
    IDLE_MS,
    MAKE_ROOM_MS,
    WINDOWS,
    EMULATED,
    COMMAND,
    text,
    patient,
    cpuTicks,
} = require('./harness');

// Well inside the idle bound: a client kept behind silent ones would wait it out.
const INSIDE_IDLE_MS = IDLE_MS / 2;

// What a HEAD request gets: the header that a GET would get, and no body.
const PAGE_HEAD = Buffer.from(header(TEXTS.PAGE_TYPE, PAGE.length));
const CAPTURE_HEAD = Buffer.from(header(TEXTS.CAPTURE_TYPE, CAPTURE.length));

let server;
test.before(async () => {
    server = await serve();
});
test.after(() => server.stop());

const get = (target, extra = '') => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${extra}\r\n`;

// Opens a connection and resolves once it is established.
function connectIdle(port) {
    return new Promise((resolve, reject) => {
        const sock = net.connect(port, '127.0.0.1', () => resolve(sock));
        sock.on('error', reject);
    });
}

// Resolves with what arrived on the socket once the server has closed it.
function closedWith(sock, timeoutMs) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        const timer = setTimeout(() => reject(new Error('not closed in time')), timeoutMs);
        sock.on('data', (d) => chunks.push(d));
        sock.on('error', () => {});
        sock.on('close', () => {
            clearTimeout(timer);
            resolve(Buffer.concat(chunks));
        });
    });
}

test('every request gets the page or, when it names screenshot.png, the capture', async () => {
    const beyond = 'x'.repeat(2100);
    // A request whose name ends at byte `end`, with more after it.
    const nameEndingAt = (end) => `GET /${'p'.repeat(end - 5 - 'screenshot.png'.length)}screenshot.png HTTP/1.1\r\n\r\n`;
    const cases = [
        [get('/'), PAGE_ANSWER],
        [get('/screenshot.png'), CAPTURE_ANSWER],
        [get('/favicon.ico'), PAGE_ANSWER],
        [get('/skins/gravel.jpg'), PAGE_ANSWER],
        ['HEAD / HTTP/1.1\r\n\r\n', PAGE_HEAD],
        [get('/screenshot.png').replace('GET', 'HEAD'), CAPTURE_HEAD],
        ['HEAD /?screenshot.pn', PAGE_HEAD],
        ['HEAD\r\n\r\n', PAGE_ANSWER],
        ['head / HTTP/1.1\r\n\r\n', PAGE_ANSWER],
        ['GET /HEAD HTTP/1.1\r\n\r\n', PAGE_ANSWER],
        ['POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc', PAGE_ANSWER],
        [get('/?file=screenshot.png'), CAPTURE_ANSWER],
        [get('/', 'Referer: http://127.0.0.1/screenshot.png\r\n'), CAPTURE_ANSWER],
        [get('/SCREENSHOT.PNG'), PAGE_ANSWER],
        [get('/screenshot.pn'), PAGE_ANSWER],
        ['hello\n', PAGE_ANSWER],
        [Buffer.from('GET /\0screenshot.png HTTP/1.1\r\n\r\n', 'latin1'), PAGE_ANSWER],
        [get(`/${beyond}screenshot.png`), PAGE_ANSWER],
        // The one receive takes REQUEST_MAX bytes: the name must end within them.
        [nameEndingAt(REQUEST_MAX), CAPTURE_ANSWER],
        [nameEndingAt(REQUEST_MAX + 1), PAGE_ANSWER],
        [get('/', 'Connection: keep-alive\r\n'), PAGE_ANSWER],
    ];
    for (const [request, expected] of cases) {
        const answer = await exchange(server.port, request);
        assert.ok(
            answer.equals(expected),
            `${JSON.stringify(String(request).slice(0, 60))}: ` +
                `got ${answer.length} bytes, header ${JSON.stringify(answer.subarray(0, 100).toString('latin1'))}`,
        );
    }
});

// One request through node's own HTTP client, which checks the framing.
function request(port, method, target) {
    return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port, method, path: target, agent: false }, (res) => {
            const chunks = [];
            res.on('data', (d) => chunks.push(d));
            res.on('end', () => resolve({ res, body: Buffer.concat(chunks) }));
            res.on('error', reject);
        });
        req.setTimeout(patient(10000), () => req.destroy(new Error('no answer in time')));
        req.on('error', reject);
        req.end();
    });
}

test("node's HTTP client accepts GET and HEAD answers on both paths", async () => {
    for (const [target, type, body] of [
        ['/', TEXTS.PAGE_TYPE, PAGE],
        ['/screenshot.png', TEXTS.CAPTURE_TYPE, CAPTURE],
    ]) {
        for (const method of ['GET', 'HEAD']) {
            const { res, body: got } = await request(server.port, method, target);
            assert.equal(res.statusCode, 200);
            assert.equal(res.headers['content-type'], type);
            assert.equal(res.headers['content-length'], String(body.length));
            assert.ok(got.equals(method === 'HEAD' ? Buffer.alloc(0) : body), `${method} ${target}: ${got.length} bytes`);
        }
    }
});

test('the page decodes as UTF-8', () => {
    assert.doesNotThrow(() => new TextDecoder('utf-8', { fatal: true }).decode(PAGE));
});

test('a connection closed without a request gets nothing, and serving goes on', async () => {
    const sock = await connectIdle(server.port);
    const gotBack = closedWith(sock, IDLE_MS + patient(5000));
    sock.end();
    assert.equal((await gotBack).length, 0);
    assert.ok((await exchange(server.port, get('/'))).equals(PAGE_ANSWER));
});

test('a 16 KB request still receives the whole capture', async () => {
    const cookies = `Cookie: ${'k=v; '.repeat(3300)}\r\n`;
    const request = get('/screenshot.png', cookies);
    assert.ok(request.length > 16000);
    for (let i = 0; i < 5; i++) {
        const answer = await exchange(server.port, request);
        assert.equal(answer.length, CAPTURE_ANSWER.length, `try ${i}`);
        assert.ok(answer.equals(CAPTURE_ANSWER), `try ${i}`);
    }
});

test('idle connections do not hold up a client that sends', async () => {
    const idle = [];
    for (let i = 0; i < 10; i++) idle.push(await connectIdle(server.port));
    try {
        const answer = await exchange(server.port, get('/'), { timeoutMs: INSIDE_IDLE_MS });
        assert.ok(answer.equals(PAGE_ANSWER));
        // A waiting connection that speaks later is answered too.
        const later = closedWith(idle[3], INSIDE_IDLE_MS);
        idle[3].write(get('/screenshot.png'));
        assert.ok((await later).equals(CAPTURE_ANSWER));
    } finally {
        for (const s of idle) s.destroy();
    }
});

test('a connection that never sends is closed without an answer after its time-out', async () => {
    const sock = await connectIdle(server.port);
    const started = Date.now();
    const got = await closedWith(sock, IDLE_MS + patient(10000));
    assert.equal(got.length, 0);
    // 1 s of slack: our clock starts after the handshake, the server's at its
    // accept, which may come first.
    const kept = Date.now() - started;
    assert.ok(kept >= IDLE_MS - 1000, `closed after ${kept} ms, before the idle bound of ${IDLE_MS} ms`);
    assert.ok(kept < IDLE_MS + patient(3000), `closed after ${kept} ms, long past the idle bound of ${IDLE_MS} ms`);
});

test('a hundred idle connections do not hold up a client that sends', async () => {
    const idle = [];
    try {
        for (let i = 0; i < 100; i++) idle.push(await connectIdle(server.port));
        const started = Date.now();
        const answer = await exchange(server.port, get('/'), { timeoutMs: INSIDE_IDLE_MS });
        assert.ok(answer.equals(PAGE_ANSWER));
        // Not a speed test: a client left to the system's handshake retry (one
        // second at the least), or kept behind the idle ones, takes longer than this.
        assert.ok(Date.now() - started < 900, `answered after ${Date.now() - started} ms`);
    } finally {
        for (const s of idle) s.destroy();
    }
});

// Opens count connections, up to 64 at a time, and resolves with them all.
async function connectMany(port, count) {
    const socks = [];
    while (socks.length < count) {
        const batch = Math.min(64, count - socks.length);
        socks.push(...(await Promise.all(Array.from({ length: batch }, () => connectIdle(port)))));
    }
    return socks;
}

test('with every place taken by silent connections, the oldest makes room', async () => {
    const first = await connectIdle(server.port);
    const connectedAt = Date.now();
    let closedAt = null;
    // The guard only ends the test; the bounds are judged by the times below.
    const firstClosed = closedWith(first, IDLE_MS + patient(10000));
    first.on('close', () => (closedAt = Date.now()));
    const rest = [];
    try {
        // Old enough to make room from here on, so that only a full table
        // keeps it open.
        await new Promise((r) => setTimeout(r, MAKE_ROOM_MS));
        // The table full: the first and TABLE_MAX - 1 more, in batches, so
        // that filling it takes a fraction of the idle bound even on a busy
        // machine. The newest of them asks: its answer shows that the server
        // has taken in every one, and the first must still be open then.
        rest.push(...(await connectMany(server.port, TABLE_MAX - 2)));
        const asker = await connectIdle(server.port);
        const asked = closedWith(asker, IDLE_MS + patient(10000));
        asker.write(get('/'));
        assert.ok((await asked).equals(PAGE_ANSWER));
        const filledMs = Date.now() - connectedAt;
        assert.equal(closedAt, null, `the oldest was closed with ${TABLE_MAX} held, before the table was over full`);
        // The asker's place taken again, and one more, which needs the room.
        rest.push(await connectIdle(server.port), await connectIdle(server.port));
        assert.equal((await firstClosed).length, 0);
        // Our clock starts after the handshake, the server's at its accept:
        // a close by the idle bound comes IDLE_MS or more after connectedAt.
        const kept = closedAt - connectedAt;
        assert.ok(kept < IDLE_MS, `closed after ${kept} ms (the table full after ${filledMs} ms): by its idle bound, not for room`);
        // The newest are still waiting and get answered, not closed silently.
        const last = rest[rest.length - 1];
        const answered = closedWith(last, IDLE_MS + patient(10000));
        last.write(get('/'));
        assert.ok((await answered).equals(PAGE_ANSWER));
    } finally {
        for (const s of rest) s.destroy();
    }
});

// This machine's own IPv4 addresses outside 127.0.0.0/8: other hosts reach
// the machine there.
function outsideAddresses() {
    return Object.values(os.networkInterfaces())
        .flat()
        .filter((a) => a && (a.family === 'IPv4' || a.family === 4) && !a.address.startsWith('127.'))
        .map((a) => a.address);
}

// Connects to address:port: 'connected', or what stopped the connection.
function reach(port, address, timeoutMs = patient(3000)) {
    return new Promise((resolve) => {
        const sock = net.connect({ port, host: address });
        const done = (outcome) => {
            clearTimeout(timer);
            sock.destroy();
            resolve(outcome);
        };
        const timer = setTimeout(() => done('no answer'), timeoutMs);
        sock.on('connect', () => done('connected'));
        sock.on('error', (e) => done(e.code || String(e)));
    });
}

test(
    'the server answers on loopback only, not on any other address of this machine',
    { skip: outsideAddresses().length === 0 && 'this machine has no IPv4 address outside loopback' },
    async () => {
        for (const address of outsideAddresses()) {
            assert.notEqual(await reach(server.port, address), 'connected', `reached at ${address}:${server.port}`);
        }
        assert.equal(await reach(server.port, '127.0.0.1'), 'connected');
    },
);

test('a port that is in use: exit 1, bind/listen message, nothing on stdout', async () => {
    const r = await run(['--no-open', '--port', String(server.port)]);
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    if (WINDOWS) assert.match(r.stderr, /^bind\/listen: \S.*\n$/);
    else assert.equal(r.stderr, 'bind/listen: Address already in use\n');
    assert.ok((await exchange(server.port, get('/'))).equals(PAGE_ANSWER), 'the first still serves');
});

// True when the ELF program names a loader (PT_INTERP): it then opens its
// libraries before main, which three descriptors do not allow.
function loadsLibraries(file) {
    const elf = fs.readFileSync(file);
    if (elf.readUInt32BE(0) !== 0x7f454c46) return false;
    const offset = Number(elf.readBigUInt64LE(0x20));
    const size = elf.readUInt16LE(0x36);
    for (let i = 0; i < elf.readUInt16LE(0x38); i++) if (elf.readUInt32LE(offset + i * size) === 3) return true;
    return false;
}

test(
    'no descriptor left for the listener: exit 1 with the reason, nothing on stdout',
    {
        skip:
            (WINDOWS && 'a POSIX descriptor limit') ||
            (EMULATED && 'qemu needs descriptors of its own to start') ||
            (loadsLibraries(COMMAND[COMMAND.length - 1]) && 'a dynamically linked build opens its libraries first'),
    },
    async () => {
        // Standard input, output and error take the three descriptors allowed.
        const r = await run(['--no-open', '--port', '0'], { shell: 'ulimit -n 3; exec "$@"' });
        assert.equal(r.code, 1);
        assert.equal(r.stdout, '');
        assert.equal(r.stderr, 'bind/listen: Too many open files\n');
    },
);

test(
    'standard streams that were closed are held on /dev/null, so that no socket becomes one',
    { skip: (WINDOWS || process.platform !== 'linux') && 'Linux /proc' },
    async () => {
        const port = await freePort();
        const child = launch(['--no-open', '--port', String(port)], { shell: 'exec <&- >&- 2>&-; exec "$@"' });
        const ended = new Promise((done) => child.once('exit', done));
        try {
            const answer = await answerOnceUp(port);
            assert.ok(answer && answer.equals(PAGE_ANSWER), 'serves');
            for (const fd of [0, 1, 2]) assert.equal(fs.readlinkSync(`/proc/${child.pid}/fd/${fd}`), '/dev/null', `descriptor ${fd}`);
        } finally {
            child.kill('SIGKILL');
            await ended;
        }
    },
);

test(
    'an idle server sleeps, and raises its descriptor limit as far as its table needs beyond what it holds and the hard limit allows',
    { skip: (WINDOWS || process.platform !== 'linux') && 'Linux /proc' },
    async (t) => {
        const wanted = TABLE_MAX + Number(process.env.DESCRIPTORS_BESIDE || 0);
        // Each row: how the user's shell limits descriptors, below the table's
        // needs; the last hides /proc (and so /dev/fd) from the server, which
        // then counts its descriptors one by one.
        const cases = ['ulimit -S -n 256', `ulimit -S -n 256; ulimit -H -n ${wanted - 100}`];
        const hidden = `exec unshare -m sh -c 'mount -t tmpfs none /proc && exec "$0" "$@"' "$@"`;
        if (spawnSync('unshare', ['-m', 'true']).status === 0) cases.push(`ulimit -S -n 300; exec 5</dev/null 9</dev/null; ${hidden}`);
        else t.diagnostic('unshare -m refused (not root): the count without /proc is left out');
        for (const limit of cases) {
            const port = await freePort();
            const child = launch(['--no-open', '--port', String(port)], { shell: `${limit}; exec "$@"` });
            const ended = new Promise((done) => child.once('exit', done));
            try {
                const answer = await answerOnceUp(port);
                assert.ok(answer && answer.equals(PAGE_ANSWER), `${limit}: serves`);
                const before = cpuTicks(child.pid);
                await new Promise((r) => setTimeout(r, 1500));
                // A loop that spins uses all of the 1.5 s, about 150 ticks.
                const used = cpuTicks(child.pid) - before;
                assert.ok(used < 30, `${limit}: ${used} clock ticks of CPU time in 1.5 s of idling`);
                const limits = fs.readFileSync(`/proc/${child.pid}/limits`, 'utf8');
                const [, soft, hard] = /^Max open files\s+(\d+)\s+(\d+|unlimited)/m.exec(limits);
                // Beyond what it held at start-up: all it holds now but the
                // listener and the memory files that its answers were placed in.
                const fdDir = `/proc/${child.pid}/fd`;
                const fds = fs.readdirSync(fdDir);
                const placed = fds.filter((fd) => fs.readlinkSync(`${fdDir}/${fd}`).startsWith('/memfd:')).length;
                const held = fds.length - 1 - placed;
                const expected = Math.min(wanted + held, hard === 'unlimited' ? Infinity : Number(hard));
                assert.equal(Number(soft), expected, `${limit}: the soft limit`);
            } finally {
                child.kill('SIGKILL');
                await ended;
            }
        }
    },
);

test(
    'a standard output that is closed or read by nobody does not stop the server',
    { skip: WINDOWS && 'POSIX shell redirections' },
    async () => {
        // Each row: how the user's shell hands over standard output.
        const cases = [
            ['closed', 'exec >&-; exec "$@"'],
            ['a pipe whose reader has gone', 'exec > >(exit 0); sleep 0.3; exec "$@"'],
        ];
        for (const [how, shell] of cases) {
            const port = await freePort();
            const child = launch(['--no-open', '--port', String(port)], { shell });
            const ended = new Promise((done) => child.once('exit', (code, signal) => done(signal || code)));
            try {
                const answer = await answerOnceUp(port);
                assert.ok(answer && answer.equals(PAGE_ANSWER), `stdout ${how}: serves`);
                const early = await Promise.race([ended, new Promise((r) => setTimeout(() => r(null), patient(300)))]);
                assert.equal(early, null, `stdout ${how}: still running`);
            } finally {
                child.kill('SIGKILL');
                await ended;
            }
        }
    },
);

// Last, so that the shared server has taken connections of every kind by now.
// Wine refuses the bound on retransmission that frees the sockets of clients
// that stopped reading, and says so; the system takes every other option.
test('a socket option that the system refuses is reported once, however many connections came', async () => {
    for (let i = 0; i < 3; i++) assert.ok((await exchange(server.port, get('/'))).equals(PAGE_ANSWER));
    const said = text(Buffer.from(server.stderr(), 'latin1'));
    if (WINDOWS) assert.match(said, /^TCP_MAXRT: \S.*\n$/);
    else assert.equal(said, '');
});
