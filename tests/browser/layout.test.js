// The page's frame and layout in Chromium and Firefox: the document as served,
// the frame that framewrap builds, the stage and the picture in windows of
// several shapes, and the default look against the page before the
// accessibility additions.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const { once } = require('node:events');
const path = require('node:path');
const harness = require('../harness.js');
const kit = require('./kit.js');
const { THEMES, fieldValue, chooseFile, pageSuite } = require('./pages.js');

test('the served document ends at </html> and carries its texts as UTF-8', () => {
    const page = harness.PAGE;
    assert.ok(page.subarray(0, 15).toString() === '<!doctype html>', 'starts with the doctype');
    assert.ok(page.toString('utf8').endsWith('</script></body></html>'), 'nothing after </html>');
    assert.equal(page.indexOf(0), -1, 'no zero byte');
    const text = page.toString('utf8');
    assert.equal(Buffer.from(text, 'utf8').length, page.length, 'valid UTF-8');
    const beyondAscii = {};
    for (const ch of text) if (ch.charCodeAt(0) > 127) beyondAscii[ch] = (beyondAscii[ch] || 0) + 1;
    assert.deepEqual(beyondAscii, { '—': 4, '▶': 3, '·': 6 });
    // The clock script later sets autoplay and the source with #t=3; the markup has neither.
    assert.equal(/<video [^>]*>/.exec(text)[0], `<video id=v controls muted loop playsinline src="${kit.DEMO_CLIP}">`);
    // The bands are ready markup, not built by a script.
    assert.equal(text.split('<label style="display:flex;flex-direction:column;').length - 1, 90);
});

