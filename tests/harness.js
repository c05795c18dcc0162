// Shared helpers for the black-box suites: start the launcher as a user would,
// talk to it over real loopback sockets, and stop everything afterwards.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

// The command that runs the launcher, e.g. "build/release/torviq-pellmoor" or
// "wine build/windows/torviq-pellmoor.exe". Split on blanks.
// Without it, every launch names its own command.
const COMMAND = (process.env.LAUNCHER || '').split(' ').filter(Boolean);
// What the build tells the suites: the project version and the server's limits
// and bounds (in ms), as src/launcher.h defines them.
const VERSION = process.env.VERSION;
const LIMITS = [
    'REQUEST_MAX',
    'TABLE_MAX',
    'IDLE_MS',
    'SEND_MS',
    'LINGER_MS',
    'LINGER_BYTES',
    'MAKE_ROOM_MS',
    'ACCEPT_REST_MS',
    'WAIT_RETRY_MS',
];
const limits = Object.fromEntries(LIMITS.map((name) => [name, Number(process.env[name])]));
const missing = LIMITS.filter((name) => !(limits[name] > 0));
if (COMMAND.length > 0 && (!VERSION || missing.length > 0))
    throw new Error(
        `set VERSION and ${LIMITS.join(', ')} as the build does (build/release/tests/suite.env); missing: ${missing.join(', ') || 'VERSION'}`,
    );
const { REQUEST_MAX, TABLE_MAX, IDLE_MS, SEND_MS, LINGER_MS, LINGER_BYTES, MAKE_ROOM_MS } = limits;
const { ACCEPT_REST_MS, WAIT_RETRY_MS } = limits;
const ASSETS = process.env.ASSETS || path.join(__dirname, '..', 'assets');
// A Windows build, run under wine: console text has CRLF line breaks.
const WINDOWS = COMMAND.some((part) => part.toLowerCase().endsWith('.exe'));
// Under wine or qemu every start, opener and answer takes several times as
// long, the more so on a loaded machine: each wait of the suites for something
// to happen (or for something not to happen) is that many times longer there.
// The bounds that the server keeps are measured against their own slack instead.
// A busy machine asks for the same by PATIENCE (a factor, 1 by default), which
// the build passes on from its own setting of that name.
const EMULATED = WINDOWS || COMMAND.some((part) => /qemu/.test(path.basename(part)));
const PATIENCE = (EMULATED ? 3 : 1) * (Number(process.env.PATIENCE) > 0 ? Number(process.env.PATIENCE) : 1);
const patient = (ms) => ms * PATIENCE;

const PAGE = fs.readFileSync(path.join(ASSETS, 'index.html'));
const CAPTURE = fs.readFileSync(path.join(ASSETS, 'screenshot.png'));

// Console text as the tests compare it: Windows' CRLF becomes LF.
function text(buf) {
    const s = buf.toString('latin1');
    return WINDOWS ? s.replace(/\r\n/g, '\n') : s;
}

// The launch URL as the desktop's opener receives it. Under wine, `start` hands
// it on through wine's browser bridge, which percent-encodes blanks.
function openedUrl(url) {
    return WINDOWS ? url.replace(/ /g, '%20') : url;
}

// The wineserver of the wine session that WINEPREFIX names, or null: every
// socket of a Windows program under wine is a descriptor of that server's.
function wineserverPid(prefix = process.env.WINEPREFIX) {
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
        try {
            if (!/\/wineserver[^/]*$/.test(fs.readlinkSync(`/proc/${pid}/exe`))) continue;
            const env = fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
            if (env.includes(`WINEPREFIX=${prefix}`)) return Number(pid);
        } catch {
            // ended meanwhile, or not ours to read
        }
    }
    return null;
}

