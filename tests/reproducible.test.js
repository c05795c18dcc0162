// Two release runs of the last commit (tools/release.sh), from two fresh clones
// in different directories, one after the other, the second under another
// umask, another time zone and, when run as root, another user: their dist/
// directories must be the same to the byte; so must the programs of plain
// preset builds in the two clones, which have no SOURCE_DATE_EPOCH to go by.
// Leaves the first run's dist/, its unpacked zip and the sources of the commit
// it was built from in RELEASE_CHECK, for the suites that look inside them or
// test the packaged program with that commit's own test files.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SOURCE = process.env.SOURCE_DIR;
const CHECK = process.env.RELEASE_CHECK;
const VERSION = process.env.VERSION;
if (!SOURCE || !CHECK || !VERSION) throw new Error('set SOURCE_DIR, RELEASE_CHECK and VERSION');
const ZIP = `torviq-pellmoor-${VERSION}-win64.zip`;
const ARTIFACTS = [
    'SHA256SUMS',
    `torviq-pellmoor-${VERSION}-linux-aarch64.tar.gz`,
    `torviq-pellmoor-${VERSION}-linux-x86_64.tar.gz`,
    ZIP,
    `torviq-pellmoor_${VERSION}_amd64.deb`,
    `torviq-pellmoor_${VERSION}_arm64.deb`,
];
// The unprivileged user of Debian's base system.
const NOBODY = 65534;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'pellmoor-release-'));
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// The commit both clones check out, read once: a commit made while the suite
// runs must not give the second clone other sources than the first.
const COMMIT = execFileSync('git', ['rev-parse', 'HEAD'], { cwd: SOURCE }).toString().trim();

// Clones the source and checks out COMMIT in a new directory; returns its path.
function clone(name) {
    const dir = path.join(scratch, name);
    execFileSync('git', ['clone', '--quiet', SOURCE, dir]);
    execFileSync('git', ['checkout', '--quiet', COMMIT], { cwd: dir });
    return dir;
}

// Runs tools/release.sh in the clone with that umask and extra environment;
// returns the clone's dist/ directory.
function release(dir, { umask, env = {}, uid } = {}) {
    const options = {
        cwd: dir,
        env: { ...process.env, ...env, HOME: dir },
        encoding: 'utf8',
        timeout: 600000,
    };
    if (uid !== undefined) Object.assign(options, { uid, gid: uid });
    const r = spawnSync('bash', ['-c', `umask ${umask} && exec bash tools/release.sh`], options);
    const outcome = r.error || r.signal || r.status;
    assert.equal(r.status, 0, `release.sh in ${dir} failed (${outcome}):\n${r.stdout}\n${r.stderr}`);
    return path.join(dir, 'dist');
}

const clones = [];

test('two release runs from two clones give the same bytes', () => {
    const first = release(clone('first'), { umask: '022' });
    // The commit's files, taken while the clone is still this user's.
    const sources = execFileSync('git', ['archive', 'HEAD'], { cwd: path.dirname(first), maxBuffer: 256 << 20 });
    const again = clone('second-clone-elsewhere');
    clones.push(path.dirname(first), again);
    // Temporary files of its own, which the other user can write.
    const tmp = path.join(scratch, 'tmp');
    fs.mkdirSync(tmp);
    const asRoot = process.getuid() === 0;
    if (asRoot) {
        execFileSync('chown', ['-R', `${NOBODY}:${NOBODY}`, scratch]);
    }
    const second = release(again, {
        umask: '002',
        env: { TZ: 'Asia/Tokyo', TMPDIR: tmp },
        uid: asRoot ? NOBODY : undefined,
    });

    assert.deepEqual(fs.readdirSync(first).sort(), ARTIFACTS);
    assert.deepEqual(fs.readdirSync(second).sort(), ARTIFACTS);
    for (const name of ARTIFACTS) {
        const a = fs.readFileSync(path.join(first, name));
        const b = fs.readFileSync(path.join(second, name));
        assert.ok(a.equals(b), `${name} differs between the two runs`);
    }
    const sums = fs.readFileSync(path.join(first, 'SHA256SUMS'), 'utf8');
    assert.deepEqual(
        sums
            .trim()
            .split('\n')
            .map((line) => line.split(/ +/)[1]),
        ARTIFACTS.filter((name) => name !== 'SHA256SUMS'),
    );
    execFileSync('sha256sum', ['--check', '--quiet', 'SHA256SUMS'], { cwd: first });

    // The first run's packages, and the zip unpacked as a user would.
    const dist = path.join(CHECK, 'dist');
    fs.rmSync(CHECK, { recursive: true, force: true });
    fs.mkdirSync(dist, { recursive: true });
    for (const name of ARTIFACTS) fs.copyFileSync(path.join(first, name), path.join(dist, name));
    execFileSync('unzip', ['-q', path.join(dist, ZIP), '-d', path.join(CHECK, 'zip')]);
    const source = path.join(CHECK, 'source');
    fs.mkdirSync(source);
    execFileSync('tar', ['-xf', '-', '-C', source], { input: sources });
});

test('plain preset builds in the two clones, with no SOURCE_DATE_EPOCH, give the same binaries', () => {
    assert.equal(clones.length, 2, 'the release runs made no clones');
    const env = { ...process.env };
    delete env.SOURCE_DATE_EPOCH;
    // Builds one preset in a new tree of the clone; returns the program's bytes.
    const build = (dir, preset, program) => {
        const tree = path.join('build', `plain-${preset}`);
        for (const args of [
            ['--preset', preset, '-B', tree, '-DBUILD_TESTING=OFF'],
            ['--build', tree],
        ]) {
            const r = spawnSync('cmake', args, { cwd: dir, env, encoding: 'utf8', timeout: 300000 });
            assert.equal(r.status, 0, `cmake ${args.join(' ')} in ${dir}:\n${r.stdout}\n${r.stderr}`);
        }
        return fs.readFileSync(path.join(dir, tree, program));
    };
    const programs = [
        ['windows', 'torviq-pellmoor.exe'],
        ['release', 'torviq-pellmoor'],
        ['linux-arm64', 'torviq-pellmoor'],
    ];
    for (const [preset, program] of programs) {
        const [a, b] = clones.map((dir) => build(dir, preset, program));
        assert.ok(a.equals(b), `the ${preset} preset's ${program} differs between the two trees`);
    }
});
