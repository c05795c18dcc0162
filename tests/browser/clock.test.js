// The equalizer section and the play clock in Chromium and Firefox.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const kit = require('./kit.js');
const { textOf, fill, chooseFile, pageSuite } = require('./pages.js');

pageSuite((suite) => {
    const { open, until, seekPaused } = suite;

    test('the equalizer carries 90 stepped bands from 31 Hz to exactly 31744 Hz with the preset gains', async () => {
        const { page, close } = await open();
        const eq = await page.evaluate(() => {
            const section = document.getElementById('equnique');
            const row = section.querySelector('div');
            return {
                attrs: [...section.attributes].map((a) => `${a.name}=${a.value}`),
                heading: section.querySelector('h2').textContent,
                rowStyle: row.getAttribute('style'),
                bands: [...row.children].map((label) => ({
                    tag: label.tagName,
                    style: label.getAttribute('style'),
                    parts: [...label.childNodes].map((n) => n.nodeName),
                    text: label.firstChild.data,
                    aria: label.querySelector('select').getAttribute('aria-label'),
                    options: [...label.querySelectorAll('option')].map((o) => o.textContent + (o.hasAttribute('value') ? '=' : '')),
                    value: label.querySelector('select').value,
                    marked: [...label.querySelectorAll('option')].filter((o) => o.hasAttribute('selected')).length,
                    caption: label.querySelector('span').textContent,
                })),
                line: section.querySelector('p').textContent,
                sources: [...section.querySelectorAll('li')].map((li) => li.textContent),
                links: section.querySelectorAll('a').length,
            };
        });
        assert.deepEqual(eq.attrs, [
            'id=equnique',
            'aria-label=Equalizer',
            'data-bands=90',
            'data-layout=stepped switches',
            'data-size=wide',
            'data-panel=top',
            'data-skin=gravel',
            'style=padding:10px;border-top:2px solid #888',
        ]);
        assert.equal(eq.heading, '90-band equalizer · stepped switches · wide · panel top');
        assert.equal(eq.rowStyle, 'display:flex;gap:7px;flex-wrap:wrap;align-items:end');
        assert.equal(eq.bands.length, 90);
        const counts = {};
        eq.bands.forEach((b, k) => {
            assert.equal(b.tag, 'LABEL');
            assert.equal(
                b.style,
                'display:flex;flex-direction:column;align-items:center;gap:4px;font-size:10px;padding:6px;border:1px solid #777;border-radius:8px',
            );
            assert.deepEqual(b.parts, ['#text', 'SELECT', 'SPAN']);
            // Exact floor: n^89 <= 31^89 * 1024^k < (n+1)^89.
            const n = BigInt(/^(\d+)Hz$/.exec(b.text)[1]);
            const target = 31n ** 89n * 1024n ** BigInt(k);
            assert.ok(n ** 89n <= target && (n + 1n) ** 89n > target, `band ${k}: ${b.text}`);
            assert.equal(b.aria, `${b.text} stepped gain`);
            assert.deepEqual(b.options, ['-12', '-6', '+0', '+6', '+12']);
            assert.equal(b.caption, 'stepped');
            const preset = { 9: '+6', 10: '+0', 11: '-6' }[k % 13];
            assert.equal(b.value, preset || '-12', `band ${k} gain`);
            assert.equal(b.marked, preset ? 1 : 0);
            counts[b.value] = (counts[b.value] || 0) + 1;
        });
        const text = (k) => eq.bands[k].text;
        assert.deepEqual([0, 1, 2, 9, 10, 11, 45, 88, 89].map(text), [
            '31Hz',
            '33Hz',
            '36Hz',
            '62Hz',
            '67Hz',
            '73Hz',
            '1031Hz',
            '29365Hz',
            '31744Hz',
        ]);
        assert.equal(eq.bands[89].value, '-6');
        assert.deepEqual(counts, { '-12': 69, '+6': 7, '+0': 7, '-6': 7 });
        assert.match(eq.line, /^Now playing source: MDN Flower CC0 · \d\d:\d\d \/ \d\d:\d\d · (PLAYING|PAUSED)$/);
        assert.deepEqual(eq.sources, [
            `Source 1: MDN Flower CC0 — ${kit.DEMO_CLIP}`,
            `Source 2: Big Buck Bunny (test-videos.co.uk) — ${kit.SECOND_CLIP}`,
            'YouTube URL embed + local file picker',
        ]);
        assert.equal(eq.links, 0);

        // A gain choice changes that select and nothing else.
        const before = await page.evaluate(() => [v.volume, v.playbackRate, document.querySelectorAll('#equnique select')[3].value]);
        await page.select('#equnique label:nth-child(3) select', '+12');
        const after = await page.evaluate(() => [
            v.volume,
            v.playbackRate,
            document.querySelectorAll('#equnique select')[3].value,
            document.querySelectorAll('#equnique select')[2].value,
        ]);
        assert.deepEqual(after, [...before, '+12']);
        await close();
    });

    const CLOCK = /^(\d{2,}):(\d\d) \/ (\d{2,}:\d\d|LIVE) · (PLAYING|PAUSED)$/;

    test('the play clock reads mm:ss / mm:ss and PLAYING or PAUSED as the video does', async () => {
        const { page, close } = await open();
        const clock = () => textOf(page, '#playclock');
        await until(page, () => !vv.paused && vv.currentTime > 3, null, 'the demo clip to play');
        await until(page, () => / \/ 00:12 · PLAYING$/.test(document.getElementById('playclock').textContent), null, 'a running clock');
        assert.match(await clock(), CLOCK);

        await page.click('#play');
        await until(page, () => document.getElementById('playclock').textContent.endsWith(' · PAUSED'), null, 'PAUSED');
        await seekPaused(page, 7.9);
        await until(page, () => document.getElementById('playclock').textContent === '00:07 / 00:12 · PAUSED', null, '00:07 floored');

        // Playback changed other than through Play/Pause is followed as well.
        await page.evaluate(() => v.play());
        await until(page, () => document.getElementById('playclock').textContent.endsWith(' · PLAYING'), null, 'PLAYING');
        await page.evaluate(() => v.pause());
        await until(page, () => document.getElementById('playclock').textContent.endsWith(' · PAUSED'), null, 'PAUSED');

        // Past 100 minutes the minutes take three digits; the seconds stay 00-59.
        await chooseFile(page, path.join(kit.FIXTURES, 'long.mp4'));
        await until(page, () => v.duration > 6000, null, 'the long clip');
        for (const [at, shown] of [
            [6059.5, '100:59'],
            [6060, '101:00'],
            [59.99, '00:59'],
            [600, '10:00'],
        ]) {
            await seekPaused(page, at);
            await until(
                page,
                (s) => document.getElementById('playclock').textContent === `${s} / 102:00 · PAUSED`,
                shown,
                `clock at ${at}`,
            );
        }
        assert.equal(await textOf(page, '#srcname'), 'MDN Flower CC0');
        await close();
    });

    // Every write to the document over the given time, as "what: how", and
    // the play clock's text after each write to it.
    function writesFor(page, ms) {
        return page.evaluate(
            (span) =>
                new Promise((resolve) => {
                    const writes = [];
                    const clock = [];
                    const name = (n) =>
                        n.nodeType === Node.ELEMENT_NODE ? n.tagName.toLowerCase() + (n.id ? `#${n.id}` : '') : n.nodeName;
                    const watch = new MutationObserver((records) => {
                        for (const r of records) {
                            writes.push(`${name(r.target)}: ${r.type}${r.attributeName ? ` ${r.attributeName}` : ''}`);
                            if (r.target.id === 'playclock' || r.target.parentElement?.id === 'playclock') {
                                clock.push(document.getElementById('playclock').textContent);
                            }
                        }
                    });
                    watch.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
                    setTimeout(() => {
                        watch.disconnect();
                        resolve({ writes, clock });
                    }, span);
                }),
            ms,
        );
    }

    test('at rest the page writes nothing; playing, the clock is written only when its text changes', async (t) => {
        // Six ticks of the play clock and more.
        const REST_MS = 1600;
        await t.test('idle, the demo clip out of reach', async () => {
            const { page, close } = await open('', { offline: true });
            await until(page, () => vv.error !== null, null, 'the failed load');
            // The markup's own text matches too: on a busy engine the clock may not have ticked
            // since the failed load, so wait for the readout to agree with the clip's state.
            await until(
                page,
                () => document.getElementById('playclock').textContent === `00:00 / 00:00 · ${vv.paused ? 'PAUSED' : 'PLAYING'}`,
                null,
                'the clock to read the failed clip',
            );
            assert.deepEqual((await writesFor(page, REST_MS)).writes, []);
            await close();
        });
        await t.test('a local clip paused', async () => {
            const { page, close } = await open('', { offline: true });
            await chooseFile(page, path.join(kit.FIXTURES, 'long.mp4'));
            await until(page, () => v.src.startsWith('blob:') && !v.paused && v.currentTime > 0.3, null, 'the file to play');
            await page.click('#play');
            await until(page, () => document.getElementById('playclock').textContent.endsWith(' · PAUSED'), null, 'PAUSED');
            assert.deepEqual((await writesFor(page, REST_MS)).writes, []);

            // Playing, the text changes once a second: each write brings a new text.
            await page.evaluate(() => v.play());
            await until(page, () => document.getElementById('playclock').textContent.endsWith(' · PLAYING'), null, 'PLAYING');
            const before = await textOf(page, '#playclock');
            const { writes, clock } = await writesFor(page, 3200);
            assert.ok(clock.length >= 2 && clock.length <= 5, `${clock.length} writes of the clock in 3.2 s: ${clock.join(', ')}`);
            assert.deepEqual(
                [before, ...clock].filter((text, i, all) => i > 0 && text === all[i - 1]),
                [],
                'no write repeats the text before it',
            );
            assert.deepEqual(new Set(writes), new Set(['span#playclock: childList']), 'nothing else is written');
            await close();
        });
    });

    test('the play clock shows 00:00 for an unknown duration and LIVE for an infinite one', async () => {
        const { page, close } = await open();
        // Every outside host but the routed ones is refused, so this never loads.
        await fill(page, '#url', 'https://unreachable.test/missing.mp4');
        await page.click('#load');
        await until(page, () => v.error !== null, null, 'the failed load');
        await until(page, () => /^00:00 \/ 00:00 · /.test(document.getElementById('playclock').textContent), null, '00:00 for no duration');

        // A live stream: a media source whose duration is set to infinity.
        const bytes = [...fs.readFileSync(path.join(kit.FIXTURES, 'live.webm'))];
        const source = await page.evaluate(() => {
            window.__live = new MediaSource();
            return URL.createObjectURL(window.__live);
        });
        await fill(page, '#url', source);
        await page.click('#load');
        await page.evaluate(async (data) => {
            const ms = window.__live;
            if (ms.readyState !== 'open') await new Promise((r) => ms.addEventListener('sourceopen', r, { once: true }));
            const buffer = ms.addSourceBuffer('video/webm; codecs="vp9"');
            buffer.appendBuffer(new Uint8Array(data));
            await new Promise((r) => buffer.addEventListener('updateend', r, { once: true }));
            ms.duration = Infinity;
        }, bytes);
        await until(page, () => v.duration === Infinity, null, 'an infinite duration');
        await until(page, () => / \/ LIVE · (PLAYING|PAUSED)$/.test(document.getElementById('playclock').textContent), null, 'LIVE');
        assert.match(await textOf(page, '#playclock'), /^00:0\d \/ LIVE · /);
        await close();
    });
});