// Under wine the suites run in a session whose wineserver is up already.
// Without one, each program starts a server of its own, which holds the
// program's streams for seconds after it has ended: a suite then runs out of
// time instead of saying why, so every launch checks first.
const WINE_SESSION = WINDOWS && Boolean(process.env.WINEPREFIX) && fs.existsSync('/proc/self/exe');
// The wineserver's last words in the session's log (tests/wine-session.sh), as
// when wine 8.0's server aborts on an assertion in its socket code; or ''.
function wineLastWords(prefix) {
    try {
        return (
            fs
                .readFileSync(`${prefix}.log`, 'latin1')
                .split('\n')
                .find((l) => /wineserver.*Assertion/.test(l)) || ''
        );
    } catch {
        return ''; // no log to read
    }
}

// Each session's server once found: later checks only ask whether it still runs.
const sessionServers = new Map();
function checkWineSession(prefix) {
    if (!WINE_SESSION) return;
    const known = sessionServers.get(prefix);
    if (known !== undefined && fs.existsSync(`/proc/${known}`)) return;
    const found = wineserverPid(prefix);
    if (found !== null) {
        sessionServers.set(prefix, found);
        return;
    }
    const said = wineLastWords(prefix);
    throw new Error(`no wineserver runs for WINEPREFIX=${prefix}: the wine session has ended${said && `; ${said}`}`);
}

// A process's CPU time in clock ticks, user and system, from /proc.
function cpuTicks(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
}

// Starts the launcher with the arguments, its output streams piped. command
// replaces LAUNCHER's; shell, a bash snippet that ends in exec "$@", runs first
// (to set a limit or redirect a stream as a user's shell would); detached puts
// the launcher in a process group of its own, as a terminal does.
function launch(args, { env, cwd, command = COMMAND, shell, detached = false } = {}) {
    if (command.length === 0) throw new Error('set LAUNCHER to the command that runs the launcher');
    checkWineSession((env || process.env).WINEPREFIX);
    const argv = [...command, ...args];
    const [file, ...rest] = shell ? ['bash', '-c', shell, 'bash', ...argv] : argv;
    return spawn(file, rest, { env: env || process.env, cwd, detached, stdio: ['ignore', 'pipe', 'pipe'] });
}

// Runs the launcher to its end; resolves with { code, signal, stdout, stderr }.
function run(args, { timeoutMs = patient(20000), env, cwd, shell } = {}) {
    return new Promise((resolve, reject) => {
        const child = launch(args, { env, cwd, shell });
        const out = [];
        const err = [];
        child.stdout.on('data', (d) => out.push(d));
        child.stderr.on('data', (d) => err.push(d));
        const timer = setTimeout(() => {
            child.kill('SIGKILL');
            reject(new Error(`launcher did not end within ${timeoutMs} ms: ${args.join(' ')}`));
        }, timeoutMs);
        child.on('error', reject);
        child.on('close', (code, signal) => {
            clearTimeout(timer);
            resolve({ code, signal, stdout: text(Buffer.concat(out)), stderr: text(Buffer.concat(err)) });
        });
    });
}

// Under wine, how long a launcher is left to finish the connections a case
// has just ended before it is killed. Wine 8.0's server aborts on an assertion
// in its socket code ("sock_get_poll_events") when a process dies just as its
// poll completes, as it does when a client closes; its trace shows the close's
// poll completing, then the kill, then the abort. A user's Ctrl-C never comes
// within milliseconds of a page load; the pause keeps our stops from doing so.
const WINE_STOP_PAUSE_MS = 200;

// Kills a launcher and resolves once it has ended, its streams closed.
async function stopLauncher(child) {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const closed = new Promise((done) => child.once('close', done));
    if (WINE_SESSION) await new Promise((r) => setTimeout(r, WINE_STOP_PAUSE_MS));
    child.kill('SIGKILL');
    await closed;
}

