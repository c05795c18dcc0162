// Browser side of the page suites and the capture tool: Debian's Chromium and
// Firefox ESR, both driven by puppeteer-core (Chromium over CDP, Firefox over
// WebDriver BiDi), with every outside host the page reaches routed to local
// fixtures, since the machine has no network.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const puppeteer = require('puppeteer-core');

const FIXTURES = path.join(__dirname, 'fixtures');
const DEMO_CLIP = 'https://interactive-examples.mdn.mozilla.net/media/cc0-videos/flower.mp4';
const SECOND_CLIP = 'https://test-videos.co.uk/vids/bigbuckbunny/mp4/h264/720/Big_Buck_Bunny_720_10s_5MB.mp4';
const EMBED_HOST = 'https://www.youtube-nocookie.com';

// A short H.264 clip (12 s, 320x180) standing in for both public clips.
const CLIP = fs.readFileSync(path.join(FIXTURES, 'clip.mp4'));

// The engines a suite runs in, as BROWSERS names them (both by default).
const ENGINES = (process.env.BROWSERS || 'chromium firefox').split(/[\s,]+/).filter(Boolean);

// The system's browser of that name, found on PATH: never one a tool downloads.
function browserPath(names, hint) {
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        for (const name of names) {
            const candidate = path.join(dir, name);
            try {
                fs.accessSync(candidate, fs.constants.X_OK);
                return candidate;
            } catch {
                // not in this directory
            }
        }
    }
    throw new Error(`${names[0]} not found on PATH (${hint})`);
}

// Firefox settings for a fresh profile: nothing of its own reaches out to the
// network, and no first-run page or prompt gets in the way.
const FIREFOX_PREFS = {
    'app.update.disabledForTesting': true,
    'browser.safebrowsing.malware.enabled': false,
    'browser.safebrowsing.phishing.enabled': false,
    'browser.shell.checkDefaultBrowser': false,
    'datareporting.policy.dataSubmissionEnabled': false,
    'extensions.update.enabled': false,
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'network.dns.disablePrefetch': true,
    'network.http.speculative-parallel-limit': 0,
    'services.settings.server': 'http://127.0.0.1:9/',
    'toolkit.telemetry.enabled': false,
};

// Headless Chromium or Firefox with nothing of its own reaching out. Firefox
// takes further prefs (firefoxPrefs) for what it can only be told at launch,
// such as a user's contrast and colour settings; timeout bounds the start.
function launch(engine = 'chromium', { firefoxPrefs = {}, timeout = 60000 } = {}) {
    if (engine === 'firefox') {
        return puppeteer.launch({
            browser: 'firefox',
            protocol: 'webDriverBiDi',
            executablePath: browserPath(['firefox-esr', 'firefox'], 'apt-get install firefox-esr'),
            headless: true,
            extraPrefsFirefox: { ...FIREFOX_PREFS, ...firefoxPrefs },
            timeout,
        });
    }
    if (engine !== 'chromium') throw new Error(`unknown engine ${engine}`);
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
    return puppeteer.launch({
        browser: 'chrome',
        executablePath: browserPath(['chromium', 'chromium-browser'], 'apt-get install chromium'),
        headless: true,
        args,
        timeout,
    });
}

