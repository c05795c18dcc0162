// What plays in Chromium and Firefox: a chosen file, a typed address, a
// YouTube embed, and a source that never loads.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const kit = require('./kit.js');
const { textOf, fieldValue, fill, chooseFile, pageSuite } = require('./pages.js');

pageSuite((suite) => {
    const { engine, open, until, eventually, seekPaused, patient } = suite;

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

    // Resolves once the play clock has had n more ticks of its 250 ms timer
    // (and a little more): it writes only a changed text, so a steady clock
    // shows no write to wait for.
    function clockTicks(page, n) {
        return page.evaluate((count) => new Promise((resolve) => setTimeout(resolve, count * 250 + 100)), n);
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
        // The first embed must reach the network; a later one replaces it, and an engine
        // may drop the request of an embed replaced before it was made.
        const firstEmbed = 'https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?autoplay=1&mute=1';
        for (const [typed, id] of cases) {
            await fill(page, '#url', typed);
            await page.click('#load');
            const s = await stageState(page);
            if (id) {
                assert.deepEqual(s.embed, embedOf(id), `embed for ${typed}`);
                if (typed === cases[0][0]) await eventually(() => embeds.includes(firstEmbed), 'the embed to be requested');
            } else {
                assert.deepEqual(s.kids, ['VIDEO', 'DIV.playing'], `video back in the stage for ${typed}`);
                assert.ok(s.same, 'the same video element');
                assert.equal(s.src, new URL(typed.trim()).href, `source for ${typed}`);
            }
            assert.equal(await fieldValue(page, '#url'), typed, 'the field keeps what was typed');
        }
        assert.equal(await page.evaluate(() => document.getElementById('note').textContent), noteBefore, 'note untouched');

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

    // Whether an object address still answers: a released one does not.
    const fetchOk = (page, u) =>
        page.evaluate(
            (x) =>
                fetch(x).then(
                    () => true,
                    () => false,
                ),
            u,
        );

    // Drags a file of the bytes, name and type onto the element and lets go,
    // by events made in the page (WebDriver BiDi, Firefox's driver, drags no
    // files): dragover and drop with the file in their data. Returns what the
    // page did with each: kept it from the browser's default, or not.
    function dropFile(page, selector, name, type, bytes) {
        return page.evaluate(
            (s, n, t, b64) => {
                const data = new DataTransfer();
                if (n) data.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], n, { type: t }));
                else data.setData(t, b64);
                const target = document.querySelector(s);
                const r = target.getBoundingClientRect();
                const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 };
                return ['dragover', 'drop'].map((kind) => {
                    const e = new DragEvent(kind, { bubbles: true, cancelable: true, dataTransfer: data, ...at });
                    target.dispatchEvent(e);
                    return `${kind} ${e.defaultPrevented ? 'kept' : 'left to the browser'}`;
                });
            },
            selector,
            name,
            type,
            name ? bytes.toString('base64') : bytes,
        );
    }

    const KEPT = ['dragover kept', 'drop kept'];
    // The file field's chosen file, and the name its value shows.
    const fileName = (page) =>
        page.evaluate(() => {
            const field = document.getElementById('file');
            return [field.files.length ? field.files[0].name : '', field.value.replace(/^.*[\\/]/, '')];
        });

    test('a video dropped on the stage or anywhere else plays as a chosen file; no drop is left to the browser', async () => {
        const { page, close } = await open();
        await until(page, () => vv.readyState >= 3, null, 'the demo clip');
        await page.select('#speed', '2');
        const note = await textOf(page, '#note');
        const plays = (old, label) =>
            until(
                page,
                (o) => v.src.startsWith('blob:') && v.src !== o && stage.contains(v) && !v.paused && v.currentTime > 0.3,
                old,
                label,
            );

        assert.deepEqual(await dropFile(page, '#v', 'dropped.mp4', 'video/mp4', kit.CLIP), KEPT, 'on the stage');
        await plays('', 'the file dropped on the stage');
        const first = await page.evaluate(() => ({ src: v.src, rate: v.playbackRate, muted: v.muted, loop: v.loop }));
        assert.deepEqual([first.rate, first.muted, first.loop], [2, true, true], 'at the chosen speed, muted, looping');
        assert.deepEqual(await fileName(page), ['dropped.mp4', 'dropped.mp4'], 'the file field names it');

        // After an embed, dropped on the equalizer's heading: the video comes back and the first file is released.
        await fill(page, '#url', 'https://youtu.be/abcdefghijk');
        await page.click('#load');
        await until(page, () => stage.querySelector('iframe') !== null, null, 'the embed');
        const portrait = fs.readFileSync(path.join(kit.FIXTURES, 'portrait.webm'));
        assert.deepEqual(await dropFile(page, '#equnique h2', 'second.webm', 'video/webm', portrait), KEPT, 'elsewhere');
        await plays(first.src, 'the file dropped elsewhere');
        assert.deepEqual((await stageState(page)).kids, ['VIDEO', 'DIV.playing']);
        assert.equal(await fetchOk(page, first.src), false, 'the first object address released');
        assert.equal(await page.evaluate(() => v.playbackRate), 2);

        // A text file, and a dragged link with no file at all, change nothing and stay on the page.
        const before = await page.evaluate(() => [v.src, v.paused, document.location.href]);
        assert.deepEqual(await dropFile(page, '#v', 'notes.txt', 'text/plain', Buffer.from('no video')), KEPT, 'a text file');
        assert.deepEqual(await dropFile(page, 'header', null, 'text/uri-list', 'https://example.test/'), KEPT, 'a link');
        await clockTicks(page, 2);
        assert.deepEqual(await page.evaluate(() => [v.src, v.paused, document.location.href]), before);
        assert.equal(await textOf(page, '#note'), note, 'no message');
        assert.deepEqual(await fileName(page), ['second.webm', 'second.webm']);

        if (engine === 'chromium') {
            // A drop as the browser makes it from a real file, onto the header.
            await page.evaluate(() => {
                window.__drops = [];
                window.addEventListener('drop', (e) => window.__drops.push([e.isTrusted, e.defaultPrevented]));
            });
            const data = { items: [], files: [path.join(kit.FIXTURES, 'bands-wide.webm')], dragOperationsMask: 1 };
            const at = await page.evaluate(() => {
                const h1 = document.querySelector('h1');
                h1.scrollIntoView({ block: 'center' });
                const r = h1.getBoundingClientRect();
                return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
            });
            const old = await page.evaluate(() => v.src);
            await page.mouse.dragEnter(at, data);
            await page.mouse.dragOver(at, data);
            await page.mouse.drop(at, data);
            await plays(old, 'the file dropped by the browser');
            assert.deepEqual(await page.evaluate(() => window.__drops), [[true, true]], 'one real drop, kept');
            assert.equal(await page.evaluate(() => v.videoWidth), 320);
        }
        await close();
    });

    // Through the field's own dialog, as a user does: a click, then a
    // choice, or the dialog closed without one.
    async function fileDialog(page, choice) {
        const [chooser] = await Promise.all([page.waitForFileChooser({ timeout: patient(15000) }), page.click('#file')]);
        await (choice ? chooser.accept([choice]) : chooser.cancel());
    }

    test('a file dialog closed without a choice changes nothing, whatever the field held', async (t) => {
        const clip = kit.tempFile('kept.mp4', kit.CLIP);
        const playsFile = (page) =>
            until(page, () => v.src.startsWith('blob:') && !v.paused && v.currentTime > 0.3, null, 'the file to play');
        const load = async (page, address) => {
            await fill(page, '#url', address);
            await page.click('#load');
        };
        // [case, what comes before the dialog]
        const cases = [
            ['nothing ever chosen', async () => {}],
            ['a chosen file playing', (page) => chooseFile(page, clip).then(() => playsFile(page))],
            [
                'a chosen file, then an address',
                async (page) => {
                    await chooseFile(page, clip);
                    await playsFile(page);
                    await load(page, kit.SECOND_CLIP);
                    await until(page, (u) => v.src === u && !v.paused, kit.SECOND_CLIP, 'the address to play');
                },
            ],
            [
                'a chosen file, then an embed',
                async (page) => {
                    await chooseFile(page, clip);
                    await playsFile(page);
                    await load(page, 'https://youtu.be/abcdefghijk');
                    // The browser pauses the video it took out of the page.
                    await until(page, () => v.paused && !stage.contains(v), null, 'the embed in the stage');
                },
            ],
        ];
        // What the user sees of the field and the player.
        const state = (page) =>
            page.evaluate(() => {
                const field = document.getElementById('file');
                return {
                    files: [...field.files].map((f) => f.name),
                    shown: field.value.replace(/^.*[\\/]/, ''),
                    src: v.src,
                    paused: v.paused,
                    stage: [...stage.children].map((e) => e.tagName),
                    address: document.getElementById('url').value,
                };
            });
        for (const [label, before] of cases) {
            await t.test(label, async () => {
                const { page, close } = await open();
                await until(page, () => vv.readyState >= 3 && !vv.paused, null, 'the demo clip to play');
                await before(page);
                const was = await state(page);
                await fileDialog(page, null);
                await clockTicks(page, 2);
                assert.deepEqual(await state(page), was);
                await close();
            });
        }
    });

    test('the file field names the chosen file while it plays, after a cancelled dialog too, and choosing it again restarts it', async () => {
        const { page, close } = await open();
        await until(page, () => vv.readyState >= 3, null, 'the demo clip');
        const clip = kit.tempFile('named.mp4', kit.CLIP);
        const dialog = (choice) => fileDialog(page, choice);
        await dialog(clip);
        await until(page, () => v.src.startsWith('blob:') && !v.paused && v.currentTime > 0.3, null, 'the file to play');
        assert.deepEqual(await fileName(page), ['named.mp4', 'named.mp4'], 'named while it plays');
        const playing = await page.evaluate(() => v.src);
        await dialog(null);
        await clockTicks(page, 2);
        assert.deepEqual(await fileName(page), ['named.mp4', 'named.mp4'], 'named after a cancelled dialog');
        assert.deepEqual(await page.evaluate(() => [v.src, v.paused]), [playing, false], 'the file plays on');
        await seekPaused(page, 8);
        const first = await page.evaluate(() => v.src);

        await dialog(clip);
        await until(page, (old) => v.src.startsWith('blob:') && v.src !== old && !v.paused, first, 'the same file again');
        assert.ok((await page.evaluate(() => v.currentTime)) < 4, 'from the start');
        assert.deepEqual(await fileName(page), ['named.mp4', 'named.mp4'], 'named again');
        assert.equal(await fetchOk(page, first), false, 'the earlier object address released');

        await close();
    });
});