// Starts a serving launcher on a free port (unless args name one) and resolves
// once its banner has named the port: { child, port, banner, stop() }.
function serve(args = ['--no-open', '--port', '0'], { env, timeoutMs = patient(20000), command, detached, shell } = {}) {
    return new Promise((resolve, reject) => {
        const child = launch(args, { env, command, detached, shell });
        let banner = '';
        let stderr = '';
        const stop = () => stopLauncher(child);
        const timer = setTimeout(() => {
            stop();
            reject(new Error(`no banner within ${timeoutMs} ms; stderr: ${stderr}`));
        }, timeoutMs);
        child.stderr.on('data', (d) => (stderr += d));
        child.stdout.on('data', (d) => {
            banner += text(d);
            const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(banner);
            if (m && banner.includes('(Ctrl-C to stop)\n')) {
                clearTimeout(timer);
                resolve({ child, port: Number(m[1]), banner, stop, stderr: () => stderr });
            }
        });
        child.on('error', reject);
        child.on('close', (code) => {
            clearTimeout(timer);
            reject(new Error(`launcher ended with ${code} before serving; stderr: ${stderr}`));
        });
    });
}

// Sends the request bytes (or nothing) on a fresh connection and collects the
// whole answer until the server closes: resolves with a Buffer. The default
// limit is a generic one, for suites that run without the build's facts too.
// halfClose ends our sending side after the request; readAfterMs leaves the
// answer unread that long, in the system's buffers; askAfterMs sends the request
// that long after the connection is made.
function exchange(port, request, { timeoutMs = patient(15000), halfClose = false, readAfterMs = 0, askAfterMs = 0 } = {}) {
    return new Promise((resolve, reject) => {
        const sock = net.connect(port, '127.0.0.1');
        const chunks = [];
        const timer = setTimeout(() => {
            sock.destroy();
            reject(new Error(`no complete answer within ${timeoutMs} ms`));
        }, timeoutMs);
        sock.on('connect', () => {
            if (readAfterMs > 0) {
                sock.pause();
                setTimeout(() => sock.resume(), readAfterMs);
            }
            const ask = () => {
                if (sock.destroyed) return;
                if (request !== undefined && request !== null) sock.write(request);
                if (halfClose) sock.end();
            };
            if (askAfterMs > 0) setTimeout(ask, askAfterMs);
            else ask();
        });
        sock.on('data', (d) => chunks.push(d));
        sock.on('error', (e) => {
            clearTimeout(timer);
            reject(e);
        });
        sock.on('close', () => {
            clearTimeout(timer);
            resolve(Buffer.concat(chunks));
        });
    });
}

// A port that is free right now.
function freePort() {
    return new Promise((resolve) => {
        const s = net.createServer().listen(0, '127.0.0.1', () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

// Asks for the page until the server answers, within bounds: the answer, or null.
async function answerOnceUp(port, tries = patient(100)) {
    for (let i = 0; i < tries; i++) {
        const answer = await exchange(port, 'GET / HTTP/1.1\r\n\r\n').catch(() => null);
        if (answer) return answer;
        await new Promise((r) => setTimeout(r, 50));
    }
    return null;
}

// The exact header the launcher sends for a body of this type and length.
function header(type, length) {
    return `HTTP/1.1 200 OK\r\nContent-Type: ${type}\r\nContent-Length: ${length}\r\nConnection: close\r\n\r\n`;
}

const PAGE_ANSWER = Buffer.concat([Buffer.from(header('text/html; charset=utf-8', PAGE.length)), PAGE]);
const CAPTURE_ANSWER = Buffer.concat([Buffer.from(header('image/png', CAPTURE.length)), CAPTURE]);

module.exports = {
    COMMAND,
    VERSION,
    REQUEST_MAX,
    TABLE_MAX,
    IDLE_MS,
    SEND_MS,
    LINGER_MS,
    LINGER_BYTES,
    MAKE_ROOM_MS,
    ACCEPT_REST_MS,
    WAIT_RETRY_MS,
    WINDOWS,
    EMULATED,
    patient,
    ASSETS,
    PAGE,
    CAPTURE,
    PAGE_ANSWER,
    CAPTURE_ANSWER,
    text,
    openedUrl,
    wineserverPid,
    wineLastWords,
    cpuTicks,
    launch,
    stopLauncher,
    run,
    serve,
    exchange,
    freePort,
    answerOnceUp,
    header,
};