pageSuite((suite) => {
    const { open, until, seekPaused } = suite;

    test("framewrap leaves the frame as body's only child, holding the page in document order", async () => {
        const { page, close } = await open();
        const shape = await page.evaluate(() => {
            const describe = (n) => {
                if (n.nodeType === Node.COMMENT_NODE) return `<!--${n.data}-->`;
                if (n.nodeType === Node.TEXT_NODE) return n.data.trim() === '' ? null : `text:${n.data}`;
                return n.tagName.toLowerCase() + (n.id ? `#${n.id}` : '') + (n.className ? `.${n.className}` : '');
            };
            const frame = document.body.firstChild;
            return {
                bodyNodes: document.body.childNodes.length,
                frame: describe(frame),
                inside: [...frame.childNodes].map(describe).filter(Boolean),
                head: [...document.head.children].map(describe),
                stage: [...document.getElementById('stage').childNodes].map(describe),
                marked: [...document.querySelectorAll('[id],[class]')].map(describe),
                // The scripts kept their references: the nodes were moved, not rebuilt.
                same: v === document.getElementById('v') && vv === v && stage.contains(v) && sk === document.getElementById('skin'),
                globals: ['THEMES', 'v', 'panel', 'stage', 'items', 'note', 'sel', 'setTheme', 'sk', 'q', 'applySkin', 'vv'].filter((n) => {
                    try {
                        return eval(`typeof ${n}`) === 'undefined';
                    } catch {
                        return true;
                    }
                }),
                title: document.title,
                texts: [
                    ...['h1', '.badge', 'header > span:not(.badge)', 'header label', '.playing', 'aside h2', '#note'].map(
                        (s) => document.querySelector(s).textContent,
                    ),
                    ...[...document.querySelectorAll('.bar button, .bar label')].map((e) => e.textContent),
                ],
                inputs: ['vol', 'url', 'file'].map((id) =>
                    [...document.getElementById(id).attributes].map((a) => `${a.name}=${a.value}`).join(' '),
                ),
                speed: [...document.querySelectorAll('#speed option')].map(
                    (o) => `${o.text}${o.selected ? '*' : ''}${o.hasAttribute('value') ? '=' : ''}`,
                ),
                panelAbove: panel.getBoundingClientRect().bottom <= stage.getBoundingClientRect().top,
            };
        });
        assert.equal(shape.bodyNodes, 1);
        assert.equal(shape.frame, 'div#playerframe');
        assert.deepEqual(shape.inside, [
            'header',
            'main',
            'div.bar',
            'script',
            '<!--SKIN-->',
            'section#skinpicker',
            '<!--/SKIN-->',
            '<!--EQUNIQUE-->',
            'section#equnique',
            'script',
            '<!--/EQUNIQUE-->',
            'script#framewrap',
        ]);
        assert.deepEqual(shape.head, ['meta', 'title', 'style', 'style#frametrim', 'style#panelside']);
        assert.deepEqual(shape.stage, ['video#v', 'div.playing']);
        assert.deepEqual(shape.marked, [
            'style#frametrim',
            'style#panelside',
            'div#playerframe',
            'span.badge',
            'select#theme',
            'section#stage',
            'video#v',
            'div.playing',
            'aside#panel',
            'button.item',
            'button.item',
            'button.item',
            'button.item',
            'button.item',
            'p#note',
            'div.bar',
            'button#play',
            'button#back',
            'button#fwd',
            'input#vol',
            'select#speed',
            'input#url',
            'button#load',
            'input#file',
            'button#fs',
            'section#skinpicker',
            'select#skin',
            'section#equnique',
            'b#srcname',
            'span#playclock',
            'script#framewrap',
        ]);
        assert.ok(shape.same, 'references survive the move into the frame');
        assert.deepEqual(shape.globals, [], 'every global name is declared');
        assert.equal(shape.title, 'Pellmoor Player — TORVIQ 599/600');
        assert.deepEqual(shape.texts.slice(0, 7), [
            '▶ TORVIQ Pellmoor Player',
            'PLAYER 599 / 600',
            'pellmoor, blank cams, gouge trace, finish board',
            // The label's text, a blank and then the (filled) theme select.
            `Theme ${THEMES.map((t) => t[0]).join('')}`,
            '▶ PLAYING demo video',
            'Pellmoor Player controls',
            'Load a local file or paste a video/YouTube URL below. Drivers/codecs inherited from your browser.',
        ]);
        assert.deepEqual(shape.texts.slice(7), ['▶ Play/Pause', '-10s', '+10s', 'Volume ', 'Speed .25.511.52', 'Load', 'Fullscreen']);
        assert.deepEqual(shape.inputs, [
            'id=vol type=range min=0 max=1 step=.05 value=.8 aria-valuetext=80%',
            'id=url placeholder=MP4/WebM or YouTube URL size=34 aria-label=Video or YouTube address',
            'id=file type=file accept=video/* aria-label=Local video file',
        ]);
        assert.deepEqual(shape.speed, ['.25', '.5', '1*', '1.5', '2']);
        assert.ok(shape.panelAbove, 'control panel stands above the stage');
        await close();
    });

    test('the control panel stands above the stage in a narrow window too', async () => {
        const { page, close } = await open('', { viewport: { width: 480, height: 800 } });
        const r = await page.evaluate(() => [panel.getBoundingClientRect().bottom, stage.getBoundingClientRect().top]);
        assert.ok(r[0] <= r[1], `panel bottom ${r[0]} above stage top ${r[1]}`);
        await close();
    });

    // What sticks out past the frame's right edge (elements and runs of text),
    // and for each named control whether it lies wholly inside the frame and
    // is what the pointer meets at its middle.
    function overflowAndReach(ids) {
        const frame = document.getElementById('playerframe');
        const box = frame.getBoundingClientRect();
        const name = (e) => e.tagName.toLowerCase() + (e.id ? `#${e.id}` : '') + (e.className ? `.${e.className}` : '');
        const out = [];
        for (const e of frame.querySelectorAll('*')) {
            const r = e.getBoundingClientRect();
            if (r.width > 0 && r.right > box.right + 0.5) out.push(`${name(e)} by ${Math.round(r.right - box.right)} px`);
        }
        const walker = document.createTreeWalker(frame, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            const range = document.createRange();
            range.selectNodeContents(n);
            const right = Math.max(0, ...[...range.getClientRects()].map((r) => r.right));
            if (right > box.right + 0.5) out.push(`text "${n.data.trim().slice(0, 40)}" by ${Math.round(right - box.right)} px`);
        }
        const reach = ids.map((id) => {
            const e = document.getElementById(id);
            e.scrollIntoView({ block: 'center', inline: 'center' });
            const r = e.getBoundingClientRect();
            const f = frame.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            const inside = r.left >= f.left - 0.5 && r.right <= f.right + 0.5 && r.right <= innerWidth;
            return `${id}: ${inside ? 'inside' : 'cut'}, ${hit === e ? 'reached' : `covered by ${hit && name(hit)}`}`;
        });
        const header = [...document.querySelector('header').children].map((c) => {
            const r = c.getBoundingClientRect();
            return Math.round(r.top + r.height / 2);
        });
        return { out, reach, headerLines: new Set(header).size };
    }

    test('at 320, 360, 500 and 1440 px nothing sticks out of the frame and every field can be reached', async (t) => {
        // 320 px: a 1280 px window at 400 % zoom.
        for (const width of [320, 360, 500, 1440]) {
            await t.test(`${width} px`, async () => {
                const { page, close } = await open('', { viewport: { width, height: 900 } });
                const ids = ['theme', 'url', 'file'];
                const s = await page.evaluate(overflowAndReach, ids);
                assert.deepEqual(s.out, [], 'past the right edge');
                assert.deepEqual(
                    s.reach,
                    ids.map((id) => `${id}: inside, reached`),
                );
                // A click into the address field lets the user type there.
                await page.click('#url');
                await page.keyboard.type('typed');
                assert.equal(await fieldValue(page, '#url'), 'typed');
                // Wide windows keep the header on one line, as they always did.
                if (width === 1440) assert.equal(s.headerLines, 1, 'header on one line');
                await close();
            });
        }
    });

    // Where the pixels of a viewport screenshot take the given hue.
    const hueRows = (png, x, test) => {
        const rows = [];
        for (let y = 0; y < png.height; y++) if (test(png.at(x, y))) rows.push(y);
        return rows;
    };
    const RED = ([r, g, b]) => r > 200 && g < 70 && b < 70;
    const BLUE = ([r, g, b]) => b > 200 && r < 70 && g < 70;

    // Where the pixels of a row take the given hue.
    const hueColumns = (png, y, test) => {
        const columns = [];
        for (let x = 0; x < png.width; x++) if (test(png.at(x, y))) columns.push(x);
        return columns;
    };
    const GREEN = ([r, g, b]) => g > 200 && r < 70 && b < 70;
    const MAGENTA = ([r, g, b]) => r > 200 && b > 200 && g < 70;

    test('the stage shows the whole picture of a clip of any shape, in any window', async (t) => {
        // Each clip has a band an eighth of its size along each edge: red at
        // the top, blue at the bottom, green at the left, magenta at the right,
        // grey between. Made with ffmpeg (NAME and SIZE as in the table):
        //   ffmpeg -f lavfi -i color=c=0x808080:s=SIZE:d=1:r=5 -vf "drawbox=x=0:y=0:w=iw:h=ih/8:color=red:t=fill,
        //     drawbox=x=0:y=ih*7/8:w=iw:h=ih/8:color=blue:t=fill,drawbox=x=0:y=ih/8:w=iw/8:h=ih*3/4:color=lime:t=fill,
        //     drawbox=x=iw*7/8:y=ih/8:w=iw/8:h=ih*3/4:color=magenta:t=fill,format=yuv420p" -c:v libvpx -b:v 200k -an NAME
        // A crop would cut the bands of one pair: a portrait or a square clip
        // in a wide window its top and bottom, a landscape one in a narrow
        // window (a 480 px stage) its left and right.
        const cases = [
            ['bands-portrait.webm', 180, 320, { width: 1440, height: 900 }],
            ['bands-square.webm', 240, 240, { width: 1440, height: 900 }],
            ['bands-wide.webm', 320, 180, { width: 390, height: 844 }],
        ];
        for (const [name, width, height, viewport] of cases) {
            await t.test(`${name} at ${viewport.width}x${viewport.height}`, async () => {
                const { page, close } = await open('', { viewport });
                await chooseFile(page, path.join(kit.FIXTURES, name));
                await until(page, (w) => v.videoWidth === w && v.readyState >= 2, width, name);
                await seekPaused(page, 0.5);
                // The middle column and row of the stage, away from the overlay and the video's own controls.
                const box = await page.evaluate(() => {
                    stage.scrollIntoView({ block: 'center' });
                    const r = stage.getBoundingClientRect();
                    return { x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height };
                });
                const png = kit.decodePng(await page.screenshot({ clip: box }));
                const [x, y] = [Math.floor(png.width / 2), Math.floor(png.height / 2)];
                const bands = {
                    red: hueRows(png, x, RED),
                    blue: hueRows(png, x, BLUE),
                    green: hueColumns(png, y, GREEN),
                    magenta: hueColumns(png, y, MAGENTA),
                };
                const seen = Object.entries(bands).map(([hue, at]) => `${hue}: ${at.length > 8 ? 'shows' : `${at.length} px`}`);
                assert.deepEqual(seen, ['red: shows', 'blue: shows', 'green: shows', 'magenta: shows'], `${width}x${height} clip`);
                assert.ok(bands.red[0] < bands.blue[0] && bands.green[0] < bands.magenta[0], 'each band on its own side');
                await close();
            });
        }
    });

    test('a portrait clip keeps the stage within the window; full screen shows the whole picture', async (t) => {
        // portrait.webm: 360x640, a red band over its top eighth, a blue one over its bottom eighth.
        const clip = path.join(kit.FIXTURES, 'portrait.webm');
        for (const viewport of [
            { width: 1440, height: 900 },
            { width: 1280, height: 400 },
            { width: 360, height: 640 },
        ]) {
            await t.test(`${viewport.width}x${viewport.height}`, async () => {
                const { page, close } = await open('', { viewport });
                await chooseFile(page, clip);
                await until(page, () => v.videoHeight === 640 && v.videoWidth === 360, null, 'the portrait clip');
                const s = await page.evaluate(() => [stage.getBoundingClientRect().height, v.getBoundingClientRect().height, innerHeight]);
                assert.ok(s[0] <= s[2] + 0.5, `stage ${s[0]} px tall in a ${s[2]} px window`);
                assert.ok(s[1] <= s[2] + 0.5, `video ${s[1]} px tall in a ${s[2]} px window`);
                if (viewport.width === 1440) {
                    await page.click('#fs');
                    await until(page, () => document.fullscreenElement === stage, null, 'the stage in full screen');
                    const box = await page.evaluate(() => {
                        const r = v.getBoundingClientRect();
                        return {
                            fit: getComputedStyle(v).objectFit,
                            x: Math.round(r.left + r.width / 2),
                            top: r.top,
                            bottom: r.bottom,
                            h: innerHeight,
                        };
                    });
                    assert.equal(box.fit, 'contain');
                    assert.ok(box.top >= -0.5 && box.bottom <= box.h + 0.5, `video from ${box.top} to ${box.bottom}`);
                    // Both bands show on screen: the picture is whole from top to bottom.
                    const png = kit.decodePng(await page.screenshot());
                    const red = hueRows(png, box.x, RED);
                    const blue = hueRows(png, box.x, BLUE);
                    assert.ok(red.length > 20 && blue.length > 20, `red rows ${red.length}, blue rows ${blue.length}`);
                    assert.ok(red[0] < blue[0], 'red above blue');
                    await page.evaluate(() => document.exitFullscreen());
                }
                await close();
            });
        }
    });

    // Every element that the page shows but the video, in document order:
    // its box and a digest of all its computed properties (the page's own
    // address taken out), or with names those properties in full. Only what
    // is drawn counts: an element with no box, such as a closed select's
    // options, or one in no box, such as a script, is no part of the look,
    // so that an option added to a list leaves it as it was. The lang
    // attribute shows in Chromium's -webkit-locale, which for these Latin
    // texts shapes no glyph and moves no box: the boxes say so.
    function look(names = null) {
        const digest = (text) => {
            let h = 2166136261;
            for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619);
            return (h >>> 0).toString(16);
        };
        return [...document.querySelectorAll('body, body *')]
            .filter((e) => e.tagName !== 'VIDEO' && e.getClientRects().length > 0)
            .map((e, i) => {
                const s = getComputedStyle(e);
                // The overlay's delayed return is how it comes back, not how it looks at rest.
                const props = [...s]
                    .filter((p) => p !== '-webkit-locale' && !(e.matches('.playing') && p.startsWith('transition')))
                    .map((p) => `${p}: ${s.getPropertyValue(p).replaceAll(location.origin, '')}`);
                const r = e.getBoundingClientRect();
                const what = e.tagName.toLowerCase() + (e.id ? `#${e.id}` : e.className ? `.${e.className}` : '');
                const box = [r.x, r.y, r.width, r.height].map((x) => x.toFixed(2)).join(' ');
                return names ? (names.includes(i) ? { what, box, props } : null) : { what, box, digest: digest(props.join(';')) };
            });
    }

    // The pixels (as "x,y") at which two pictures of the whole page differ by
    // more than rounding, and whether they are few: a look changed anywhere,
    // a picture cut or bordered differently, differs in whole runs of pixels,
    // while a lagging video frame or the video's own controls on a busy
    // machine may leave a few for a moment.
    async function pageDifference(pages) {
        const pictures = [];
        for (const page of pages) pictures.push(kit.decodePng(await page.screenshot({ fullPage: true })));
        const [one, two] = pictures;
        assert.deepEqual([one.width, one.height], [two.width, two.height], 'the same page size');
        const unlike = [];
        for (let y = 0; y < one.height; y++) {
            for (let x = 0; x < one.width; x++) {
                if (one.at(x, y).some((c, i) => Math.abs(c - two.at(x, y)[i]) > 2)) unlike.push(`${x},${y}`);
            }
        }
        return { unlike, few: unlike.length < 50 };
    }

    // Holds the page as it rests while the clip plays: the clip at 1 s at
    // rate 0, still playing (so that the overlay shows and the video's own
    // controls fade out as in play), the pointer away.
    async function holdAtRest(page) {
        await until(page, () => vv.readyState >= 3 && !vv.paused, null, 'the demo clip to play');
        await page.evaluate(
            () =>
                new Promise((done) => {
                    vv.playbackRate = 0;
                    vv.addEventListener('seeked', done, { once: true });
                    vv.currentTime = 1;
                }),
        );
        await until(page, () => document.getElementById('playclock').textContent === '00:01 / 00:12 · PLAYING', null, 'the clock');
        await page.mouse.move(0, 0);
        // The overlay back, once the controls that playback brought up have gone.
        await until(page, () => getComputedStyle(document.querySelector('.playing')).visibility === 'visible', null, 'the overlay');
    }

    test('github-dark at 1440 px looks exactly as before the accessibility additions, in its boxes, styles and picture', async () => {
        // The page as it stood before them, served as the launcher serves its own.
        const before = fs.readFileSync(path.join(kit.FIXTURES, 'default-look.html'));
        const oldServer = http.createServer((req, res) => res.end(before)).listen(0, '127.0.0.1');
        await once(oldServer, 'listening');
        const pages = [];
        try {
            for (const origin of [null, `http://127.0.0.1:${oldServer.address().port}`]) {
                const opened = await open('', { viewport: { width: 1440, height: 900 }, origin });
                pages.push(opened);
                await holdAtRest(opened.page);
            }
            const [now, then] = await Promise.all(pages.map(({ page }) => page.evaluate(look)));
            assert.ok(then.length > 300, `only ${then.length} elements shown`);
            assert.deepEqual(
                now.map((e) => e.what),
                then.map((e) => e.what),
                'the same elements shown',
            );
            const differ = now.map((e, i) => (e.box === then[i].box && e.digest === then[i].digest ? -1 : i)).filter((i) => i >= 0);
            const report = [];
            if (differ.length) {
                const [a, b] = await Promise.all(pages.map(({ page }) => page.evaluate(look, differ)));
                for (const i of differ) {
                    const changedProps = a[i].props.filter((p, k) => p !== b[i].props[k]);
                    report.push(`${a[i].what}: box ${b[i].box} -> ${a[i].box}; ${changedProps.slice(0, 6).join('; ')}`);
                }
            }
            assert.deepEqual(report, []);
            // The picture of the whole page, the video (left out above) and
            // its own controls included, once these have faded out as in play:
            // the pages are shot again, a bounded number of times, until they
            // agree; a look changed anywhere never does.
            let pictures;
            for (let shot = 0; shot < 20; shot++) {
                if (shot > 0) await new Promise((resolve) => setTimeout(resolve, 400));
                pictures = await pageDifference(pages.map(({ page }) => page));
                if (pictures.few) break;
            }
            const { unlike, few } = pictures;
            assert.ok(few, `${unlike.length} pixels of the page differ: ${unlike.slice(0, 12)}`);
        } finally {
            for (const { close } of pages) await close();
            oldServer.close();
        }
    });
});
