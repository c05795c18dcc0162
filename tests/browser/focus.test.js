// Keyboard focus in Chromium and Firefox: every Tab stop shows where the focus is.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./kit.js');
const { THEMES, contrast, pageSuite } = require('./pages.js');

pageSuite((suite) => {
    const { engine, open, until, seekPaused } = suite;

    // Pixels that change between two screenshots of one place by at least
    // 3:1, the least a focus indicator may contrast with its absence.
    function changed(a, b) {
        let count = 0;
        for (let y = 0; y < Math.min(a.height, b.height); y++) {
            for (let x = 0; x < Math.min(a.width, b.width); x++) if (contrast(a.at(x, y), b.at(x, y)) >= 3) count++;
        }
        return count;
    }

    // Takes, with nothing focused, the surroundings of every element that
    // matches only; then Tabs from the top of the page through every stop up
    // to the one that matches last (or to the end) and takes each of those
    // elements again, focused. Returns the stops whose focus shows too little.
    async function focusFailures(page, only, last, label) {
        const region = (e) => {
            const r = e.getBoundingClientRect();
            const m = 8;
            return { x: r.left + scrollX - m, y: r.top + scrollY - m, width: r.width + 2 * m, height: r.height + 2 * m };
        };
        const shot = async (clip) => kit.decodePng(await page.screenshot({ clip }));
        // A click on the frame's margin takes the focus away and starts the Tab order at the top.
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.mouse.click(2, 2);
        const wanted = await page.evaluate(
            (s, r) => {
                const all = [...document.querySelectorAll('*')];
                return [...document.querySelectorAll(s)].map((e) => ({ index: all.indexOf(e), clip: eval(r)(e) }));
            },
            only,
            `(${region})`,
        );
        const plain = new Map();
        for (const w of wanted) plain.set(w.index, { clip: w.clip, png: await shot(w.clip) });
        const failures = [];
        let first = null;
        let stops = 0;
        for (let i = 0; i < 200; i++) {
            await page.keyboard.press('Tab');
            const at = await page.evaluate((l) => {
                const e = document.activeElement;
                return {
                    what: e.tagName.toLowerCase() + (e.id ? `#${e.id}` : e.className ? `.${e.className}` : ''),
                    index: [...document.querySelectorAll('*')].indexOf(e),
                    last: l !== null && e.matches(l),
                };
            }, last);
            // Past the last stop the focus leaves the page or comes round to the first.
            if (at.what === 'body' || at.index === first) return { failures, stops };
            first ??= at.index;
            stops++;
            const before = plain.get(at.index);
            // A stop again on the same element is one of the video's own controls, the browser's business.
            plain.delete(at.index);
            if (before) {
                const count = changed(await shot(before.clip), before.png);
                if (count < 96) failures.push(`${label} ${at.what}: ${count} px change`);
            }
            if (at.last) return { failures, stops };
        }
        throw new Error(`${label}: Tab never left the page`);
    }

    test('every Tab stop shows where the focus is, in every theme', async () => {
        const { page, close } = await open('', { viewport: { width: 1440, height: 900 } });
        await until(page, () => vv.readyState >= 3, null, 'the demo clip');
        await seekPaused(page, 1);
        // Every stop in the default theme; in the others, the stops on the
        // colours a theme changes (the control panel and the accent fills):
        // the rest lie on the fixed dark header, bar and window. Firefox
        // focuses the video itself; Chromium's stops there are the buttons of
        // its own media controls, whose focus it draws inside them.
        const controls = engine === 'firefox' ? 'button, select, input, video' : 'button, select, input';
        const all = await focusFailures(page, controls, null, 'github-dark');
        assert.ok(all.stops > 100, `only ${all.stops} Tab stops`);
        const failures = all.failures;
        // In Firefox a second Tab pass on one page finds no ring at all, in any
        // theme, while a first one finds them all: an artefact of the driven
        // browser that is not yet understood, so the other themes are measured in Chromium.
        for (const [name] of engine === 'chromium' ? THEMES.slice(1) : []) {
            // Through the page's own switch: a pick in the select would leave the Tab order starting there.
            await page.evaluate((n) => setTheme(n), name);
            failures.push(...(await focusFailures(page, '#theme, .item, .bar button', '#fs', name)).failures);
        }
        assert.deepEqual(failures, []);
        await close();
    });
});
