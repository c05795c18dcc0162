#!/usr/bin/env node
// Regenerates assets/screenshot.png, the capture that the launcher embeds:
// serves the page with the built launcher on its default settings, opens the
// launch URL in headless Chromium at 1440 px wide and captures the whole page
// height while the demo clip plays (the local stand-in clip of the browser
// suite, since the public host is out of reach), held at one moment so that
// an unchanged page gives the same bytes. The PNG is re-encoded as 8-bit RGB,
// not interlaced, with only IHDR, IDAT and IEND.
//
//   node tools/capture.js [launcher] [output.png]
//
// Defaults: build/release/torviq-pellmoor and assets/screenshot.png. Rebuild
// the launcher afterwards so that it embeds the new capture.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const kit = require('../tests/browser/kit.js');

const ROOT = path.join(__dirname, '..');
const WIDTH = 1440;
const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// Splits a PNG into its chunks: [{ type, data }].
function chunks(png) {
    if (!png.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG');
    const list = [];
    for (let at = 8; at + 12 <= png.length;) {
        const length = png.readUInt32BE(at);
        list.push({ type: png.toString('latin1', at + 4, at + 8), data: png.subarray(at + 8, at + 8 + length) });
        at += 12 + length;
    }
    return list;
}

function paeth(a, b, c) {
    const p = a + b - c;
    const pa = Math.abs(p - a);
    const pb = Math.abs(p - b);
    const pc = Math.abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// The value that a PNG filter type predicts from the left, upper and upper-left bytes.
function predict(filter, a, b, c) {
    switch (filter) {
        case 0:
            return 0;
        case 1:
            return a;
        case 2:
            return b;
        case 3:
            return (a + b) >> 1;
        case 4:
            return paeth(a, b, c);
        default:
            throw new Error(`bad PNG filter type ${filter}`);
    }
}

// Decodes an 8-bit RGB or RGBA, non-interlaced PNG into rows of RGB pixels.
function decodeRgb(png) {
    const list = chunks(png);
    const ihdr = list[0].data;
    const width = ihdr.readUInt32BE(0);
    const height = ihdr.readUInt32BE(4);
    const [depth, colour, , , interlace] = ihdr.subarray(8, 13);
    if (depth !== 8 || (colour !== 2 && colour !== 6) || interlace !== 0) {
        throw new Error(`unexpected PNG form: depth ${depth}, colour type ${colour}, interlace ${interlace}`);
    }
    const bpp = colour === 6 ? 4 : 3;
    const raw = zlib.inflateSync(Buffer.concat(list.filter((c) => c.type === 'IDAT').map((c) => c.data)));
    const stride = width * bpp;
    const rgb = Buffer.alloc(width * height * 3);
    let prev = Buffer.alloc(stride);
    for (let y = 0; y < height; y++) {
        const filter = raw[y * (stride + 1)];
        const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
        for (let i = 0; i < stride; i++) {
            const a = i >= bpp ? line[i - bpp] : 0;
            const b = prev[i];
            const c = i >= bpp ? prev[i - bpp] : 0;
            line[i] = (line[i] + predict(filter, a, b, c)) & 0xff;
        }
        for (let x = 0; x < width; x++) line.copy(rgb, (y * width + x) * 3, x * bpp, x * bpp + 3);
        prev = line;
    }
    return { width, height, rgb };
}

// Filters one RGB row with each of the five filters and keeps the one whose
// bytes, read as signed, sum smallest: the usual heuristic for small files.
function filterRow(line, prev) {
    let best = null;
    let bestCost = Infinity;
    for (let f = 0; f < 5; f++) {
        const out = Buffer.alloc(line.length + 1);
        out[0] = f;
        let cost = 0;
        for (let i = 0; i < line.length; i++) {
            const a = i >= 3 ? line[i - 3] : 0;
            const b = prev[i];
            const c = i >= 3 ? prev[i - 3] : 0;
            const value = (line[i] - predict(f, a, b, c)) & 0xff;
            out[i + 1] = value;
            cost += value < 128 ? value : 256 - value;
        }
        if (cost < bestCost) {
            best = out;
            bestCost = cost;
        }
    }
    return best;
}

function chunk(type, data) {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(kit.crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
}

// Writes 8-bit RGB, non-interlaced: signature, IHDR, one IDAT, IEND; no ancillary chunk.
function encodeRgb({ width, height, rgb }) {
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0);
    ihdr.writeUInt32BE(height, 4);
    ihdr.set([8, 2, 0, 0, 0], 8);
    const stride = width * 3;
    const rows = [];
    let prev = Buffer.alloc(stride);
    for (let y = 0; y < height; y++) {
        const line = rgb.subarray(y * stride, (y + 1) * stride);
        rows.push(filterRow(line, prev));
        prev = line;
    }
    const idat = zlib.deflateSync(Buffer.concat(rows), { level: 9, memLevel: 9 });
    return Buffer.concat([SIGNATURE, chunk('IHDR', ihdr), chunk('IDAT', idat), chunk('IEND', Buffer.alloc(0))]);
}

// The moment the capture shows, held still so that every run gives the same
// bytes: the clip's frame at FRAME_TIME, Chromium's own video controls FADE_MS
// into the fade-out that starts with playback, and the timeline's played part
// PLAYED_PX wide, as the controls drew it at their last time update, about
// 0.1 s before that frame. These are the committed capture's; PLAYED_PX holds
// for the page's present layout only.
const FRAME_TIME = 3.63;
const FADE_MS = 582;
const PLAYED_PX = 388.5;
// The timeline's played part, inside the video's shadow tree; the volume
// slider has one of the same name.
const PLAYED_PART = ['-webkit-media-controls-timeline', '-internal-track-segment-highlight-before'];

// Finds the node with the first pseudo attribute in the tree under node, then
// the next one under that, and so on; returns its backend node id.
function findPart(node, [pseudo, ...rest]) {
    if (!pseudo) return node.backendNodeId;
    if ((node.attributes || []).includes(pseudo)) return findPart(node, rest);
    for (const child of [...(node.children || []), ...(node.shadowRoots || [])]) {
        const found = findPart(child, [pseudo, ...rest]);
        if (found) return found;
    }
    return null;
}

// The object id of the part of the video's own controls that the pseudo
// attributes lead to.
async function controlsPart(cdp, pseudos) {
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: 'video' });
    const { node } = await cdp.send('DOM.describeNode', { nodeId, depth: -1, pierce: true });
    const found = findPart(node, pseudos);
    if (!found) throw new Error(`the video's controls have no ${pseudos.join(' ')}`);
    const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: found });
    return object.objectId;
}

