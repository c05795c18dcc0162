// What the page suites (the *.test.js files beside this one) share: the
// launcher serving the page, a browser per engine with a fresh context per
// page, and the helpers that several files use. Each file runs in its own node
// process, so the files run at the same time.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const harness = require('../harness.js');
const kit = require('./kit.js');

// axe-core, injected into the page by the accessibility tests.
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// The page's palette table, the one home of the themes and their colours:
// [name, background, panel, text, accent] in the table's order. The launcher's
// names are held against it by the name-list suite.
function pagePalettes() {
    const table = /\bconst THEMES\s*=\s*(\{[\s\S]*?\});/.exec(harness.PAGE.toString('utf8'));
    assert.ok(table, 'the page has a THEMES table');
    return Object.entries(JSON.parse(table[1])).map(([name, colours]) => [name, ...colours]);
}
const THEMES = pagePalettes();
const PALETTE = Object.fromEntries(THEMES.map(([name, ...colours]) => [name, colours]));

// WCAG contrast of two 8-bit sRGB colours.
function contrast(a, b) {
    const lum = (c) =>
        c
            .map((v) => v / 255)
            .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
            .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
}

const hexRgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// An element's text and a field's value, by selector.
const textOf = (page, selector) => page.$eval(selector, (e) => e.textContent);
const fieldValue = (page, selector) => page.$eval(selector, (e) => e.value);

// Sets a field's value as typing or dragging would, with its input and change events.
function fill(page, selector, value) {
    return page.$eval(
        selector,
        (e, x) => {
            e.value = x;
            e.dispatchEvent(new Event('input', { bubbles: true }));
            e.dispatchEvent(new Event('change', { bubbles: true }));
        },
        value,
    );
}

// Chooses the file (or none) in the file picker, as the file dialog does.
async function chooseFile(page, file) {
    const input = await page.$('#file');
    await input.uploadFile(...(file ? [file] : []));
    await input.dispose();
}

// Every text of the framed page with its colour and what lies behind it, as
// 8-bit sRGB: the colour through a canvas, the background composited from
// the window up through every ancestor's background colour. Accent marks
// the texts on the --acc fills (badge and bar buttons).
function textsAndBackgrounds() {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const cx = canvas.getContext('2d', { willReadFrequently: true });
    const rgba = (colour) => {
        cx.clearRect(0, 0, 1, 1);
        cx.fillStyle = colour;
        cx.fillRect(0, 0, 1, 1);
        const d = cx.getImageData(0, 0, 1, 1).data;
        return [d[0], d[1], d[2], d[3] / 255];
    };
    const over = (top, below) => below.map((c, i) => top[i] * top[3] + c * (1 - top[3]));
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility === 'visible';
    const frame = document.getElementById('playerframe');
    const holders = new Set();
    const walker = document.createTreeWalker(frame, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const e = n.parentElement;
        if (n.data.trim() && !e.closest('script,style,option') && shown(e)) holders.add(e);
    }
    // Form controls draw their own text: the selects and the file picker's label.
    frame.querySelectorAll('select,input[type=file]').forEach((e) => shown(e) && holders.add(e));
    return [...holders].map((e) => {
        const chain = [];
        for (let a = e; a; a = a.parentElement) chain.unshift(a);
        let background = [255, 255, 255];
        for (const a of chain) background = over(rgba(getComputedStyle(a).backgroundColor), background);
        const colour = rgba(getComputedStyle(e).color);
        return {
            what: `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''} "${(e.textContent || e.value || '').trim().slice(0, 24)}"`,
            accent: e.matches('.badge, .bar button'),
            // Not the fixed green of the overlay, nor a form control's own colours.
            themed: !e.matches('.badge, .bar button, .playing, select, input'),
            colour: over(colour, background).map(Math.round),
            background: background.map(Math.round),
        };
    });
}

