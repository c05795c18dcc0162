// The amd64 .deb of the release (RELEASE_CHECK, made by reproducible.test.js)
// installed on this machine: dpkg -i, the command on PATH, and dpkg -r taking
// every file away again. Only when asked (INSTALL_DEB=1, or CI=true) and as
// root: it changes the machine's packages.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const CHECK = process.env.RELEASE_CHECK;
const VERSION = process.env.VERSION;
if (!CHECK || !VERSION) throw new Error('set RELEASE_CHECK and VERSION');
const DEB = path.join(CHECK, 'dist', `torviq-pellmoor_${VERSION}_amd64.deb`);
const PACKAGE = 'torviq-pellmoor';
const ASKED = process.env.INSTALL_DEB === '1' || process.env.CI === 'true';

// Runs dpkg, waiting while another dpkg or apt holds its lock (at most 10 minutes).
function dpkg(args) {
    for (let tries = 0; ; tries++) {
        const r = spawnSync('dpkg', args, { encoding: 'utf8', timeout: 120000 });
        if (r.status === 0) return r.stdout;
        if (!/lock/i.test(r.stderr) || tries === 120) {
            assert.fail(`dpkg ${args.join(' ')}: ${r.status}\n${r.stdout}${r.stderr}`);
        }
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 5000);
    }
}

const installed = () =>
    spawnSync('dpkg-query', ['--show', '--showformat=${Status}', PACKAGE], { encoding: 'utf8' }).stdout === 'install ok installed';

test('dpkg -i puts torviq-pellmoor on PATH, and dpkg -r removes every file', (t) => {
    if (!ASKED) return t.skip('it installs a package on this machine; run with INSTALL_DEB=1 to include it');
    if (process.getuid() !== 0) return t.skip('installing a package needs root');
    if (installed()) return t.skip(`${PACKAGE} is installed on this machine already; leaving it alone`);
    dpkg(['--install', DEB]);
    let files;
    try {
        files = dpkg(['--listfiles', PACKAGE]).trim().split('\n');
        const found = execFileSync('sh', ['-c', `command -v ${PACKAGE}`], { encoding: 'utf8' }).trim();
        assert.equal(found, '/usr/bin/torviq-pellmoor');
        const r = spawnSync(PACKAGE, ['--version'], { encoding: 'utf8' });
        const line = `pellmoor ${VERSION} (TORVIQ player-599, 599/600)\n`;
        assert.deepEqual([r.status, r.stdout, r.stderr], [0, line, '']);
        assert.ok(files.includes('/usr/share/man/man1/torviq-pellmoor.1.gz'));
    } finally {
        dpkg(['--remove', PACKAGE]);
    }
    assert.equal(installed(), false);
    const ours = files.filter((f) => f.includes('torviq-pellmoor'));
    assert.ok(ours.length >= 6, ours.join(' '));
    assert.deepEqual(
        ours.filter((f) => fs.existsSync(f)),
        [],
    );
});
