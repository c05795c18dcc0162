'use strict';
// What the player page costs a browser while nothing happens: the CPU time of
// each engine's whole process tree, side by side in one window, for
//   - the page idle (the demo host out of reach, so no clip loads),
//   - the page with a local clip paused (chosen in its file field),
//   - about:blank, the baseline of the idle page,
//   - a bare page that holds only the same clip, paused: the baseline of the
//     paused one.
// Each case runs in a headless browser of its own, all four at once, so that
// the machine's load meets them alike. Prints a Markdown section.
//
//   node bench/page-cpu.js [launcher]     (default build/release/torviq-pellmoor)
//
// Settings (environment):
//   BENCH_PAGE_SECONDS  the measured window, in seconds (30)
//   BENCH_PAGE_ROUNDS   rounds per engine, whose median is reported (3)
//   BROWSERS            the engines (chromium firefox)
const fs = require('node:fs');
const http = require('node:http');
const { once } = require('node:events');
const os = require('node:os');
const path = require('node:path');
const kit = require('../tests/browser/kit.js');

const SECONDS = Number(process.env.BENCH_PAGE_SECONDS || 30);
const ROUNDS = Number(process.env.BENCH_PAGE_ROUNDS || 3);
// Time for a page to settle after its set-up: the video's controls fade, the
// first paints are over.
const SETTLE_MS = 5000;
const GOAL = 1.5;
const TICK_S = 1 / 100; // USER_HZ, the unit of /proc/PID/stat on Linux
const CLIP_FILE = path.join(kit.FIXTURES, 'clip.mp4');

// The bare page: nothing but the video, with the browser's own controls, as the player has it.
const BARE = '<!doctype html><meta charset=utf-8><title>bare</title><video controls muted loop playsinline></video>';