// One engine's part of a suite: its own browser and the helpers that open and
// watch pages in it; server() gives the file's launcher.
function engineSuite(engine, server) {
    let browser;
    const pageErrors = [];
    const classViolations = [];

    before(async () => {
        browser = await kit.launch(engine, { timeout: harness.patient(60000) });
        // The stand-in clips are H.264, which Debian's Firefox decodes through
        // the libavcodec that firefox-esr recommends: say so rather than time out.
        const page = await browser.newPage();
        const h264 = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E"'));
        await page.close();
        assert.ok(h264, `${engine} cannot play H.264 video (for Firefox, install libavcodec)`);
    });

    after(async () => {
        if (browser) await browser.close();
    });

    // Records, from the first byte on, any element that ever carries glow or crt.
    function watchClasses() {
        const seen = [];
        const check = (el) => {
            if (el.classList && (el.classList.contains('glow') || el.classList.contains('crt'))) {
                seen.push(`${el.tagName}.${el.className}`);
            }
        };
        new MutationObserver((records) => {
            for (const r of records) {
                check(r.target);
                r.addedNodes.forEach((n) => {
                    check(n);
                    if (n.querySelectorAll) n.querySelectorAll('*').forEach(check);
                });
            }
        }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
        window.__class_violations = seen;
    }

    // Replaces the page's setTimeout with one whose callbacks run only from
    // window.__run_for(ms), which moves a private clock on by ms.
    function installFakeTimeouts() {
        let now = 0;
        const queue = [];
        window.setTimeout = (fn, ms = 0) => {
            queue.push({ at: now + Number(ms), seq: queue.length, fn });
            return queue.length;
        };
        window.__run_for = (ms) => {
            const end = now + ms;
            for (;;) {
                queue.sort((a, b) => a.at - b.at || a.seq - b.seq);
                if (queue.length === 0 || queue[0].at > end) break;
                const next = queue.shift();
                now = next.at;
                next.fn();
            }
            now = end;
        };
    }

    // A new page in the context, whose navigations and waits without a
    // bound of their own (puppeteer's 30 s) allow for a busy machine.
    async function newPage(context) {
        const page = await context.newPage();
        page.setDefaultTimeout(harness.patient(30000));
        return page;
    }

    // Opens the page at the given query in a fresh browser context. With
    // fakeTimeouts the page's setTimeout only runs when the test says so.
    // Another browser (inBrowser) or another server (origin) may stand in.
    async function open(
        query = '',
        { viewport = { width: 1280, height: 900 }, fakeTimeouts = false, offline = false, inBrowser = browser, origin = null } = {},
    ) {
        const context = await inBrowser.createBrowserContext();
        const page = await newPage(context);
        await page.setViewport(viewport);
        const { embeds, requests } = await kit.routeOutside(page, { offline });
        page.on('pageerror', (e) => pageErrors.push(`${engine} ${query}: ${e.message}`));
        await page.evaluateOnNewDocument(watchClasses);
        if (fakeTimeouts) await page.evaluateOnNewDocument(installFakeTimeouts);
        await page.goto(`${origin || `http://127.0.0.1:${server().port}`}/${query}`);
        // Once only, so that a test may close early and also leave it to t.after.
        let closed = null;
        const close = () => {
            closed ??= (async () => {
                try {
                    const seen = await page.evaluate(() => [
                        ...window.__class_violations,
                        ...[...document.querySelectorAll('.glow,.crt')].map((e) => e.tagName),
                    ]);
                    classViolations.push(...seen);
                } finally {
                    await context.close();
                }
            })();
            return closed;
        };
        return { page, context, embeds, requests, close };
    }

    // Waits until fn(arg) is true in the page; fails with the label after 15 s.
    async function until(page, fn, arg, label) {
        try {
            await page.waitForFunction(fn, { timeout: harness.patient(15000), polling: 50 }, arg);
        } catch (e) {
            throw new Error(`timed out waiting for ${label}: ${e.message}`);
        }
    }

    // Polls a condition on the test's side (requests seen and the like), for at most 10 s.
    async function eventually(fn, label) {
        for (let i = 0; i < harness.patient(200); i++) {
            if (fn()) return;
            await new Promise((r) => setTimeout(r, 50));
        }
        throw new Error(`timed out waiting for ${label}`);
    }

    // Pauses the video and waits for a seek to finish at about the given time.
    async function seekPaused(page, seconds) {
        await page.evaluate((s) => {
            v.pause();
            v.currentTime = s;
        }, seconds);
        await until(page, (s) => !v.seeking && Math.abs(v.currentTime - s) < 0.05, seconds, `seek to ${seconds}`);
    }

    // The checks over every page the engine's tests opened, run after them.
    function finish() {
        test('no element ever carried glow or crt', () => {
            assert.deepEqual(classViolations, []);
        });

        test('no page script threw', () => {
            assert.deepEqual(pageErrors, []);
        });
    }

    return {
        engine,
        get browser() {
            return browser;
        },
        get server() {
            return server();
        },
        pageErrors,
        patient: harness.patient,
        newPage,
        open,
        until,
        eventually,
        seekPaused,
        finish,
    };
}

// The tests of one file, declared by body(s) in every engine, against one
// launcher that serves the page on a free port for the whole file.
function pageSuite(body) {
    let server;

    before(async () => {
        server = await harness.serve();
    });

    after(async () => {
        if (server) await server.stop();
    });

    for (const engine of kit.ENGINES) {
        describe(engine, () => {
            const s = engineSuite(engine, () => server);
            body(s);
            s.finish();
        });
    }
}

module.exports = { AXE_SOURCE, THEMES, PALETTE, contrast, hexRgb, textOf, fieldValue, fill, chooseFile, textsAndBackgrounds, pageSuite };
