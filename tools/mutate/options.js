// The options of a mutation run, as tools/mutate.js --help lists them.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { usableCpus } = require('./processes');

const ROOT = path.resolve(__dirname, '..', '..');
// The command, whose opening comment is the help.
const COMMAND = path.join(ROOT, 'tools', 'mutate.js');
// Only a whole run writes the committed report; any other run's goes here.
const WHOLE_REPORT = path.join(ROOT, 'doc', 'mutants.md');
const PART_REPORT = path.join(ROOT, 'build', 'mutants.md');
const DEFAULT_EQUIVALENTS = path.join(ROOT, 'tools', 'mutants-equivalent.txt');

// The options from the command line, with their defaults.
function parseArgs(argv) {
    const opts = {
        files: null,
        jobs: Math.max(1, usableCpus() - 1),
        fastOnly: false,
        wine: true,
        timeoutMs: 900000,
        suiteTimeoutMs: 600000,
        report: null,
        equivalents: DEFAULT_EQUIVALENTS,
        work: null,
        keep: false,
        list: false,
        limit: 0,
        match: null,
        baseline: true,
        sanitize: spawnSync('clang++', ['--version'], { stdio: 'ignore' }).status === 0,
        confirm: 1,
        wineJobs: 0,
        log: path.join(ROOT, 'build', 'mutants.log'),
        recheck: false,
    };
    for (let i = 0; i < argv.length; i++) {
        const a = argv[i];
        const value = () => {
            if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
            return argv[++i];
        };
        if (a === '--files') opts.files = value().split(',').filter(Boolean);
        else if (a === '--jobs') opts.jobs = Math.max(1, Number(value()) || 1);
        else if (a === '--fast-only') opts.fastOnly = true;
        else if (a === '--no-wine') opts.wine = false;
        else if (a === '--timeout') opts.timeoutMs = Number(value()) * 1000;
        else if (a === '--report') opts.report = path.resolve(value());
        else if (a === '--equivalents') opts.equivalents = path.resolve(value());
        else if (a === '--work') opts.work = path.resolve(value());
        else if (a === '--keep') opts.keep = true;
        else if (a === '--list') opts.list = true;
        else if (a === '--limit') opts.limit = Number(value());
        else if (a === '--match') opts.match = value();
        else if (a === '--no-baseline') opts.baseline = false;
        else if (a === '--no-sanitize') opts.sanitize = false;
        else if (a === '--confirm') opts.confirm = Math.max(0, Number(value()));
        else if (a === '--wine-jobs') opts.wineJobs = Math.max(1, Number(value()) || 1);
        else if (a === '--log') opts.log = path.resolve(value());
        else if (a === '--recheck-equivalents') opts.recheck = true;
        else if (a === '--help') {
            process.stdout.write(
                fs
                    .readFileSync(COMMAND, 'utf8')
                    .split('\n')
                    .slice(1, 10)
                    .join('\n')
                    .replace(/^\/\/ ?/gm, '') + '\n',
            );
            process.exit(0);
        } else throw new Error(`unknown option ${a} (--help lists them)`);
    }
    // A run of some mutants only would leave the committed report of a
    // whole run saying less than it did: it writes elsewhere unless told.
    opts.whole = !opts.files && !opts.fastOnly && !opts.match && !opts.limit && opts.wine && !opts.recheck;
    opts.report = opts.report || (opts.whole ? WHOLE_REPORT : PART_REPORT);
    return opts;
}

module.exports = { parseArgs };
