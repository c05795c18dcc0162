// Playback in Chromium and Firefox: the demo clip's start, the control bar's
// buttons and fields, the playing overlay, full screen and the control items.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./kit.js');
const { textOf, fill, pageSuite } = require('./pages.js');

pageSuite((suite) => {
    const { engine, open, until, seekPaused } = suite;

    test('the demo clip restarts 3 s in, muted, with autoplay, with or without the demo key', async (t) => {
        for (const query of ['', '?demo', '?demo=1&theme=nord']) {
            await t.test(query || '(no query)', async () => {
                const context = await suite.browser.createBrowserContext();
                const page = await suite.newPage(context);
                await kit.routeOutside(page);
                page.on('pageerror', (e) => suite.pageErrors.push(`${engine} ${query}: ${e.message}`));
                // The position at the first 'playing' event of the source set
                // at 3 s tells where playback began. With the demo key the
                // markup's clip is started first, and on a slow machine may
                // play a moment from 0 s before that source replaces it.
                await page.evaluateOnNewDocument(() => {
                    document.addEventListener(
                        'playing',
                        (e) => {
                            if (window.__first_playing === undefined && e.target.currentSrc.endsWith('#t=3')) {
                                window.__first_playing = e.target.currentTime;
                            }
                        },
                        true,
                    );
                });
                await page.goto(`http://127.0.0.1:${suite.server.port}/${query}`);
                await until(page, () => window.__first_playing !== undefined, null, 'the demo clip to play');
                const s = await page.evaluate(() => ({
                    first: window.__first_playing,
                    src: vv.src,
                    muted: vv.muted,
                    autoplay: vv.autoplay,
                    loop: vv.loop,
                }));
                assert.ok(s.first >= 3 && s.first < 3.5, `playback began at ${s.first}`);
                assert.equal(s.src, `${kit.DEMO_CLIP}#t=3`);
                assert.deepEqual([s.muted, s.autoplay, s.loop], [true, true, true]);
                await context.close();
            });
        }
    });

    test('the looping demo clip starts over at 0 s, not at 3 s', async () => {
        const { page, close } = await open();
        await until(page, () => vv.readyState >= 3 && !vv.paused, null, 'the demo clip to play');
        await page.evaluate(() => {
            vv.currentTime = vv.duration - 0.3;
        });
        await until(page, () => !vv.paused && vv.currentTime < 1 && !vv.seeking, null, 'the loop back to the start');
        await close();
    });

    test('Play/Pause, clamped skips, volume and speed act on the video', async () => {
        const { page, close } = await open();
        await until(page, () => vv.readyState >= 3 && !vv.paused, null, 'the demo clip to play');

        await page.click('#play');
        assert.equal(await page.evaluate(() => v.paused), true, 'paused');
        await page.click('#play');
        await until(page, () => !v.paused, null, 'playing again');

        // Skips are clamped to the playable range at both ends.
        await seekPaused(page, 4);
        await page.click('#back');
        await until(page, () => !v.seeking && v.currentTime === 0, null, '-10s from 4 s to land at 0');
        await page.click('#fwd');
        await until(page, () => !v.seeking && Math.abs(v.currentTime - 10) < 0.05, null, '+10s from 0 s to land at 10');
        await page.click('#fwd');
        await until(page, () => !v.seeking && v.currentTime === v.duration, null, '+10s from 10 s to land at the end');

        // Chromium reads the slider's value back as "0.8", Firefox as the markup's ".8".
        const before = await page.evaluate(() => [Number(vol.value), v.volume, v.muted]);
        assert.deepEqual(before, [0.8, 0.8, true], "the slider's .8 is the volume from the start, muted");
        await fill(page, '#vol', '0.35');
        assert.deepEqual(await page.evaluate(() => [v.volume, v.muted]), [0.35, true], 'volume follows, still muted');

        for (const [text, rate] of [
            ['.25', 0.25],
            ['.5', 0.5],
            ['1.5', 1.5],
            ['2', 2],
            ['1', 1],
        ]) {
            await page.select('#speed', text);
            assert.equal(await page.evaluate(() => v.playbackRate), rate, `speed ${text}`);
        }
        await close();
    });

    test('after a reload Speed and Volume apply what they show', async () => {
        const { page, close } = await open();
        await page.select('#speed', '2');
        await fill(page, '#vol', '0.3');
        await page.reload();
        await until(page, () => vv.readyState >= 1, null, 'the demo clip');
        const s = await page.evaluate(() => [Number(speed.value), v.playbackRate, Number(vol.value), v.volume]);
        // Firefox brings back the choices made before the reload, Chromium the markup's 1 and .8.
        const shown = engine === 'firefox' ? [2, 0.3] : [1, 0.8];
        assert.deepEqual(s, [shown[0], shown[0], shown[1], shown[1]]);
        await close();
    });

    // Waits for the playing overlay to come back, which it does a while
    // after playback goes on or the pointer or the focus leaves the stage.
    const overlayBack = (page) =>
        until(page, () => getComputedStyle(document.querySelector('.playing')).visibility === 'visible', null, 'the overlay');

    test('a click on the playing overlay reaches the video and its own controls', async () => {
        const { page, close } = await open();
        await until(page, () => vv.readyState >= 3 && !vv.paused, null, 'the demo clip to play');
        await page.mouse.move(2, 2);
        await overlayBack(page);
        // What the pointer meets on a grid of points over the overlay, which shows while the video plays.
        const s = await page.evaluate(() => {
            const overlay = document.querySelector('.playing');
            overlay.scrollIntoView({ block: 'center' });
            const r = overlay.getBoundingClientRect();
            const met = [];
            for (const fx of [0.05, 0.5, 0.95]) {
                for (const fy of [0.1, 0.5, 0.9]) {
                    const hit = document.elementFromPoint(r.left + fx * r.width, r.top + fy * r.height);
                    met.push(hit === v ? 'video' : hit && hit.tagName);
                }
            }
            return { met, left: r.left, top: r.top, bottom: r.bottom, width: r.width };
        });
        assert.ok(s.width > 0, 'the overlay shows');
        assert.deepEqual(s.met, Array(9).fill('video'));
        // The built-in play button lies under the overlay's left end, in
        // Chromium under its upper edge and in Firefox under its lower half, so
        // clicks go down that end until the video answers: it pauses.
        const answered = () => page.evaluate(() => v.paused);
        let clicks = 0;
        for (let y = s.top + 2; y < s.bottom && !(await answered()); y += 6) {
            await page.mouse.click(s.left + 12, y);
            clicks++;
            await new Promise((r) => setTimeout(r, 300));
        }
        assert.ok(await answered(), `the video answered none of ${clicks} clicks on the overlay`);
        await close();
    });

    test('Fullscreen shows the stage in full screen', async () => {
        const { page, close } = await open();
        await page.click('#fs');
        await until(page, () => document.fullscreenElement === stage, null, 'the stage in full screen');
        const corners = () =>
            page.evaluate(() =>
                ['TopLeft', 'TopRight', 'BottomRight', 'BottomLeft'].map((c) => getComputedStyle(stage)[`border${c}Radius`]),
            );
        assert.deepEqual(await corners(), Array(4).fill('0px'), 'no rounded corners in full screen');
        await page.evaluate(() => document.exitFullscreen());
        await until(page, () => document.fullscreenElement === null, null, 'the end of full screen');
        assert.deepEqual(await corners(), Array(4).fill('16px'), 'rounded again on the page');
        await close();
    });

    // Whether the playing overlay shows: its style, and the pixels of its own
    // green text in a screenshot of the window where it stands, scrolled into
    // view on the page.
    async function overlaySeen(page) {
        const { visible, box } = await page.evaluate(() => {
            const overlay = document.querySelector('.playing');
            if (!document.fullscreenElement) overlay.scrollIntoView({ block: 'center' });
            const s = getComputedStyle(overlay);
            const r = overlay.getBoundingClientRect();
            return {
                visible: s.display !== 'none' && s.visibility === 'visible' && Number(s.opacity) > 0,
                box: [r.left, r.top, r.right, r.bottom].map(Math.round),
            };
        });
        const png = kit.decodePng(await page.screenshot());
        let green = 0;
        for (let y = Math.max(0, box[1]); y < Math.min(png.height, box[3]); y++) {
            for (let x = Math.max(0, box[0]); x < Math.min(png.width, box[2]); x++) {
                const [r, g, b] = png.at(x, y);
                if (Math.abs(r - 0x7c) < 20 && g > 220 && Math.abs(b - 0x9a) < 20) green++;
            }
        }
        return visible && green > 30 ? 'shown' : !visible && green === 0 ? 'hidden' : `visible ${visible}, ${green} green px`;
    }

    // Where the pointer and the focus are, as the stage's style sees them.
    const stageState = (page) =>
        page.evaluate(() => ({
            hover: stage.matches(':hover'),
            focus: stage.matches(':focus-within'),
            full: document.fullscreenElement === stage,
        }));

    test("the playing overlay shows at rest while the video plays and gives way to the video's own controls while they are in use", async () => {
        const { page, close } = await open();
        await until(page, () => vv.readyState >= 3 && !vv.paused, null, 'the demo clip to play');
        await page.mouse.move(2, 2);
        assert.deepEqual(await stageState(page), { hover: false, focus: false, full: false });
        await overlayBack(page);
        assert.equal(await overlaySeen(page), 'shown', 'at rest');

        // Under the pointer.
        const middle = await page.evaluate(() => {
            const r = stage.getBoundingClientRect();
            return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        });
        await page.mouse.move(middle.x, middle.y);
        assert.deepEqual(await stageState(page), { hover: true, focus: false, full: false });
        assert.equal(await overlaySeen(page), 'hidden', 'under the pointer');
        await page.mouse.move(2, 2);
        await overlayBack(page);
        assert.equal(await overlaySeen(page), 'shown', 'once the pointer has left');

        // With the keyboard's focus in the stage: the next stop after the theme select.
        await page.focus('#theme');
        await page.keyboard.press('Tab');
        assert.deepEqual(await stageState(page), { hover: false, focus: true, full: false });
        assert.equal(await overlaySeen(page), 'hidden', 'with the focus in the stage');
        await page.keyboard.down('Shift');
        await page.keyboard.press('Tab');
        await page.keyboard.up('Shift');
        await overlayBack(page);
        assert.equal(await overlaySeen(page), 'shown', 'once the focus has left');
        await close();

        // In full screen, on a page that the pointer never entered and where nothing has the focus.
        const fresh = await open();
        await until(fresh.page, () => vv.readyState >= 3 && !vv.paused, null, 'the demo clip to play');
        await fresh.page.evaluate(() => stage.requestFullscreen());
        await until(fresh.page, () => document.fullscreenElement === stage, null, 'the stage in full screen');
        assert.deepEqual(await stageState(fresh.page), { hover: false, focus: false, full: true });
        assert.equal(await overlaySeen(fresh.page), 'hidden', 'in full screen');
        await fresh.page.evaluate(() => document.exitFullscreen());
        await until(fresh.page, () => document.fullscreenElement === null, null, 'the end of full screen');
        await overlayBack(fresh.page);
        assert.equal(await overlaySeen(fresh.page), 'shown', 'back on the page');
        await fresh.close();
    });

    // How much of what the video's own controls draw now lies under the
    // playing overlay where it shows: the stage shot with the overlay out of
    // the way, against the same with the controls taken off, compared inside
    // the overlay's box. The video must be paused, so that its picture holds.
    async function controlsUnderOverlay(page) {
        const at = await page.evaluate(() => {
            const overlay = document.querySelector('.playing');
            const s = getComputedStyle(overlay);
            const r = overlay.getBoundingClientRect();
            const box = stage.getBoundingClientRect();
            return {
                shown: overlay.isConnected && overlay.getClientRects().length > 0 && s.visibility === 'visible' && Number(s.opacity) > 0,
                box: [r.left - box.left, r.top - box.top, r.right - box.left, r.bottom - box.top].map(Math.round),
                clip: { x: box.left + scrollX, y: box.top + scrollY, width: box.width, height: box.height },
            };
        });
        const shoot = async () => kit.decodePng(await page.screenshot({ clip: at.clip }));
        await page.evaluate(() => {
            const style = document.createElement('style');
            style.className = 'test-no-overlay';
            style.textContent = '.playing { visibility: hidden !important; }';
            document.head.append(style);
        });
        const drawn = await shoot();
        await page.evaluate(() => v.removeAttribute('controls'));
        const bare = await shoot();
        await page.evaluate(() => {
            v.setAttribute('controls', '');
            document.querySelector('.test-no-overlay').remove();
        });
        let under = 0;
        for (let y = Math.max(0, at.box[1]); y < Math.min(drawn.height, at.box[3]); y++) {
            for (let x = Math.max(0, at.box[0]); x < Math.min(drawn.width, at.box[2]); x++) {
                if (drawn.at(x, y).some((c, i) => Math.abs(c - bare.at(x, y)[i]) > 8)) under++;
            }
        }
        return at.shown ? under : 0;
    }

    test("the playing overlay never stands over the video's own controls while the video is paused", async (t) => {
        // [case, viewport has touch, how the video comes to pause]
        const cases = [
            ["by the page's Play/Pause button, the pointer gone", false, (page) => page.click('#play').then(() => page.mouse.move(2, 2))],
            [
                'from the keyboard on Play/Pause, the focus left there',
                false,
                (page) => page.focus('#play').then(() => page.keyboard.press('Enter')),
            ],
            ['by a tap on Play/Pause, on a touch screen', true, (page) => page.tap('#play')],
            ['by a script, nothing focused and the pointer away', false, (page) => page.evaluate(() => v.pause())],
        ];
        for (const [label, hasTouch, pause] of cases) {
            await t.test(label, async () => {
                const { page, close } = await open('', { viewport: { width: 1280, height: 900, hasTouch } });
                await until(page, () => vv.readyState >= 3 && !vv.paused && vv.currentTime > 3.3, null, 'the demo clip to play');
                await page.evaluate(() => stage.scrollIntoView({ block: 'end' }));
                if (!hasTouch) await page.mouse.move(2, 2);
                await pause(page);
                await until(page, () => v.paused && !v.seeking, null, 'the pause');
                // Past the controls' own fade in or out.
                await new Promise((r) => setTimeout(r, 1200));
                assert.equal(await controlsUnderOverlay(page), 0, "pixels of the video's controls under the overlay");
                await close();
            });
        }
    });

    test("the playing overlay comes back after playback goes on, or the pointer or the focus leaves the stage, only once the video's own controls have gone", async (t) => {
        // [case, what brings the controls up, what lets them go]
        const cases = [
            [
                "paused and played again by the page's Play/Pause button",
                (page) => page.evaluate(() => v.pause()),
                (page) => page.click('#play'),
            ],
            [
                'paused and played again from the keyboard on Play/Pause',
                (page) => page.focus('#play').then(() => page.keyboard.press('Enter')),
                (page) => page.keyboard.press('Enter'),
            ],
            [
                'the pointer in the stage, then away',
                (page) =>
                    page
                        .evaluate(() => stage.getBoundingClientRect().toJSON())
                        .then((r) => page.mouse.move(r.x + r.width / 2, r.y + r.height / 2)),
                (page) => page.mouse.move(2, 2),
            ],
            [
                'Tab into the stage, then on through its stops and out',
                (page) => page.focus('#theme').then(() => page.keyboard.press('Tab')),
                async (page) => {
                    for (let i = 0; i < 10 && (await page.evaluate(() => stage.matches(':focus-within'))); i++) {
                        await page.keyboard.press('Tab');
                    }
                },
            ],
        ];
        for (const [label, bringUp, letGo] of cases) {
            await t.test(label, async () => {
                // Tall enough that no click or focus scrolls the stage; the
                // clip held at one frame at rate 0, still playing.
                const { page, close } = await open('', { viewport: { width: 1280, height: 2300 } });
                await until(page, () => vv.readyState >= 3 && !vv.paused, null, 'the demo clip to play');
                await seekPaused(page, 4);
                await page.evaluate(() => {
                    v.playbackRate = 0;
                    return v.play();
                });
                await page.mouse.move(2, 2);
                await overlayBack(page);
                const at = await page.evaluate(() => {
                    const o = document.querySelector('.playing').getBoundingClientRect();
                    const r = stage.getBoundingClientRect();
                    return {
                        clip: { x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height },
                        box: [o.left - r.left, o.top - r.top, o.right - r.left, o.bottom - r.top].map(Math.round),
                    };
                });
                const shoot = async () => kit.decodePng(await page.screenshot({ clip: at.clip }));
                const [x0, y0, x1, y1] = at.box;
                // The overlay's own green in its box, and the controls' row
                // beside it, against the stage's picture without them.
                const look = (png, bare) => {
                    let green = 0;
                    let row = 0;
                    for (let y = y0; y < y1; y++) {
                        for (let x = x0; x < x1; x++) {
                            const [r, g, b] = png.at(x, y);
                            if (Math.abs(r - 0x7c) < 20 && g > 220 && Math.abs(b - 0x9a) < 20) green++;
                        }
                        for (let x = x1 + 10; x < png.width - 10; x++) {
                            if (png.at(x, y).some((c, i) => Math.abs(c - bare.at(x, y)[i]) > 8)) row++;
                        }
                    }
                    return { overlay: green > 30, row: row > 50 };
                };

                await bringUp(page);
                // Paused, or with the pointer or the focus in the stage, the overlay keeps away.
                await until(
                    page,
                    () => getComputedStyle(document.querySelector('.playing')).visibility === 'hidden',
                    null,
                    'the overlay to go',
                );
                await new Promise((r) => setTimeout(r, 500));
                await letGo(page);
                assert.equal(await page.evaluate(() => v.paused), false, 'playing');
                // Shots from the moment after until the overlay has shown in three in a row.
                const shots = [];
                for (let shown = 0; shown < 3;) {
                    // Once shown in its style, shown in every later shot.
                    const visible = await page.evaluate(
                        () => getComputedStyle(document.querySelector('.playing')).visibility === 'visible',
                    );
                    shots.push(await shoot());
                    shown = visible ? shown + 1 : 0;
                    assert.ok(shots.length < 400, 'the overlay never came back');
                }
                await page.evaluate(() => {
                    document.querySelector('.playing').style.visibility = 'hidden';
                    v.removeAttribute('controls');
                });
                const bare = await shoot();
                const seen = shots.map((png) => look(png, bare));
                assert.deepEqual(
                    seen.map((s, i) => (s.overlay && s.row ? i : -1)).filter((i) => i >= 0),
                    [],
                    `shots with the overlay on the controls' row, of ${seen.length}`,
                );
                assert.deepEqual(seen.slice(-3), Array(3).fill({ overlay: true, row: false }), 'back, with the row gone');
                await close();
            });
        }
    });

    test('the five control items answer in the note line', async () => {
        const { page, close } = await open();
        const expected = [
            ['Blank cams', 'Blank cams — active'],
            ['Gouge trace', 'Gouge trace — active'],
            ['Finish board', 'A-B loop active'],
            ['Grain log', 'Grain log — active'],
            ['Bowl queue', 'Bowl queue — active'],
        ];
        const texts = await page.$$eval('.item', (els) => els.map((e) => e.textContent));
        assert.deepEqual(
            texts,
            expected.map((e) => e[0]),
        );
        for (const [i, [, note]] of expected.entries()) {
            await (await page.$$('.item'))[i].click();
            assert.equal(await textOf(page, '#note'), note);
        }
        await close();
    });

    test('Grain log dims the video to 0.2 over .6 s and restores it at 650 ms, never later', async () => {
        const { page, close } = await open('', { fakeTimeouts: true });
        // From here on the page's timeouts run only by runFor.
        const runFor = (ms) => page.evaluate((x) => window.__run_for(x), ms);
        const opacity = () => page.evaluate(() => v.style.opacity);
        const grain = (await page.$$('.item'))[3];
        assert.equal(await grain.evaluate((e) => e.textContent), 'Grain log');
        assert.equal(await opacity(), '');
        await grain.click();
        assert.equal(await page.evaluate(() => v.style.transition), 'opacity 0.6s');
        assert.equal(await opacity(), '0.2');
        await runFor(649);
        assert.equal(await opacity(), '0.2', 'still dim at 649 ms');
        await runFor(1);
        assert.equal(await opacity(), '1', 'restored at 650 ms');

        // A second click during the dip starts its own timer; the first still restores on time.
        await grain.click();
        await runFor(400);
        await grain.click();
        assert.equal(await opacity(), '0.2');
        await runFor(250);
        assert.equal(await opacity(), '1', 'restored 650 ms after the first click');
        await page.evaluate(() => {
            v.style.opacity = '0.5';
        });
        await runFor(400);
        assert.equal(await opacity(), '1', 'the second timer fired too');
        await close();
    });
});
