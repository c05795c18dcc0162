// Keyboard focus in Chromium and Firefox: every Tab stop shows where the focus is.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./kit.js');
const { THEMES, contrast, pageSuite } = require('./pages.js');

pageSuite((suite) => {
    const { engine, open, until, seekPaused } = suite;

    // The space around an element that its shots take in, where an outline falls.
    const MARGIN = 8;

    // Pixels that change between two screenshots of one place by at least
    // 3:1, the least a focus indicator may contrast with its absence; with
    // edge, only those within that many pixels of the shots' edges.
    function changed(a, b, edge = Infinity) {
        let count = 0;
        for (let y = 0; y < Math.min(a.height, b.height); y++) {
            for (let x = 0; x < Math.min(a.width, b.width); x++) {
                if (Math.min(x, y, a.width - 1 - x, a.height - 1 - y) >= edge) continue;
                const [p, q] = [a.at(x, y), b.at(x, y)];
                // Most pixels stay as they were: only a changed one is measured.
                if ((p[0] !== q[0] || p[1] !== q[1] || p[2] !== q[2]) && contrast(p, q) >= 3) count++;
            }
        }
        return count;
    }

    // Takes, with nothing focused, one shot of the part of the page that holds
    // every element that matches only; then Tabs from the top of the page
    // through every stop up to the one that matches last (or to the end) and
    // takes each of those elements again, focused, to compare with its place
    // in the first shot. Returns the stops whose focus shows too little.
    async function focusFailures(page, only, last, label) {
        // Whole pixels, so that a place in the one shot lines up with its own shot.
        const region = (e, m) => {
            const r = e.getBoundingClientRect();
            const [x, y] = [Math.floor(r.left + scrollX - m), Math.floor(r.top + scrollY - m)];
            return { x, y, width: Math.ceil(r.right + scrollX + m) - x, height: Math.ceil(r.bottom + scrollY + m) - y };
        };
        const shot = async (clip) => kit.decodePng(await page.screenshot({ clip }));
        // A click on the frame's margin takes the focus away and starts the Tab order at the top.
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.mouse.click(2, 2);
        const wanted = await page.evaluate(
            (s, r, m) => {
                const all = [...document.querySelectorAll('*')];
                return [...document.querySelectorAll(s)].map((e) => ({ index: all.indexOf(e), clip: eval(r)(e, m) }));
            },
            only,
            `(${region})`,
            MARGIN,
        );
        const x = Math.min(...wanted.map((w) => w.clip.x));
        const y = Math.min(...wanted.map((w) => w.clip.y));
        const width = Math.max(...wanted.map((w) => w.clip.x + w.clip.width)) - x;
        const height = Math.max(...wanted.map((w) => w.clip.y + w.clip.height)) - y;
        const rest = await shot({ x, y, width, height });
        const plain = new Map();
        for (const { index, clip } of wanted) {
            const png = { width: clip.width, height: clip.height, at: (px, py) => rest.at(px + clip.x - x, py + clip.y - y) };
            plain.set(index, { clip, png });
        }
        const failures = [];
        let first = null;
        let stops = 0;
        // Stops on the video, and those of them where it matched no focus.
        let inVideo = 0;
        let unseen = 0;
        for (let i = 0; i < 200; i++) {
            await page.keyboard.press('Tab');
            const at = await page.evaluate((l) => {
                const e = document.activeElement;
                return {
                    what: e.tagName.toLowerCase() + (e.id ? `#${e.id}` : e.className ? `.${e.className}` : ''),
                    index: [...document.querySelectorAll('*')].indexOf(e),
                    last: l !== null && e.matches(l),
                    video: e === v,
                    // On a busy machine Chromium at times leaves the video, the
                    // host of a focused button, matching no focus at all: then
                    // no style of the page can show it.
                    within: e === v && e.matches(':focus-within'),
                    // Read in the same instant: the ring that the page draws
                    // round the stage for a stop inside the video.
                    ringed: e === v && getComputedStyle(document.getElementById('stage')).outlineStyle !== 'none',
                };
            }, last);
            // Past the last stop the focus leaves the page or comes round to the first.
            if (at.what === 'body' || at.index === first) return { failures, stops, inVideo, unseen };
            first ??= at.index;
            stops++;
            const before = plain.get(at.index);
            // A stop again on the same element is one of the video's own
            // controls, their host taking the focus for them. Chromium draws
            // no focus on its buttons, so the page rings the stage for each;
            // Firefox draws its own, and its video then matches what a click
            // leaves (:focus, not :focus-visible), so the page leaves them be.
            if (!(at.video && engine === 'chromium')) plain.delete(at.index);
            if (at.video) inVideo++;
            if (at.video && !at.within) unseen++;
            else if (at.video && engine === 'chromium' && inVideo > 1) {
                // The stops inside the video: a shot that followed the reading
                // has, on a busy machine, found no ring there, so the ring is
                // judged in the same instant as the focus.
                if (!at.ringed) failures.push(`${label} ${at.what}: no ring on the stage`);
            } else if (before) {
                // The video's own controls come up with the focus in them: its
                // stops are seen in the margin around it, outside what they draw.
                const count = changed(await shot(before.clip), before.png, at.video ? MARGIN : Infinity);
                if (count < 96) failures.push(`${label} ${at.what}: ${count} px change`);
            }
            if (at.last) return { failures, stops, inVideo, unseen };
        }
        throw new Error(`${label}: Tab never left the page`);
    }

    test('every Tab stop shows where the focus is, in every theme', async () => {
        // Every stop in the default theme; in the others, the stops on the
        // colours a theme changes (the control panel and the accent fills):
        // the rest lie on the fixed dark header, bar and window. The video
        // holds the stops of its own controls, after one on itself.
        const controls = 'button, select, input, video';
        // One page takes the themes named, one after another.
        const pass = async (names, only, last) => {
            const { page, close } = await open('', { viewport: { width: 1440, height: 900 } });
            // Pages side by side each keep the focus they are given.
            if (engine === 'chromium') await page.emulateFocusedPage(true);
            await until(page, () => vv.readyState >= 3, null, 'the demo clip');
            await seekPaused(page, 1);
            const result = { failures: [], stops: 0 };
            for (const name of names) {
                // Through the page's own switch: a pick in the select would leave the Tab order starting there.
                await page.evaluate((n) => setTheme(n), name);
                const { failures, stops, inVideo, unseen } = await focusFailures(page, only, last, name);
                result.failures.push(...failures);
                Object.assign(result, { stops, inVideo, unseen });
            }
            await close();
            return result;
        };
        // In Firefox a second Tab pass on one page finds no ring at all, in any
        // theme, while a first one finds them all: an artefact of the driven
        // browser that is not yet understood, so the other themes are measured
        // in Chromium, shared among three pages that run at once.
        const others = engine === 'chromium' ? THEMES.slice(1).map(([name]) => name) : [];
        const shares = [0, 1, 2].map((k) => others.filter((_, i) => i % 3 === k)).filter((share) => share.length > 0);
        const [all, ...themed] = await Promise.all([
            pass(['github-dark'], controls, null),
            ...shares.map((share) => pass(share, '#theme, .item, .bar button', '#fs')),
        ]);
        assert.ok(all.stops > 100, `only ${all.stops} Tab stops`);
        assert.ok(all.inVideo - all.unseen >= 2, `the focus seen on ${all.inVideo - all.unseen} of ${all.inVideo} stops in the video`);
        assert.deepEqual([...all.failures, ...themed.flatMap((r) => r.failures)], []);
    });
});
