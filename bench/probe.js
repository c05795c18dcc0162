'use strict';
// Small loopback helpers for bench/run.sh, each bounded in time:
//   node probe.js port                      print a free TCP port on 127.0.0.1
//   node probe.js get PORT PATH FILE TYPE   wait (up to 10 s) for a server, fetch PATH
//                                           once and check status, type and body
//   node probe.js startup RUNS PORT CMD...  start CMD RUNS times; print the median,
//                                           minimum and maximum milliseconds from
//                                           the spawn to the first complete page
const net = require('net');
const fs = require('fs');
const { spawn } = require('child_process');

const HOST = '127.0.0.1';
const WAIT_MS = 10000;

function freePort() {
    return new Promise((resolve, reject) => {
        const srv = net.createServer();
        srv.on('error', reject);
        srv.listen(0, HOST, () => {
            const { port } = srv.address();
            srv.close(() => resolve(port));
        });
    });
}

// One request on a fresh connection, read to the server's close.
function fetchOnce(port, path, timeoutMs) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        const sock = net.connect({ host: HOST, port });
        sock.setNoDelay(true);
        sock.setTimeout(timeoutMs, () => sock.destroy(new Error('timed out')));
        sock.on('connect', () => sock.write(`GET ${path} HTTP/1.1\r\nHost: ${HOST}:${port}\r\nConnection: close\r\n\r\n`));
        sock.on('data', (c) => chunks.push(c));
        sock.on('error', reject);
        sock.on('end', () => resolve(Buffer.concat(chunks)));
    });
}

// Splits a raw answer into status, headers (lower-cased names) and body.
function parseAnswer(raw) {
    const end = raw.indexOf('\r\n\r\n');
    if (end < 0) return null;
    const lines = raw.subarray(0, end).toString('latin1').split('\r\n');
    const headers = {};
    for (const line of lines.slice(1)) {
        const colon = line.indexOf(':');
        if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    return { status: lines[0], headers, body: raw.subarray(end + 4) };
}

// A complete answer: a header block and exactly Content-Length body bytes.
function complete(raw) {
    const a = parseAnswer(raw);
    return a !== null && a.body.length === Number(a.headers['content-length']);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function get(port, path, file, type) {
    const deadline = Date.now() + WAIT_MS;
    let raw = null;
    while (raw === null && Date.now() < deadline) {
        try {
            raw = await fetchOnce(port, path, 5000);
        } catch {
            await sleep(20);
        }
    }
    if (raw === null) throw new Error(`no answer on port ${port} within ${WAIT_MS} ms`);
    const a = parseAnswer(raw);
    const want = fs.readFileSync(file);
    const problems = [];
    if (a === null) problems.push('no header block');
    else {
        if (!/^HTTP\/1\.[01] 200 /.test(a.status)) problems.push(`status "${a.status}"`);
        // python's server names no charset; the media type must agree.
        const got = String(a.headers['content-type']);
        if (got.split(';')[0] !== type.split(';')[0]) problems.push(`type "${got}"`);
        if (!a.body.equals(want)) problems.push(`body of ${a.body.length} bytes, not the ${want.length} of ${file}`);
    }
    if (problems.length) throw new Error(`port ${port} ${path}: ${problems.join(', ')}`);
}

// Retries at once on a refused connection, so that the figure is the server's
// start-up and not a polling interval.
async function firstPageMs(port, cmd, args) {
    const t0 = process.hrtime.bigint();
    const child = spawn(cmd, args, { stdio: 'ignore' });
    const exited = new Promise((r) => child.on('exit', r));
    child.on('error', () => {}); // a failed spawn shows as the exit code below
    let ms = null;
    try {
        while (ms === null) {
            if (Number(process.hrtime.bigint() - t0) / 1e6 > WAIT_MS) throw new Error(`${cmd}: no answer`);
            try {
                const raw = await fetchOnce(port, '/', 5000);
                if (complete(raw)) ms = Number(process.hrtime.bigint() - t0) / 1e6;
            } catch {
                if (child.exitCode !== null || child.pid === undefined) throw new Error(`${cmd} exited with ${child.exitCode}`);
            }
        }
    } finally {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(timer);
    }
    return ms;
}

async function startup(runs, port, cmd, args) {
    const times = [];
    for (let i = 0; i < runs; i++) times.push(await firstPageMs(port, cmd, args));
    times.sort((a, b) => a - b);
    const mid = times.length >> 1;
    const median = times.length % 2 ? times[mid] : (times[mid - 1] + times[mid]) / 2;
    console.log(`${median.toFixed(2)} ${times[0].toFixed(2)} ${times[times.length - 1].toFixed(2)}`);
}

async function main() {
    const [what, ...rest] = process.argv.slice(2);
    if (what === 'port') console.log(await freePort());
    else if (what === 'get') await get(Number(rest[0]), rest[1], rest[2], rest[3]);
    else if (what === 'startup') await startup(Number(rest[0]), Number(rest[1]), rest[2], rest.slice(3));
    else throw new Error(`unknown command ${what}`);
}

main().catch((e) => {
    console.error(`probe: ${e.message}`);
    process.exit(1);
});
