// The start-up banner, the launch URL and the browser opening, with a recording
// stand-in for the desktop's URL opener first on PATH.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { launch, serve, exchange, openedUrl, text, PAGE_ANSWER, WINDOWS } = require('./harness');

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
for (const name of ['xdg-open', 'open']) {
    fs.writeFileSync(path.join(dir, name), OPENER, { mode: 0o755 });
}

let runs = 0;
// An environment whose PATH finds the stand-in first, recording into a new file.
function recordingEnv() {
    const record = path.join(dir, `record-${++runs}`);
    const env = { ...process.env, PATH: `${dir}${path.delimiter}${process.env.PATH}`, PELLMOOR_RECORD: record };
    return { env, record };
}

// Waits for the stand-in's record; null when none appears in time.
async function readRecord(record, waitMs) {
    for (const end = Date.now() + waitMs; Date.now() < end; ) {
        if (fs.existsSync(record)) return fs.readFileSync(record, 'utf8');
        await new Promise((r) => setTimeout(r, 50));
    }
    return null;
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

const banner = (theme, geometry, fullscreen, url) =>
    `Pellmoor Player theme=${theme} geometry=${geometry} fullscreen=${fullscreen} ${url}\n(Ctrl-C to stop)\n`;

test('banner and launch URL for the settings that reach them', async () => {
    // Each row: arguments, theme, geometry, fullscreen, and the launch URL after the port.
    const cases = [
        [[], 'github-dark', '1600x1100', 0, '/?theme=github-dark&skin='],
        [['--fullscreen', '--theme=nord'], 'nord', '1600x1100', 1, '/?theme=nord&skin=&fullscreen'],
        [['--geometry', '--fullscreen'], 'github-dark', '--fullscreen', 0, '/?theme=github-dark&skin='],
        [['--geometry=800x600', '--skin', 'asphalt_01 asphalt_02', '--theme', 'toy hot-pink'],
            'toy hot-pink', '800x600', 0, '/?theme=toy hot-pink&skin=asphalt_01 asphalt_02'],
        [['--quiet', '--verbose'], 'github-dark', '1600x1100', 0, '/?theme=github-dark&skin='],
    ];
    for (const [args, theme, geometry, fullscreen, rest] of cases) {
        const { env, record } = recordingEnv();
        const s = await serve([...args, '--port', '0'], { env });
        try {
            const url = `http://127.0.0.1:${s.port}${rest}`;
            assert.equal(s.banner, banner(theme, geometry, fullscreen, url), JSON.stringify(args));
            const got = await readRecord(record, 10000);
            assert.equal(got, `${openedUrl(url)}\nconnected\n`, 'the opener gets exactly the launch URL, once the port answers');
        } finally {
            await s.stop();
        }
    }
});

test('a plain run with no arguments serves on 9329 and opens the browser', async () => {
    const { env, record } = recordingEnv();
    const s = await serve([], { env });
    try {
        assert.equal(s.port, 9329);
        assert.equal(s.banner, banner('github-dark', '1600x1100', 0, 'http://127.0.0.1:9329/?theme=github-dark&skin='));
        assert.equal(await readRecord(record, 10000), 'http://127.0.0.1:9329/?theme=github-dark&skin=\nconnected\n');
        assert.ok((await exchange(9329, 'GET / HTTP/1.1\r\n\r\n')).equals(PAGE_ANSWER));
    } finally {
        await s.stop();
    }
});

test('a launch URL longer than 255 characters is cut in the banner and the command', async () => {
    const skins = 'anti_slip_concrete asphalt_floor beige_wall_001 beige_wall_002 blue_plaster_wall ' +
        'brick_wall_04 brushed_concrete brushed_concrete_03 pebble_cemented_floor scuffed_cement ' +
        'green_metal_rust metal_grate_rusty rust_coarse_01 rusted_shutter';
    const { env, record } = recordingEnv();
    const s = await serve(['--skin', skins, '--fullscreen', '--port', '0'], { env });
    try {
        const url = `http://127.0.0.1:${s.port}/?theme=github-dark&skin=${skins}&fullscreen`.slice(0, 255);
        assert.equal(s.banner, banner('github-dark', '1600x1100', 1, url));
        assert.equal(await readRecord(record, 10000), `${openedUrl(url)}\nconnected\n`);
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
        const got = await readRecord(quiet.record, 10000);
        assert.match(got, /^http:\/\/127\.0\.0\.1:\d+\/\?theme=github-dark&skin=\nconnected\n$/);
        const port = Number(/:(\d+)\//.exec(got)[1]);
        assert.ok((await exchange(port, 'GET / HTTP/1.1\r\n\r\n')).equals(PAGE_ANSWER));
        assert.equal(out, '');
    } finally {
        child.kill('SIGKILL');
    }

    for (const args of [['--no-open'], ['--quiet', '--no-open']]) {
        const { env, record } = recordingEnv();
        const port = await freePort();
        const s = launch([...args, '--port', String(port)], { env });
        let printed = '';
        s.stdout.on('data', (d) => (printed += d));
        try {
            let answer = null;
            for (let i = 0; i < 100 && !answer; i++) {
                answer = await exchange(port, 'GET / HTTP/1.1\r\n\r\n').catch(() => null);
                if (!answer) await new Promise((r) => setTimeout(r, 50));
            }
            assert.ok(answer && answer.equals(PAGE_ANSWER), 'serves');
            assert.equal(await readRecord(record, 700), null, `${args}: no opener started`);
            const expected = args.includes('--quiet') ? '' : banner('github-dark', '1600x1100', 0, `http://127.0.0.1:${port}/?theme=github-dark&skin=`);
            assert.equal(text(Buffer.from(printed)), expected);
        } finally {
            s.kill('SIGKILL');
        }
    }
});

test('the opener leaves no zombie behind', { skip: (WINDOWS || process.platform !== 'linux') && 'Linux /proc' }, async () => {
    const { env, record } = recordingEnv();
    const s = await serve(['--port', '0'], { env });
    try {
        assert.notEqual(await readRecord(record, 10000), null);
        await new Promise((r) => setTimeout(r, 300));
        const children = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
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
