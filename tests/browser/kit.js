// Browser side of the page suites and the capture tool: Debian's Chromium
// driven by playwright-core, with every outside host the page reaches routed
// to local fixtures, since the machine has no network.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const FIXTURES = path.join(__dirname, 'fixtures');
const DEMO_CLIP = 'https://interactive-examples.mdn.mozilla.net/media/cc0-videos/flower.mp4';
const SECOND_CLIP = 'https://test-videos.co.uk/vids/bigbuckbunny/mp4/h264/720/Big_Buck_Bunny_720_10s_5MB.mp4';
const EMBED_HOST = 'https://www.youtube-nocookie.com';

// A short H.264 clip (12 s, 320x180) standing in for both public clips.
const CLIP = fs.readFileSync(path.join(FIXTURES, 'clip.mp4'));

// The system's chromium, found on PATH: never a browser a tool downloads.
function chromium_path() {
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        for (const name of ['chromium', 'chromium-browser']) {
            const candidate = path.join(dir, name);
            try {
                fs.accessSync(candidate, fs.constants.X_OK);
                return candidate;
            } catch {
                // not in this directory
            }
        }
    }
    throw new Error('chromium not found on PATH (apt-get install chromium)');
}

// Headless Chromium with nothing of its own reaching out to the network.
function launch() {
    const args = [
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
    ];
    // Chromium refuses its sandbox as root.
    if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
    return chromium.launch({ executablePath: chromium_path(), headless: true, args, timeout: 60000 });
}

// Answers a media request from memory, honouring Range so that seeking works.
function fulfil_media(route, body, type) {
    const range = /bytes=(\d*)-(\d*)/.exec(route.request().headers().range || '');
    if (!range) {
        return route.fulfill({
            status: 200,
            body,
            headers: { 'content-type': type, 'accept-ranges': 'bytes', 'content-length': String(body.length) },
        });
    }
    let start = range[1] === '' ? body.length - Number(range[2]) : Number(range[1]);
    let end = range[1] === '' || range[2] === '' ? body.length - 1 : Math.min(Number(range[2]), body.length - 1);
    start = Math.max(0, start);
    if (start > end) {
        return route.fulfill({ status: 416, headers: { 'content-range': `bytes */${body.length}` } });
    }
    const part = body.subarray(start, end + 1);
    return route.fulfill({
        status: 206,
        body: part,
        headers: {
            'content-type': type,
            'accept-ranges': 'bytes',
            'content-range': `bytes ${start}-${end}/${body.length}`,
            'content-length': String(part.length),
        },
    });
}

// Routes the two public clips and the YouTube hosts of a context to fixtures.
// Returns the list of embed addresses requested, for the tests to inspect.
async function route_outside(context) {
    const embeds = [];
    // Anything else from outside is refused; later routes take precedence.
    await context.route(/^(?!https?:\/\/127\.0\.0\.1[:/]|blob:|data:)/, (route) => route.abort());
    const clip = (route) => fulfil_media(route, CLIP, 'video/mp4');
    await context.route(`${DEMO_CLIP}*`, clip);
    await context.route(`${SECOND_CLIP}*`, clip);
    await context.route(/^https:\/\/([a-z0-9-]+\.)*(youtube-nocookie\.com|youtube\.com|youtu\.be)\//, (route) => {
        embeds.push(route.request().url());
        return route.fulfill({
            status: 200,
            contentType: 'text/html; charset=utf-8',
            body: '<!doctype html><title>embed</title><body style="background:#222;color:#eee">embedded player</body>',
        });
    });
    return embeds;
}

// Folders made by temp_file, removed when the suite's process ends.
const TEMP_DIRS = [];
process.on('exit', () => {
    for (const dir of TEMP_DIRS) fs.rmSync(dir, { recursive: true, force: true });
});

// A file of the given bytes in a fresh temporary folder, for setInputFiles.
function temp_file(name, bytes) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pellmoor-'));
    TEMP_DIRS.push(dir);
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    return file;
}

module.exports = { FIXTURES, DEMO_CLIP, SECOND_CLIP, EMBED_HOST, CLIP, launch, route_outside, temp_file };