// Resolves once the page has drawn two more frames.
function nextFrames(page) {
    return page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// Holds the page at the moment above: the clip at its frame, the controls'
// transitions (frozen from the start) at FADE_MS, the timeline at PLAYED_PX.
async function holdStill(page, cdp, transitions) {
    await page.evaluate(
        (time) =>
            new Promise((done) => {
                vv.playbackRate = 0;
                vv.addEventListener('seeked', done, { once: true });
                vv.currentTime = time;
            }),
        FRAME_TIME,
    );
    // After the controls have drawn the seek.
    await nextFrames(page);
    await cdp.send('Runtime.callFunctionOn', {
        objectId: await controlsPart(cdp, PLAYED_PART),
        functionDeclaration: 'function (width) { this.style.width = width; }',
        arguments: [{ value: `${PLAYED_PX}px` }],
    });
    await cdp.send('Animation.seekAnimations', { animations: [...transitions], currentTime: FADE_MS });
}

// Opens the launch URL and, once the clock follows the playing clip, captures
// the page held still; again until two captures in a row agree (at most 5).
async function capture(url) {
    const browser = await kit.launch('chromium');
    try {
        const page = await browser.newPage();
        await page.setViewport({ width: WIDTH, height: 1000 });
        await kit.routeOutside(page);
        const cdp = await page.createCDPSession();
        // The CSS transitions running now: the controls' fade-out, which the
        // seek in holdStill starts again.
        const transitions = new Set();
        cdp.on('Animation.animationStarted', ({ animation }) => {
            if (animation.type === 'CSSTransition') transitions.add(animation.id);
        });
        cdp.on('Animation.animationCanceled', ({ id }) => transitions.delete(id));
        await cdp.send('DOM.enable');
        await cdp.send('Animation.enable');
        // Transitions start but do not run; holdStill sets their time.
        await cdp.send('Animation.setPlaybackRate', { playbackRate: 0 });
        await page.goto(url);
        await page.waitForFunction(
            () =>
                !vv.paused &&
                vv.readyState >= 3 &&
                vv.currentTime > 3.5 &&
                / · PLAYING$/.test(document.getElementById('playclock').textContent) &&
                !document.getElementById('playclock').textContent.startsWith('00:00 / 00:00'),
            { timeout: 30000, polling: 100 },
        );
        await page.evaluate(() => document.fonts.ready);
        await holdStill(page, cdp, transitions);
        let last = null;
        for (let tries = 0; tries < 5; tries++) {
            await nextFrames(page);
            const shot = Buffer.from(await page.screenshot({ fullPage: true, type: 'png' }));
            if (last && shot.equals(last)) return shot;
            last = shot;
        }
        throw new Error('five captures in a row all differed');
    } finally {
        await browser.close();
    }
}

// Whether two decoded pictures hold the same pixels.
function samePixels(a, b) {
    return a.width === b.width && a.height === b.height && a.rgb.equals(b.rgb);
}

async function main() {
    const launcher = path.resolve(process.argv[2] || path.join(ROOT, 'build', 'release', 'torviq-pellmoor'));
    const output = path.resolve(process.argv[3] || path.join(ROOT, 'assets', 'screenshot.png'));
    const { child, url } = await kit.startLauncher(launcher);
    try {
        const shot = decodeRgb(await capture(url));
        if (shot.width !== WIDTH) throw new Error(`captured ${shot.width} px wide, not ${WIDTH}`);
        // zlib's output differs between its versions (Node 18's system zlib,
        // Node 20's own), so a capture of the same pixels is left as it is.
        if (fs.existsSync(output) && samePixels(decodeRgb(fs.readFileSync(output)), shot)) {
            console.log(`left ${output} as it was: the same ${shot.width}x${shot.height} pixels, from ${url}`);
            return;
        }
        const png = encodeRgb(shot);
        fs.writeFileSync(output, png);
        console.log(`wrote ${output}: ${shot.width}x${shot.height}, ${png.length} bytes, from ${url}`);
    } finally {
        child.kill('SIGKILL');
    }
}

main().catch((e) => {
    console.error(`capture: ${e.message}`);
    process.exit(1);
});