// Serves the bare page and the clip for it to load as a file, on a free loopback port.
async function bareServer() {
    const clip = fs.readFileSync(CLIP_FILE);
    const server = http.createServer((req, res) => {
        if (req.url === '/clip.mp4') {
            res.writeHead(200, { 'content-type': 'video/mp4', 'content-length': clip.length });
            return res.end(clip);
        }
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        return res.end(BARE);
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    return server;
}

// Every process's parent, from /proc.
function parents() {
    const map = new Map();
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        try {
            const stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1');
            map.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
        } catch {
            // the process ended while we looked
        }
    }
    return map;
}

// CPU seconds used so far by a process and all its descendants: their own
// user and system time, and that of children they have already reaped.
function treeSeconds(root) {
    const map = parents();
    const tree = new Set([root]);
    for (let grew = true; grew;) {
        grew = false;
        for (const [pid, ppid] of map) {
            if (tree.has(ppid) && !tree.has(pid)) {
                tree.add(pid);
                grew = true;
            }
        }
    }
    let ticks = 0;
    for (const pid of tree) {
        try {
            const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
            const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            // utime, stime, cutime, cstime: fields 14 to 17 of stat(5).
            ticks += Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
        } catch {
            // the process ended while we looked
        }
    }
    return ticks * TICK_S;
}

// Waits until fn(arg) is true in the page, at most 30 s.
const until = (page, fn, arg) => page.waitForFunction(fn, { timeout: 30000, polling: 100 }, arg);

// The four cases: each opens its page in a fresh browser and leaves it at rest.
const CASES = [
    {
        name: 'the page idle, no clip loaded',
        async setUp(page, { pageUrl }) {
            await kit.routeOutside(page, { offline: true });
            await page.goto(pageUrl);
            await until(page, () => vv.error !== null);
        },
    },
    {
        name: 'the page, a local clip paused',
        async setUp(page, { pageUrl }) {
            await kit.routeOutside(page, { offline: true });
            await page.goto(pageUrl);
            const input = await page.$('#file');
            await input.uploadFile(CLIP_FILE);
            await input.dispose();
            await until(page, () => v.src.startsWith('blob:') && !v.paused && v.currentTime > 0.5);
            await page.evaluate(() => v.pause());
        },
    },
    {
        name: 'about:blank',
        baselineOf: 0,
        async setUp(page) {
            await page.goto('about:blank');
        },
    },
    {
        name: 'a bare page holding only the same clip, paused',
        baselineOf: 1,
        async setUp(page, { bareUrl }) {
            await page.goto(bareUrl);
            await page.evaluate(async () => {
                const video = document.querySelector('video');
                video.src = URL.createObjectURL(await (await fetch('/clip.mp4')).blob());
                await video.play();
            });
            await until(page, () => document.querySelector('video').currentTime > 0.5);
            await page.evaluate(() => document.querySelector('video').pause());
        },
    },
];

// One round in one engine: the four cases at once, each in its own browser;
// returns each case's share of one core, in per cent, over the same window.
async function round(engine, urls) {
    const browsers = [];
    try {
        for (let i = 0; i < CASES.length; i++) browsers.push(await kit.launch(engine));
        await Promise.all(
            CASES.map(async (c, i) => {
                const page = (await browsers[i].pages())[0] || (await browsers[i].newPage());
                await page.setViewport({ width: 1440, height: 900 });
                await c.setUp(page, urls);
                // The pointer away from the video, as a user's resting elsewhere.
                await page.mouse.move(2, 2);
            }),
        );
        await new Promise((r) => setTimeout(r, SETTLE_MS));
        const pids = browsers.map((b) => b.process().pid);
        const start = pids.map(treeSeconds);
        const t0 = process.hrtime.bigint();
        await new Promise((r) => setTimeout(r, SECONDS * 1000));
        const end = pids.map(treeSeconds);
        const wall = Number(process.hrtime.bigint() - t0) / 1e9;
        return end.map((e, i) => (100 * (e - start[i])) / wall);
    } finally {
        for (const b of browsers) await b.close().catch(() => {});
    }
}

function median(values) {
    const v = [...values].sort((a, b) => a - b);
    const mid = v.length >> 1;
    return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

async function main() {
    const launcher = path.resolve(process.argv[2] || path.join(__dirname, '..', 'build', 'release', 'torviq-pellmoor'));
    const { child, url: pageUrl } = await kit.startLauncher(launcher, ['--port', '0']);
    const bare = await bareServer();
    const urls = { pageUrl, bareUrl: `http://127.0.0.1:${bare.address().port}/` };
    const lines = [];
    try {
        const load = os.loadavg().map((x) => x.toFixed(2));
        const figures = {};
        for (let r = 0; r < ROUNDS; r++) {
            for (const engine of r % 2 ? [...kit.ENGINES].reverse() : kit.ENGINES) {
                process.stderr.write(`page CPU: ${engine}, round ${r + 1} of ${ROUNDS} (${SECONDS} s)\n`);
                figures[engine] = figures[engine] || CASES.map(() => []);
                (await round(engine, urls)).forEach((p, i) => figures[engine][i].push(p));
            }
        }
        lines.push(
            '## The player page at rest',
            '',
            `CPU of each browser's whole process tree (every descendant's user and system time, from /proc/PID/stat), in per cent of one core:`,
            `the median of ${ROUNDS} rounds of ${SECONDS} s, with the lowest and highest round. In each round the four cases run at once,`,
            `each in a headless browser of its own at 1440x900, after ${SETTLE_MS / 1000} s to settle; the page is served by the launcher.`,
            `The page may cost at most ${GOAL}x its baseline. Load average before: ${load.join(' ')}.`,
            '',
            '| Engine | Case | CPU % (median) | rounds | baseline | ratio | goal |',
            '|---|---|---|---|---|---|---|',
        );
        for (const engine of kit.ENGINES) {
            const m = figures[engine].map(median);
            CASES.forEach((c, i) => {
                const rounds = figures[engine][i];
                const spread = `${Math.min(...rounds).toFixed(2)}–${Math.max(...rounds).toFixed(2)}`;
                const base = CASES.findIndex((b) => b.baselineOf === i);
                const cells =
                    base < 0
                        ? ['', '', '']
                        : [CASES[base].name, `${(m[i] / m[base]).toFixed(2)}x`, m[i] <= GOAL * m[base] ? 'met' : '**missed**'];
                lines.push(`| ${engine} | ${c.name} | ${m[i].toFixed(2)} | ${spread} | ${cells.join(' | ')} |`);
            });
        }
        lines.push(
            '',
            `Load average after: ${os
                .loadavg()
                .map((x) => x.toFixed(2))
                .join(' ')}.`,
        );
    } finally {
        bare.close();
        child.kill('SIGKILL');
    }
    console.log(lines.join('\n'));
}

main().catch((e) => {
    console.error(`page-cpu: ${e.message}`);
    process.exit(1);
});
