// What plays in Chromium and Firefox: a chosen file, a typed address, a
// YouTube embed, and a source that never loads.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const kit = require('./kit.js');
const { textOf, fieldValue, fill, chooseFile, pageSuite } = require('./pages.js');

pageSuite((suite) => {
    const { open, until, eventually } = suite;

    test("a chosen file plays muted and looping at the chosen speed, and releases the earlier file's object URL", async () => {
        const { page, close } = await open();
        await until(page, () => vv.readyState >= 3, null, 'the demo clip');
        await page.select('#speed', '2');
        assert.equal(await page.evaluate(() => v.playbackRate), 2);

        const clip = kit.tempFile('mine.mp4', kit.CLIP);
        await chooseFile(page, clip);
        await until(page, () => v.src.startsWith('blob:') && !v.paused && v.currentTime > 0.3, null, 'the file to play');
        const first = await page.evaluate(() => ({ src: v.src, rate: v.playbackRate, speed: speed.value, muted: v.muted, loop: v.loop }));
        assert.deepEqual([first.rate, first.speed, first.muted, first.loop], [2, '2', true, true]);
        assert.equal(await page.evaluate(() => document.getElementById('srcname').textContent), 'MDN Flower CC0');

        // A second file replaces the first: the first object URL is released.
        const long = path.join(kit.FIXTURES, 'long.mp4');
        await chooseFile(page, long);
        await until(page, (old) => v.src.startsWith('blob:') && v.src !== old && v.duration > 6000, first.src, 'the second file');
        const fetchOk = (u) =>
            page.evaluate(
                (x) =>
                    fetch(x).then(
                        () => true,
                        () => false,
                    ),
                u,
            );
        assert.equal(await fetchOk(first.src), false, 'first object URL released');
        const second = await page.evaluate(() => v.src);
        assert.equal(await fetchOk(second), true, 'the playing one is kept');
        // Clearing the picker chooses nothing and changes nothing.
        await chooseFile(page);
        assert.equal(await page.evaluate(() => v.src), second);

        // A typed address replaces the file: its object URL is released as well.
        await fill(page, '#url', kit.SECOND_CLIP);
        await page.click('#load');
        await until(page, (u) => v.src === u && v.duration > 11 && v.duration < 13, kit.SECOND_CLIP, 'the second clip');
        assert.equal(await fetchOk(second), false, 'second object URL released');
        assert.equal(await page.evaluate(() => v.playbackRate), 2, 'the address plays at the chosen speed too');
        await close();
    });

    test('choosing the same file again after an address or an embed plays it again', async () => {
        const { page, close } = await open();
        await until(page, () => vv.readyState >= 3, null, 'the demo clip');
        const clip = kit.tempFile('again.mp4', kit.CLIP);
        const playsFile = () =>
            until(page, () => v.src.startsWith('blob:') && stage.contains(v) && !v.paused && v.currentTime > 0.3, null, 'the file to play');
        await chooseFile(page, clip);
        await playsFile();
        for (const address of [kit.SECOND_CLIP, 'https://youtu.be/abcdefghijk']) {
            await fill(page, '#url', address);
            await page.click('#load');
            await until(page, () => !v.src.startsWith('blob:') || !stage.contains(v), null, `${address} in the stage`);
            await chooseFile(page, clip);
            await playsFile();
        }
        await close();
    });

    // Resolves once the play clock has been written n more times.
    function clockTicks(page, n) {
        return page.evaluate(
            (count) =>
                new Promise((resolve) => {
                    let seen = 0;
                    const watch = new MutationObserver(() => {
                        if (++seen < count) return;
                        watch.disconnect();
                        resolve();
                    });
                    watch.observe(document.getElementById('playclock'), { childList: true, characterData: true, subtree: true });
                }),
            n,
        );
    }

    test('skips on a video without a duration stay at 0 and the clock shows 00:00', async (t) => {
        const missing = 'https://unreachable.test/missing.mp4';
        // [case, demo host unreachable, address loaded first, buttons clicked or
        // positions set from a script]
        const cases = [
            ['demo host unreachable, -10s', true, null, ['back']],
            ['demo host unreachable, +10s three times', true, null, ['fwd', 'fwd', 'fwd']],
            ['a missing address, +10s three times', false, missing, ['fwd', 'fwd', 'fwd']],
            ['a missing address, -10s', false, missing, ['back']],
            ['a script sets the position to -5 s', true, null, [-5]],
        ];
        for (const [label, offline, address, clicks] of cases) {
            await t.test(label, async () => {
                const { page, close } = await open('', { offline });
                if (address) {
                    await until(page, () => vv.readyState >= 1, null, 'the demo clip');
                    await fill(page, '#url', address);
                    await page.click('#load');
                }
                await until(page, () => v.error !== null, null, 'the failed load');
                for (const step of clicks) {
                    if (typeof step === 'number') {
                        await page.evaluate((t) => {
                            v.currentTime = t;
                        }, step);
                    } else {
                        await page.click(`#${step}`);
                    }
                }
                await clockTicks(page, 2);
                assert.match(await textOf(page, '#playclock'), /^00:00 \/ 00:00 · (PLAYING|PAUSED)$/);
                if (typeof clicks[0] !== 'number') assert.equal(await page.evaluate(() => v.currentTime), 0);
                await close();
            });
        }
    });

    // What the stage shows: the embed's attributes, or the video's source.
    function stageState(page) {
        return page.evaluate(() => {
            const kids = [...stage.childNodes];
            if (kids.length === 1 && kids[0].tagName === 'IFRAME') {
                return { embed: [...kids[0].attributes].map((a) => [a.name, a.value]) };
            }
            return { kids: kids.map((k) => k.tagName + (k.className ? `.${k.className}` : '')), same: kids[0] === v, src: v.src };
        });
    }

    const embedOf = (id) => [
        ['width', '100%'],
        ['height', '560'],
        ['src', `https://www.youtube-nocookie.com/embed/${id}?autoplay=1&mute=1`],
        ['allowfullscreen', ''],
        ['title', 'YouTube video'],
    ];

    test('Load embeds YouTube addresses by their id and plays anything else in the video', async () => {
        const { page, embeds, close } = await open();
        await until(page, () => vv.readyState >= 1, null, 'the demo clip');
        const noteBefore = await page.evaluate(() => document.getElementById('note').textContent);
        // [typed text, embedded id, or null when the trimmed text becomes the video's source]
        const cases = [
            ['  https://www.youtube.com/watch?v=dQw4w9WgXcQ  ', 'dQw4w9WgXcQ'],
            ['https://www.youtube.com/watch?feature=share&v=abcdefghijk&t=42s', 'abcdefghijk'],
            ['https://example.test/page?rev=ABCDEFGHIJ_', 'ABCDEFGHIJ_'],
            ['https://youtu.be/0123456789-?t=5', '0123456789-'],
            ['https://www.youtube.com/embed/a_b-c_d-e_f', 'a_b-c_d-e_f'],
            ['https://www.youtube.com/watch?v=abcdefghijklmnop', 'abcdefghijk'],
            ['https://youtu.be/short?x=1&v=LongEnough1', 'LongEnough1'],
            ['embed/tooShort?v=stillshort&embed/Z0123456789', 'Z0123456789'],
            ['https://www.youtube.com/watch?v=tooShort12', null],
            ['https://www.youtube.com/watch?V=abcdefghijk', null],
            ['https://YOUTU.BE/abcdefghijk', null],
            ['https://www.youtube.com/shorts/abcdefghijk', null],
            ['https://www.youtube.com/watch?v=abc%20defghijk', null],
            [`\t${kit.SECOND_CLIP} `, null],
        ];
        for (const [typed, id] of cases) {
            await fill(page, '#url', typed);
            await page.click('#load');
            const s = await stageState(page);
            if (id) {
                assert.deepEqual(s.embed, embedOf(id), `embed for ${typed}`);
            } else {
                assert.deepEqual(s.kids, ['VIDEO', 'DIV.playing'], `video back in the stage for ${typed}`);
                assert.ok(s.same, 'the same video element');
                assert.equal(s.src, new URL(typed.trim()).href, `source for ${typed}`);
            }
            assert.equal(await fieldValue(page, '#url'), typed, 'the field keeps what was typed');
        }
        assert.equal(await page.evaluate(() => document.getElementById('note').textContent), noteBefore, 'note untouched');
        const firstEmbed = 'https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?autoplay=1&mute=1';
        await eventually(() => embeds.includes(firstEmbed), 'the embed to be requested');

        // Blank input and the Enter key do nothing.
        const src = await page.evaluate(() => v.src);
        for (const typed of ['', '   ']) {
            await fill(page, '#url', typed);
            await page.click('#load');
            assert.equal((await stageState(page)).src, src);
        }
        await fill(page, '#url', 'https://youtu.be/abcdefghijk');
        await page.focus('#url');
        await page.keyboard.press('Enter');
        assert.equal((await stageState(page)).src, src, 'Enter does not load');
        await close();
    });

    test('a second embed replaces the first; a file or a plain address brings the video back', async () => {
        const { page, close } = await open();
        await until(page, () => vv.readyState >= 3 && !vv.paused, null, 'the demo clip');
        await fill(page, '#url', 'https://www.youtube.com/watch?v=AAAAAAAAAAA');
        await page.click('#load');
        const first = await page.$('#stage iframe');
        await fill(page, '#url', 'https://youtu.be/BBBBBBBBBBB');
        await page.click('#load');
        assert.deepEqual((await stageState(page)).embed, embedOf('BBBBBBBBBBB'));
        assert.equal(await first.evaluate((f) => f.isConnected), false, 'the first embed is gone');
        // The removed video was paused by the browser; the clock follows it.
        await until(page, () => v.paused && document.getElementById('playclock').textContent.endsWith(' · PAUSED'), null, 'PAUSED');

        await chooseFile(page, kit.tempFile('after-embed.mp4', kit.CLIP));
        let s = await stageState(page);
        assert.deepEqual(s.kids, ['VIDEO', 'DIV.playing']);
        assert.ok(s.same);
        await until(page, () => !v.paused && v.currentTime > 0.3, null, 'the file to play in the stage');
        await until(page, () => document.getElementById('playclock').textContent.endsWith(' · PLAYING'), null, 'PLAYING');

        await fill(page, '#url', 'https://www.youtube.com/embed/CCCCCCCCCCC');
        await page.click('#load');
        await fill(page, '#url', kit.SECOND_CLIP);
        await page.click('#load');
        s = await stageState(page);
        assert.deepEqual(s.kids, ['VIDEO', 'DIV.playing']);
        assert.equal(s.src, kit.SECOND_CLIP);
        await until(page, () => !v.paused && v.currentTime > 0.3, null, 'the address to play in the stage');
        await close();
    });
});
