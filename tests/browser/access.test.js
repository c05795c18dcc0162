// Accessibility in Chromium and Firefox: axe-core's findings, the names and
// the live note line, more contrast and forced colours.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./kit.js');
const { AXE_SOURCE, THEMES, contrast, fill, textsAndBackgrounds, pageSuite } = require('./pages.js');

pageSuite((suite) => {
    const { engine, until } = suite;

    // Opens the page as the suite does and closes it when the test ends,
    // however it ends.
    async function open(t, query = '', options = {}) {
        const opened = await suite.open(query, options);
        t.after(opened.close);
        return opened;
    }

    // axe-core's findings on the page as it stands: [{ id, impact, targets }],
    // and with passes the elements its rules found in order. The embed frame
    // holds no axe, so frames are left out rather than waited for.
    async function axe(page, rules = null) {
        if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
        return page.evaluate(async (only) => {
            const r = await window.axe.run(document, { iframes: false, ...(only ? { runOnly: only } : {}) });
            const list = (results) => results.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) }));
            return { violations: list(r.violations), passes: list(r.passes) };
        }, rules);
    }

    // Serious and critical findings, but for the accent fills' contrast, which
    // is the themes' chosen look until the user asks for more contrast.
    const grave = (violations) =>
        violations
            .filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) =>
                v.id === 'color-contrast' ? { ...v, targets: v.targets.filter((t) => !/^(\.badge|#(play|back|fwd|load|fs))$/.test(t)) } : v,
            )
            .filter((v) => v.targets.length > 0)
            .map((v) => `${v.id} (${v.impact}): ${v.targets.join(', ')}`);

    test('axe-core finds nothing serious or critical in four themes, nor after an embed', async (t) => {
        const failures = [];
        for (const theme of ['github-dark', 'github-light', 'candy', 'rainbow']) {
            const { page, close } = await open(t, `?theme=${theme}`);
            failures.push(...grave((await axe(page)).violations).map((f) => `${theme}: ${f}`));
            if (theme === 'github-dark') {
                await fill(page, '#url', 'https://youtu.be/abcdefghijk');
                await page.click('#load');
                await until(page, () => stage.querySelector('iframe') !== null, null, 'the embed');
                failures.push(...grave((await axe(page)).violations).map((f) => `after an embed: ${f}`));
            }
            await close();
        }
        assert.deepEqual(failures, []);
    });

    test('the page names its language, its address and file fields and the embed frame', async (t) => {
        const { page, close } = await open(t);
        await page.evaluate(AXE_SOURCE);
        const name = (selector) =>
            page.evaluate((s) => {
                window.axe.setup(document);
                const text = window.axe.commons.text.accessibleText(document.querySelector(s));
                window.axe.teardown();
                return text;
            }, selector);
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
        assert.equal(await name('#url'), 'Video or YouTube address', 'a name of its own, not the placeholder');
        assert.equal(await name('#file'), 'Local video file');
        await fill(page, '#url', 'https://youtu.be/abcdefghijk');
        await page.click('#load');
        await until(page, () => stage.querySelector('iframe') !== null, null, 'the embed');
        assert.equal(await name('#stage iframe'), 'YouTube video');
        await close();
    });

    test('everything the page shows stands in a landmark: the control bar, the skin and the equalizer sections are named regions', async (t) => {
        const { page } = await open(t);
        const { violations } = await axe(page, ['region']);
        assert.deepEqual(
            violations.map((v) => `${v.id}: ${v.targets.join(', ')}`),
            [],
        );
        const regions = await page.evaluate(() => {
            window.axe.setup(document);
            const c = window.axe.commons;
            const r = ['.bar', '#skinpicker', '#equnique'].map((s) => {
                const e = document.querySelector(s);
                return [c.aria.getRole(e), c.text.accessibleText(e)];
            });
            window.axe.teardown();
            return r;
        });
        assert.deepEqual(regions, [
            ['region', 'Playback controls'],
            ['region', 'Photo skin'],
            ['region', 'Equalizer'],
        ]);
    });

    test('the video has a name, the volume reads in per cent, the overlay is left out and the bar is a named region', async (t) => {
        const { page, close } = await open(t);
        await page.evaluate(AXE_SOURCE);
        // What axe-core computes: role, name, whether a screen reader meets the element, and the value text.
        const read = () =>
            page.evaluate(() => {
                window.axe.setup(document);
                const c = window.axe.commons;
                const of = (e) => [c.aria.getRole(e), c.text.accessibleText(e), c.dom.isVisibleToScreenReaders(e)];
                const r = {
                    // axe gives the video no role of its own.
                    video: of(v).slice(1),
                    volume: [...of(vol), vol.getAttribute('aria-valuetext')],
                    overlay: of(document.querySelector('.playing')),
                    bar: of(document.querySelector('.bar')),
                };
                window.axe.teardown();
                return r;
            });
        let r = await read();
        assert.deepEqual(r.video, ['Player', true]);
        assert.deepEqual(r.volume, ['slider', 'Volume', true, '80%']);
        assert.equal(r.overlay[2], false, 'the overlay is hidden from screen readers');
        assert.deepEqual(r.bar, ['region', 'Playback controls', true]);
        // The value text follows the slider.
        await fill(page, '#vol', '0.35');
        r = await read();
        assert.equal(r.volume[3], '35%');

        if (engine === 'chromium') {
            // What a screen reader is told: Chromium's accessibility tree. Its
            // native range input reports its own value as the value text
            // ("0.35") whatever aria-valuetext says, so the per cent is read
            // from axe above and not here.
            const cdp = await page.createCDPSession();
            const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
            const node = async (selector) => {
                const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
                const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
                return nodes[0].ignored ? 'ignored' : [nodes[0].role.value, nodes[0].name ? nodes[0].name.value : ''];
            };
            assert.deepEqual(
                [await node('#v'), await node('#vol'), await node('.playing'), await node('.bar')],
                [['Video', 'Player'], ['slider', 'Volume'], 'ignored', ['region', 'Playback controls']],
            );
            await cdp.detach();
        }
        await close();
    });

    test("the note line is a polite live region, so that the items' answers are announced", async (t) => {
        const { page, close } = await open(t);
        const region = () =>
            page.evaluate(() => {
                const n = document.getElementById('note');
                return { live: n.getAttribute('aria-live'), quieted: n.parentElement.closest('[aria-live]') !== null, node: n };
            });
        const before = await region();
        assert.equal(before.live, 'polite');
        assert.equal(before.quieted, false, 'no outer region decides for it');
        if (engine === 'chromium') {
            // What a screen reader is told: the accessibility tree's live property.
            const cdp = await page.createCDPSession();
            const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
            const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#note' });
            const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
            const live = nodes[0].properties.find((p) => p.name === 'live');
            assert.equal(live && live.value.value, 'polite');
            await cdp.detach();
        }
        // The answer lands inside the region that was there before it.
        await (await page.$$('.item'))[1].click();
        assert.deepEqual(
            await page.evaluate(() => [
                document.getElementById('note').getAttribute('aria-live'),
                document.getElementById('note').textContent,
            ]),
            ['polite', 'Gouge trace — active'],
        );
        await close();
    });

    // Firefox has no media emulation over WebDriver BiDi (puppeteer's
    // emulateMediaFeatures needs CDP), but it reads a user's settings as prefs
    // at launch: an accessibility theme asks for more contrast and nothing
    // else; never using the page's colours forces colours (and, with the
    // default black on white, asks for more contrast too).
    const FIREFOX_MEDIA_PREFS = {
        'prefers-contrast: more': { 'ui.useAccessibilityTheme': 1 },
        'forced-colors: active': { 'browser.display.document_color_use': 2 },
    };

    // Opens the page with the media feature in effect: Chromium emulates it
    // on the page, Firefox gets a browser of its own with the matching prefs,
    // closed with the page when the test ends, however it ends: a browser
    // left open would keep the suite's process from ever exiting.
    async function openUnder(t, feature, query = '', options = {}) {
        let own = null;
        let opened = null;
        t.after(async () => {
            try {
                if (opened) await opened.close();
            } finally {
                if (own) await own.close();
            }
        });
        if (engine === 'firefox')
            own = await kit.launch('firefox', { firefoxPrefs: FIREFOX_MEDIA_PREFS[feature], timeout: suite.patient(60000) });
        opened = await suite.open(query, { ...options, inBrowser: own || suite.browser });
        if (!own) {
            const [name, value] = feature.split(': ');
            const cdp = await opened.page.createCDPSession();
            await cdp.send('Emulation.setEmulatedMedia', { features: [{ name, value }] });
        }
        assert.ok(await opened.page.evaluate((q) => matchMedia(q).matches, `(${feature})`), `${feature} in effect`);
        return opened;
    }

    test('asked for more contrast, every text reads at 4.5:1 in all 20 themes, accent fills included', async (t) => {
        const { page } = await openUnder(t, 'prefers-contrast: more');
        const failures = [];
        for (const [name] of THEMES) {
            await page.select('#theme', name);
            const { violations, passes } = await axe(page, ['color-contrast']);
            for (const v of violations) failures.push(`${name}: axe ${v.id}: ${v.targets.join(', ')}`);
            const checked = passes.flatMap((p) => p.targets);
            for (const t of ['.badge', '#play', '#fs']) if (!checked.includes(t)) failures.push(`${name}: axe did not pass ${t}`);
            // The suite's own measure of the same.
            for (const t of await page.evaluate(textsAndBackgrounds)) {
                const ratio = contrast(t.colour, t.background);
                if (ratio < 4.5) failures.push(`${name} ${t.what}: ${ratio.toFixed(2)}`);
            }
        }
        assert.deepEqual(failures, [], failures.join('\n'));
    });

    // Every button and field with what draws its edge: its border (for the
    // file picker, its button's), each side's width, style and colour, and the
    // colour behind it; the range slider draws its own track.
    function edges() {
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
        const frame = document.getElementById('playerframe');
        return [...frame.querySelectorAll('button, select, input')].map((e) => {
            let behind = [255, 255, 255];
            const chain = [];
            for (let a = e.parentElement; a; a = a.parentElement) chain.unshift(a);
            for (const a of chain) behind = over(rgba(getComputedStyle(a).backgroundColor), behind);
            const s = getComputedStyle(e, e.type === 'file' ? '::file-selector-button' : null);
            return {
                what: e.tagName.toLowerCase() + (e.id ? `#${e.id}` : e.className ? `.${e.className}` : ''),
                slider: e.type === 'range',
                appearance: getComputedStyle(e).appearance,
                sides: ['Top', 'Right', 'Bottom', 'Left'].map((side) => ({
                    width: parseFloat(s[`border${side}Width`]),
                    style: s[`border${side}Style`],
                    colour: over(rgba(s[`border${side}Color`]), behind).map(Math.round),
                })),
                behind: behind.map(Math.round),
            };
        });
    }

    test('under forced colours every button and field keeps a visible edge, and every text reads', async (t) => {
        const { page } = await openUnder(t, 'forced-colors: active', '', { viewport: { width: 1440, height: 900 } });
        const failures = [];
        const controls = await page.evaluate(edges);
        assert.ok(controls.length > 100, `only ${controls.length} controls found`);
        for (const c of controls) {
            if (c.slider) {
                if (c.appearance === 'none') failures.push(`${c.what}: the slider lost its own drawing`);
                continue;
            }
            for (const [i, side] of c.sides.entries()) {
                const seen = side.width >= 1 && !['none', 'hidden'].includes(side.style) && contrast(side.colour, c.behind) >= 3;
                if (!seen) failures.push(`${c.what} side ${i}: ${side.width}px ${side.style} ${side.colour} on ${c.behind}`);
            }
        }
        for (const t of await page.evaluate(textsAndBackgrounds)) {
            const ratio = contrast(t.colour, t.background);
            if (ratio < 4.5) failures.push(`${t.what}: ${ratio.toFixed(2)}`);
        }
        assert.deepEqual([...new Set(failures)], []);
    });
});
