// Themes and skins in Chromium and Firefox: the start-up names from the query,
// the two selects and their lists, what a switch changes, and every text
// readable in every theme.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('../harness.js');
const { THEMES, PALETTE, contrast, hexRgb, textsAndBackgrounds, pageSuite } = require('./pages.js');

pageSuite((suite) => {
    const { open, eventually } = suite;

    // Reads the applied theme: the four inline properties and the select's state.
    function themeState(page) {
        return page.evaluate(() => ({
            colours: ['--bg', '--panel', '--txt', '--acc'].map((k) => document.documentElement.style.getPropertyValue(k)),
            value: sel.value,
            index: sel.selectedIndex,
            window: getComputedStyle(document.body).backgroundColor,
            header: getComputedStyle(document.querySelector('header')).backgroundColor,
            bar: getComputedStyle(document.querySelector('.bar')).backgroundColor,
            panel: getComputedStyle(panel).backgroundColor,
            text: getComputedStyle(document.querySelector('header > span:not(.badge)')).color,
            panelText: getComputedStyle(panel.querySelector('h2')).color,
        }));
    }

    const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;

    test('the theme comes from the query, with github-dark for an empty or unknown name', async (t) => {
        const cases = [
            ['', 'github-dark', 'github-dark'],
            ['?theme=', 'github-dark', 'github-dark'],
            ['?theme=nord', 'nord', 'nord'],
            ['?theme=vintage-radio&fullscreen=1', 'vintage-radio', 'vintage-radio'],
            ['?theme=toy&theme=nord', 'toy', 'toy'],
            ['?theme=Nord', 'github-dark', ''],
            ['?theme=github-dark%20one-dark', 'github-dark', ''],
            ['?theme=constructor', 'github-dark', ''],
        ];
        for (const [query, palette, shown] of cases) {
            await t.test(query || '(no query)', async () => {
                const { page, close } = await open(query);
                const s = await themeState(page);
                assert.deepEqual(s.colours, PALETTE[palette]);
                assert.equal(s.value, shown);
                if (shown === '') assert.equal(s.index, -1, 'no option chosen');
                assert.equal(s.window, 'rgb(16, 16, 20)');
                await close();
            });
        }
    });

    test("the theme select lists the launcher's themes in its order and switches there and back", async () => {
        const listing = await harness.run(['--theme']);
        assert.equal(listing.code, 0);
        const names = listing.stdout.trim().split(' ');
        assert.deepEqual(
            names,
            THEMES.map((t) => t[0]),
        );

        const { page, close } = await open('?theme=Nord');
        const options = await page.evaluate(() => [...sel.options].map((o) => [o.value, o.textContent]));
        assert.deepEqual(
            options,
            names.map((n) => [n, n]),
        );
        const table = await page.evaluate(() => THEMES);
        assert.deepEqual(
            Object.entries(table),
            THEMES.map(([n, ...c]) => [n, c]),
        );

        // From the unknown start-up name, a pick applies at once.
        await page.select('#theme', 'github-light');
        let s = await themeState(page);
        assert.deepEqual(s.colours, PALETTE['github-light']);
        assert.equal(s.value, 'github-light');
        assert.equal(s.window, 'rgb(16, 16, 20)', 'window background is fixed');
        assert.equal(s.header, 'rgba(22, 27, 34, 0.85)', 'header stays dark and translucent');
        assert.equal(s.bar, 'rgba(22, 27, 34, 0.85)', 'bar stays dark and translucent');
        assert.equal(s.panel, rgb('#ffffff'), 'panel takes the theme');
        assert.equal(s.panelText, rgb('#1f2328'), 'text on the panel takes the theme');

        for (const name of ['hot-pink', 'github-dark']) {
            await page.select('#theme', name);
            s = await themeState(page);
            assert.deepEqual(s.colours, PALETTE[name]);
            assert.equal(s.value, name);
            assert.equal(s.window, 'rgb(16, 16, 20)');
            assert.equal(s.panel, rgb(PALETTE[name][1]));
        }
        await close();
    });

    test("every text is readable in every theme, and the accent fills' text at least as in github-dark", async () => {
        const { page, close } = await open();
        const white = [255, 255, 255];
        const defaultAccent = contrast(white, hexRgb('#58a6ff'));
        assert.ok(defaultAccent > 2.5 && defaultAccent < 2.55, `github-dark's white on its accent: ${defaultAccent}`);
        // The header and the bar: #161b22 at 85% over the window's #101014.
        const bar = [22, 27, 34].map((c, i) => (c * 217 + [16, 16, 20][i] * 38) / 255);
        const failures = [];
        let darkThemes = 0;
        for (const [name, , panelColour, txt, acc] of THEMES) {
            await page.select('#theme', name);
            const texts = await page.evaluate(textsAndBackgrounds);
            assert.ok(texts.length > 100, `${name}: only ${texts.length} texts found`);
            const whiteReaches = contrast(white, hexRgb(acc)) >= 2.5;
            // A theme whose own text already reads everywhere keeps it everywhere.
            const ownReads = [bar, hexRgb('#101014'), hexRgb(panelColour)].every((b) => contrast(hexRgb(txt), b) >= 4.5);
            if (ownReads) darkThemes++;
            for (const t of texts) {
                const ratio = contrast(t.colour, t.background);
                if (ratio < (t.accent ? 2.5 : 4.5)) failures.push(`${name} ${t.what}: ${ratio.toFixed(2)}`);
                if (t.accent && whiteReaches && t.colour.join() !== white.join()) {
                    failures.push(`${name} ${t.what}: ${t.colour} where white reaches 2.5`);
                }
                if (ownReads && t.themed && t.colour.join() !== hexRgb(txt).join()) {
                    failures.push(`${name} ${t.what}: ${t.colour} instead of its own ${txt}`);
                }
            }
        }
        assert.equal(darkThemes, 13);
        assert.deepEqual(failures, [], `${failures.length} texts fall short:\n${failures.join('\n')}`);
        await close();
    });

    const SKIN_EXCEPTIONS = { brushed_concrete: 'Brushed Concrete ', brown_floor_tiles: 'Brown Floor Tilles' };

    test("the skin select holds none and the launcher's skins, with their texts", async () => {
        const listing = await harness.run(['--skin']);
        assert.equal(listing.code, 0);
        const names = listing.stdout.split('\n').filter(Boolean);
        assert.deepEqual(names, harness.SKIN_LIST);

        const { page, close } = await open();
        const options = await page.evaluate(() => [...sk.options].map((o) => [o.value, o.textContent, o.hasAttribute('selected')]));
        const expected = [['', 'none', false]].concat(
            names.map((n) => [
                n,
                SKIN_EXCEPTIONS[n] ??
                    n
                        .split('_')
                        .map((w) => w[0].toUpperCase() + w.slice(1))
                        .join(' '),
                false,
            ]),
        );
        assert.deepEqual(options, expected);
        const spot = Object.fromEntries(options);
        assert.equal(spot.beige_wall_001, 'Beige Wall 001');
        assert.equal(spot.brick_4, 'Brick 4');
        assert.equal(spot.brushed_concrete, 'Brushed Concrete ');
        assert.equal(spot.brown_floor_tiles, 'Brown Floor Tilles');
        await close();
    });

    // Reads the chosen skin and the frame's inline and resolved background.
    function skinState(page) {
        return page.evaluate(() => {
            const f = document.getElementById('playerframe');
            return {
                value: sk.value,
                index: sk.selectedIndex,
                text: sk.selectedIndex >= 0 ? sk.options[sk.selectedIndex].textContent : null,
                image: f.style.backgroundImage,
                size: f.style.backgroundSize,
                resolved: getComputedStyle(f).backgroundImage,
            };
        });
    }

    test('the skin comes from the query, with gravel for none or an empty value', async (t) => {
        const cases = [
            ['', 'gravel', 'Gravel'],
            ['?skin=', 'gravel', 'Gravel'],
            ['?skin=caban', 'caban', 'Caban'],
            ['?skin=caban&skin=gravel', 'caban', 'Caban'],
            ['?skin=Caban', '', null],
            ['?skin=asphalt_01%20asphalt_02', '', null],
            ['?skin=none', '', null],
        ];
        for (const [query, value, text] of cases) {
            await t.test(query || '(no query)', async () => {
                const { page, requests, close } = await open(query);
                const s = await skinState(page);
                assert.equal(s.value, value);
                assert.equal(s.text, text);
                const imageUrl = `http://127.0.0.1:${suite.server.port}/skins/${value}.jpg`;
                if (value) {
                    assert.equal(s.image, `url("../skins/${value}.jpg")`);
                    assert.equal(s.size, 'cover');
                    assert.equal(s.resolved, `url("${imageUrl}")`);
                    await eventually(() => requests.includes(imageUrl), `the frame to ask for ${imageUrl}`);
                } else {
                    assert.equal(s.index, -1, 'no option chosen');
                    assert.equal(s.image, '');
                    assert.equal(s.resolved, 'none');
                    assert.ok(!requests.some((u) => u.includes('/skins/')), 'no image asked for');
                }
                await close();
            });
        }
    });

    test('picking a skin sets the frame image, none removes it and keeps the size', async () => {
        const { page, close } = await open('?skin=Gravel');
        await page.select('#skin', 'marble_01');
        let s = await skinState(page);
        assert.equal(s.image, 'url("../skins/marble_01.jpg")');
        assert.equal(s.size, 'cover');
        await page.select('#skin', '');
        s = await skinState(page);
        assert.equal(s.text, 'none');
        assert.equal(s.image, '');
        assert.equal(s.size, 'cover');
        assert.equal(s.resolved, 'none');
        // The launcher answers the image request with the page; the page stays as it was.
        await page.select('#skin', 'gravel');
        const after = await page.evaluate(() => [document.body.childNodes.length, document.title, sel.value]);
        assert.deepEqual(after, [1, 'Pellmoor Player — TORVIQ 599/600', 'github-dark']);
        await close();
    });
});
