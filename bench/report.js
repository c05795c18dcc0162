'use strict';
// Formats the raw figures of bench/run.sh as its Markdown report:
//   node report.js WORK   reads WORK/results.tsv (one line per wrk run) and
//                         WORK/facts.tsv (name, tab, value), writes to stdout
const fs = require('fs');
const os = require('os');
const path = require('path');

// Least ratio of the launcher's bytes per second to a peer's.
const TARGETS = [
    ['nginx', 'page', 1, 1.2],
    ['nginx', 'page', 8, 1.5],
    ['nginx', 'capture', 1, 1.1],
    ['nginx', 'capture', 8, 1.1],
    ['python', 'page', 1, 5],
    ['python', 'page', 8, 15],
    ['python', 'capture', 1, 5],
    ['python', 'capture', 8, 15],
];
const STARTUP_MS = 10;
const MEMORY_BYTES = 5e6;

function readTsv(file) {
    return fs
        .readFileSync(file, 'utf8')
        .split('\n')
        .filter((line) => line !== '')
        .map((line) => line.split('\t'));
}

function median(values) {
    const v = [...values].sort((a, b) => a - b);
    const mid = v.length >> 1;
    return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

const fixed = (x, digits) => x.toFixed(digits);
const ratio = (a, b) => (b > 0 ? a / b : 0);
const mark = (ok) => (ok ? 'met' : '**missed**');
const row = (cells) => `| ${cells.join(' | ')} |`;
const head = (cells) => [row(cells), `|${cells.map(() => '---').join('|')}|`];

// One wrk run, with its rates worked out.
function runOf(fields, tickUs) {
    const [server, url, conns, requests, durationUs, bytes, errors, p99Us, ticks] = fields;
    const seconds = Number(durationUs) / 1e6;
    const n = Number(requests);
    return {
        server,
        url,
        conns: Number(conns),
        rps: n / seconds,
        bps: Number(bytes) / seconds,
        p99Ms: Number(p99Us) / 1000,
        errors: Number(errors),
        cpuUs: n > 0 ? (Number(ticks) * tickUs) / n : 0,
    };
}

function load(work) {
    const facts = Object.fromEntries(readTsv(path.join(work, 'facts.tsv')));
    const runs = readTsv(path.join(work, 'results.tsv')).map((f) => runOf(f, Number(facts.tick_us)));
    const servers = facts.servers.split(' ');
    // The cases in the order they were run: asset, then connections.
    const cases = [];
    for (const r of runs) {
        if (!cases.some((c) => c.url === r.url && c.conns === r.conns)) {
            const asset = r.url === facts.page ? 'page' : 'capture';
            cases.push({ asset, url: r.url, conns: r.conns });
        }
    }
    return { facts, runs, servers, cases };
}

// The runs of one server for one case, in round order.
const runsFor = (data, server, c) => data.runs.filter((r) => r.server === server && r.url === c.url && r.conns === c.conns);
const figure = (data, server, c, key) => median(runsFor(data, server, c).map((r) => r[key]));
const caseOf = (data, asset, conns) => data.cases.find((c) => c.asset === asset && c.conns === conns);
const span = (v) => `${fixed(Math.min(...v), 2)}–${fixed(Math.max(...v), 2)}×`;
const label = (c) => `${c.asset} \`${c.url}\``;

// How the report came to be where it is: --update also copies it over the
// tracked BENCHMARKS.md, a plain run leaves that file alone.
function written(f) {
    const figures = 'the figures below are from one run on this machine.';
    if (f.updated === '1') return [`Written by \`bash bench/run.sh --update\`; ${figures}`];
    return [
        `Written by \`bash bench/run.sh\` to ${f.out}; ${figures}`,
        'Only `bash bench/run.sh --update` writes it over the tracked BENCHMARKS.md.',
    ];
}

function header(data) {
    const f = data.facts;
    return [
        '# Benchmarks',
        '',
        ...written(f),
        '',
        `- Date: ${f.date}; ` + `${os.cpus()[0].model.trim()}, ${os.cpus().length} CPUs; Linux ${os.release()}`,
        `- Load average before / after: ${f.load_before} / ${f.load_after}`,
        `- Launcher: release build of commit ${f.current}; baseline: commit ${f.baseline} (${f.baseline_subject}); ` +
            `assets: index.html ${f.page_bytes} bytes, screenshot.png ${f.capture_bytes} bytes`,
        `- Peers: ${f.nginx} (1 worker, \`keepalive_timeout 0\`, sendfile, no access log); ` +
            `\`${f.python} -m http.server\` (${f.python_version})`,
        `- Load: ${f.wrk}, \`-H 'Connection: close'\`, ${f.duration} s per run, \`-t1 -c1\` and \`-t4 -c8\`; ` +
            `each figure is the median of ${f.rounds} rounds that interleave the servers; loopback only`,
        `- Pinning: every server runs on CPU ${f.server_cpu} (\`taskset\`), one at a time; wrk runs on CPUs ${f.wrk_cpus}`,
    ];
}

function throughput(data) {
    const lines = [
        '## Throughput and latency',
        '',
        'Requests per second (capture: and body bytes per second) and p99 latency in ms, for the launcher built from this tree.',
        'The ratios compare bytes per second, which for one asset is the ratio of requests per second.',
        '',
        ...head([
            'Asset',
            'Conns',
            'launcher req/s',
            'p99 ms',
            'nginx req/s',
            'p99 ms',
            'python req/s',
            'p99 ms',
            'launcher/nginx',
            'launcher/python',
        ]),
    ];
    for (const c of data.cases) {
        const cells = [label(c), c.conns];
        for (const s of ['launcher', 'nginx', 'python']) {
            let rate = fixed(figure(data, s, c, 'rps'), 0);
            if (c.asset === 'capture') rate += ` (${fixed(figure(data, s, c, 'bps') / 1e6, 0)} MB/s)`;
            cells.push(rate, fixed(figure(data, s, c, 'p99Ms'), 2));
        }
        const bps = (s) => figure(data, s, c, 'bps');
        cells.push(`${fixed(ratio(bps('launcher'), bps('nginx')), 2)}×`, `${fixed(ratio(bps('launcher'), bps('python')), 2)}×`);
        lines.push(row(cells));
    }
    lines.push('', errorsNote(data), '');
    lines.push(
        'Server CPU time per request in µs (user + system, from /proc/PID/stat; for nginx its worker).',
        'At 8 connections every server here is bound by its one serving thread, so this is the cost that sets the rate.',
        '',
        ...head(['Asset', 'Conns', ...data.servers]),
    );
    for (const c of data.cases) lines.push(row([label(c), c.conns, ...data.servers.map((s) => fixed(figure(data, s, c, 'cpuUs'), 1))]));
    const perCpuSecond = (s, c) => {
        const us = figure(data, s, c, 'cpuUs');
        return us > 0 ? 1e6 / us : 0;
    };
    lines.push(
        '',
        'Requests per CPU-second of the server (one million over the µs above): what one core would serve, whatever share of the machine wrk takes.',
        '',
        ...head(['Asset', 'Conns', ...data.servers, 'launcher/nginx']),
    );
    for (const c of data.cases) {
        const cells = data.servers.map((s) => fixed(perCpuSecond(s, c), 0));
        lines.push(row([label(c), c.conns, ...cells, `${fixed(ratio(perCpuSecond('launcher', c), perCpuSecond('nginx', c)), 2)}×`]));
    }
    return lines;
}

function errorsNote(data) {
    const found = [];
    for (const s of data.servers) {
        for (const c of data.cases) {
            const n = runsFor(data, s, c).reduce((sum, r) => sum + r.errors, 0);
            if (n > 0) found.push(` ${s} ${c.url} c=${c.conns}: ${n};`);
        }
    }
    return found.length ? `wrk errors (all rounds):${found.join('')}` : 'wrk reported no socket or status errors.';
}

// This tree's launcher against the baseline's: the medians, their ratio, and
// the spread of the ratio from round to round, which shows the method's noise.
function againstBaseline(data) {
    const f = data.facts;
    const lines = [
        '## Against the baseline',
        '',
        `The launcher built from this tree (${f.current}) against the one built from commit ${f.baseline},`,
        'both with the release preset (the baseline from `git archive`, without its tests), in the same run:',
        'both pinned to the same CPU, their runs interleaved, every other round in reverse order.',
        'Ratios are this tree over the baseline; above 1.00× is faster for req/s, costlier for CPU per request.',
        '',
        ...head([
            'Asset',
            'Conns',
            'this tree req/s',
            'baseline req/s',
            'ratio',
            'per-round ratios',
            'p99 ms this / baseline',
            'CPU µs/req this / baseline',
            'ratio',
        ]),
    ];
    const rounds = [];
    const medians = { rps: [], cpuUs: [] };
    for (const c of data.cases) {
        const mine = runsFor(data, 'launcher', c);
        const base = runsFor(data, 'baseline', c);
        const perRound = mine.map((r, i) => ratio(r.rps, base[i].rps));
        rounds.push(...perRound);
        const get = (s, key) => figure(data, s, c, key);
        const vs = (key) => ratio(get('launcher', key), get('baseline', key));
        medians.rps.push(vs('rps'));
        medians.cpuUs.push(vs('cpuUs'));
        lines.push(
            row([
                label(c),
                c.conns,
                fixed(get('launcher', 'rps'), 0),
                fixed(get('baseline', 'rps'), 0),
                `${fixed(vs('rps'), 2)}×`,
                span(perRound),
                `${fixed(get('launcher', 'p99Ms'), 2)} / ${fixed(get('baseline', 'p99Ms'), 2)}`,
                `${fixed(get('launcher', 'cpuUs'), 1)} / ${fixed(get('baseline', 'cpuUs'), 1)}`,
                `${fixed(vs('cpuUs'), 2)}×`,
            ]),
        );
    }
    lines.push('');
    const spread =
        `the ratios of the medians lie within ${span(medians.rps)} for req/s and ${span(medians.cpuUs)} ` +
        `for CPU per request, single rounds' req/s within ${span(rounds)}`;
    if (f.code_changed === '0') {
        lines.push(
            'The baseline builds from the same code as this tree (src/, assets/, cmake/ and CMakeLists.txt do not differ)' +
                (f.same_binary === 'yes' ? ' into the same bytes,' : ','),
            `so this A/B compares one program with itself and every ratio would be 1.00× on a quiet machine: ${spread}.`,
            'That spread is the noise of the method at the load above; a change has to move a figure beyond it to show.',
        );
    } else {
        lines.push(`This tree's code differs from the baseline's in ${f.code_changed} file(s); ${spread}.`);
    }
    return lines;
}

// The system calls per request of each launcher, from calls.tsv when the run counted them.
function systemCalls(data, work) {
    const file = path.join(work, 'calls.tsv');
    const lines = ['## System calls per request', ''];
    if (!fs.existsSync(file)) return [...lines, 'Not counted: perf with the syscalls tracepoints was missing.'];
    const counts = readTsv(file);
    lines.push(
        "Each launcher's system calls per request, counted with `perf stat` on the syscalls tracepoints over one wrk run of each case",
        '(strace would slow the server enough to change what depends on timing). Calls made less than once in a hundred requests are left out.',
        '',
        ...head(['Asset', 'Conns', 'this tree', 'baseline']),
    );
    for (const c of data.cases) {
        const cells = ['launcher', 'baseline'].map((server) => {
            const rows = counts.filter(([s, url, conns]) => s === server && url === c.url && Number(conns) === c.conns);
            if (rows.length === 0) return '–';
            const n = Number(rows[0][3]);
            const per = rows.map(([, , , , call, count]) => [call, Number(count) / n]).filter(([, x]) => x >= 0.01);
            const total = per.reduce((sum, [, x]) => sum + x, 0);
            return `**${fixed(total, 2)}**: ${per.map(([call, x]) => `${call} ${fixed(x, 2)}`).join(', ')}`;
        });
        lines.push(row([label(c), c.conns, ...cells]));
    }
    return lines;
}

function startup(data) {
    const f = data.facts;
    const lines = [
        '## Start-up',
        '',
        `Milliseconds from the spawn of the process (not pinned) to the first complete answer for the page, ${f.startup_runs} runs.`,
        '',
        ...head(['Server', 'median', 'min', 'max']),
    ];
    for (const s of data.servers) lines.push(row([s, ...f[`startup_${s}`].split(' ')]));
    return lines;
}

function memory(data) {
    const f = data.facts;
    return [
        '## Memory',
        '',
        'Peak resident memory (VmHWM) in kB.',
        '',
        ...head(['Process', 'VmHWM kB']),
        row(['launcher, fresh, after serving each asset once', f.hwm_fresh_launcher]),
        row(['launcher, after all the runs above', f.hwm_launcher]),
        row(['baseline, fresh, after serving each asset once', f.hwm_fresh_baseline]),
        row(['baseline, after all the runs above', f.hwm_baseline]),
        row(['nginx master + worker, after all the runs', f.hwm_nginx]),
        row(['python http.server, after all the runs', f.hwm_python]),
    ];
}

function targets(data) {
    const f = data.facts;
    const lines = [
        '## Targets',
        '',
        "The launcher's own aims, set in bench/report.js (bench/profile.md discusses the missed ones); a miss fails nothing.",
        '',
        ...head(['Target', 'Measured', '']),
    ];
    for (const [peer, asset, conns, least] of TARGETS) {
        const c = caseOf(data, asset, conns);
        const r = ratio(figure(data, 'launcher', c, 'bps'), figure(data, peer, c, 'bps'));
        const what = `${asset} ${asset === 'page' ? 'req/s' : 'bytes/s'} ≥ ${least === 1 ? '' : `${least}× `}${peer}`;
        const plural = conns === 1 ? 'connection' : 'connections';
        lines.push(row([`${what}, ${conns} ${plural}`, `${fixed(r, 2)}×`, mark(Number(fixed(r, 2)) >= least)]));
    }
    const first = Number(f.startup_launcher.split(' ')[0]);
    lines.push(row([`first page answer ≤ ${STARTUP_MS} ms after start (median)`, `${fixed(first, 2)} ms`, mark(first <= STARTUP_MS)]));
    const peak = Math.max(Number(f.hwm_fresh_launcher), Number(f.hwm_launcher)) * 1024;
    lines.push(row([`peak memory ≤ ${MEMORY_BYTES / 1e6} MB`, `${fixed(peak / 1e6, 2)} MB`, mark(peak <= MEMORY_BYTES)]));
    return lines;
}

function main() {
    const data = load(process.argv[2]);
    // Only what this run measured; the profiling notes live in bench/profile.md.
    const parts = [
        header(data),
        againstBaseline(data),
        throughput(data),
        systemCalls(data, process.argv[2]),
        startup(data),
        memory(data),
        targets(data),
    ];
    process.stdout.write(`${parts.map((p) => p.join('\n')).join('\n\n')}\n`);
}

main();