// Starts the launcher without the browser opening (further arguments, such as
// a port, after --no-open); resolves with the child and the launch URL from
// its banner.
function startLauncher(command, args = []) {
    return new Promise((resolve, reject) => {
        const child = spawn(command, ['--no-open', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        let err = '';
        const timer = setTimeout(() => {
            child.kill('SIGKILL');
            reject(new Error(`no banner within 20 s; stderr: ${err}`));
        }, 20000);
        child.stderr.on('data', (d) => (err += d));
        child.stdout.on('data', (d) => {
            out += d;
            const m = /http:\/\/127\.0\.0\.1:\d+\/\S*/.exec(out);
            if (m) {
                clearTimeout(timer);
                resolve({ child, url: m[0] });
            }
        });
        child.on('error', reject);
        child.on('exit', (code) => {
            clearTimeout(timer);
            reject(new Error(`launcher ended with ${code}; stderr: ${err}`));
        });
    });
}

// The CRC-32 of PNG chunks and zip (reflected polynomial 0xedb88320), made
// here since zlib.crc32 is newer than the Node 18 that Debian 12 ships.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});
function crc32(bytes) {
    let c = 0xffffffff;
    for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

// Answers a media request from memory, honouring Range so that seeking works.
function fulfilMedia(request, body, type) {
    const range = /bytes=(\d*)-(\d*)/.exec(request.headers().range || '');
    if (!range) {
        return request.respond({
            status: 200,
            body,
            headers: { 'content-type': type, 'accept-ranges': 'bytes', 'content-length': String(body.length) },
        });
    }
    let start = range[1] === '' ? body.length - Number(range[2]) : Number(range[1]);
    let end = range[1] === '' || range[2] === '' ? body.length - 1 : Math.min(Number(range[2]), body.length - 1);
    start = Math.max(0, start);
    if (start > end) {
        return request.respond({ status: 416, headers: { 'content-range': `bytes */${body.length}` }, body: '' });
    }
    const part = body.subarray(start, end + 1);
    return request.respond({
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

const LOCAL = /^(https?:\/\/127\.0\.0\.1[:/]|blob:|data:|about:)/;
const YOUTUBE = /^https:\/\/([a-z0-9-]+\.)*(youtube-nocookie\.com|youtube\.com|youtu\.be)\//;

// Routes the two public clips and the YouTube hosts of a page to fixtures and
// refuses anything else from outside; with offline, the clips are refused too.
// Returns the lists of embed addresses and of all addresses requested.
async function routeOutside(page, { offline = false } = {}) {
    const embeds = [];
    const requests = [];
    await page.setRequestInterception(true);
    const answer = (request) => {
        const url = request.url();
        requests.push(url);
        if (LOCAL.test(url)) return request.continue();
        if (!offline && (url.startsWith(DEMO_CLIP) || url.startsWith(SECOND_CLIP))) {
            return fulfilMedia(request, CLIP, 'video/mp4');
        }
        if (YOUTUBE.test(url)) {
            embeds.push(url);
            return request.respond({
                status: 200,
                contentType: 'text/html; charset=utf-8',
                body: '<!doctype html><title>embed</title><body style="background:#222;color:#eee">embedded player</body>',
            });
        }
        return request.abort();
    };
    // A request can end before it is answered (its page navigated or closed, a
    // media range request was cancelled): then there is nothing left to answer.
    page.on('request', (request) => Promise.resolve(answer(request)).catch(() => {}));
    return { embeds, requests };
}

// Folders made by tempFile, removed when the suite's process ends.
const TEMP_DIRS = [];
process.on('exit', () => {
    for (const dir of TEMP_DIRS) fs.rmSync(dir, { recursive: true, force: true });
});

// A file of the given bytes in a fresh temporary folder, for uploadFile.
function tempFile(name, bytes) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pellmoor-'));
    TEMP_DIRS.push(dir);
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    return file;
}

// The pixels of a screenshot: 8-bit RGB or RGBA, not interlaced, as both
// engines write them. Returns { width, height, at(x, y) -> [r, g, b] }.
function decodePng(png) {
    const idat = [];
    let width = 0;
    let height = 0;
    let channels = 0;
    for (let at = 8; at + 12 <= png.length; at += 12 + png.readUInt32BE(at)) {
        const type = png.toString('latin1', at + 4, at + 8);
        const data = png.subarray(at + 8, at + 8 + png.readUInt32BE(at));
        if (type === 'IHDR') {
            [width, height] = [data.readUInt32BE(0), data.readUInt32BE(4)];
            channels = { 2: 3, 6: 4 }[data[9]];
            if (data[8] !== 8 || !channels || data[12] !== 0) throw new Error('not an 8-bit RGB(A) PNG');
        }
        if (type === 'IDAT') idat.push(data);
    }
    const raw = zlib.inflateSync(Buffer.concat(idat));
    const stride = width * channels;
    const pixels = Buffer.alloc(height * stride);
    for (let y = 0; y < height; y++) {
        const filter = raw[y * (stride + 1)];
        const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        for (let i = 0; i < stride; i++) {
            const a = i >= channels ? pixels[y * stride + i - channels] : 0;
            const b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
            const c = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels] : 0;
            const p = a + b - c;
            const paeth =
                Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
            const predictor = [0, a, b, (a + b) >> 1, paeth][filter];
            pixels[y * stride + i] = (line[i] + predictor) & 255;
        }
    }
    const at = (x, y) => {
        const i = y * stride + x * channels;
        return [pixels[i], pixels[i + 1], pixels[i + 2]];
    };
    return { width, height, at };
}

module.exports = {
    FIXTURES,
    DEMO_CLIP,
    SECOND_CLIP,
    EMBED_HOST,
    CLIP,
    ENGINES,
    launch,
    startLauncher,
    crc32,
    routeOutside,
    tempFile,
    decodePng,
};
