// The .debs of the release (RELEASE_CHECK, made by reproducible.test.js): their
// control fields and files and lintian's verdict. deb-install.test.js installs
// the amd64 one.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');

const CHECK = process.env.RELEASE_CHECK;
const VERSION = process.env.VERSION;
const SUMMARY = process.env.SUMMARY;
if (!CHECK || !VERSION || !SUMMARY) throw new Error('set RELEASE_CHECK, VERSION and SUMMARY');
const dist = (name) => path.join(CHECK, 'dist', name);
// Each .deb with the tarball of its architecture, which holds the same program.
const DEBS = [
    { arch: 'amd64', deb: dist(`torviq-pellmoor_${VERSION}_amd64.deb`), tarball: dist(`torviq-pellmoor-${VERSION}-linux-x86_64.tar.gz`) },
    { arch: 'arm64', deb: dist(`torviq-pellmoor_${VERSION}_arm64.deb`), tarball: dist(`torviq-pellmoor-${VERSION}-linux-aarch64.tar.gz`) },
];
const PACKAGE = 'torviq-pellmoor';

const field = (deb, name) => execFileSync('dpkg-deb', ['--field', deb, name], { encoding: 'utf8' }).trimEnd();

for (const { arch, deb, tarball } of DEBS) {
    test(`${arch}: control fields: name, version, maintainer, description, no dependency`, () => {
        assert.equal(field(deb, 'Package'), PACKAGE);
        assert.equal(field(deb, 'Version'), VERSION);
        assert.equal(field(deb, 'Architecture'), arch);
        assert.match(field(deb, 'Maintainer'), /^The torviq-pellmoor authors <[^<>@\s]+@[^<>@\s]+>$/);
        const [synopsis, ...more] = field(deb, 'Description').split('\n');
        assert.equal(synopsis, SUMMARY);
        assert.ok(more.length > 0 && more.every((line) => line.startsWith(' ') && line.length < 80));
        // What dpkg-shlibdeps read from the binary: nothing, it is linked static.
        assert.equal(field(deb, 'Depends'), '');
        assert.equal(field(deb, 'Recommends'), 'xdg-utils');
    });

    test(`${arch}: the program is the tarball's, byte for byte`, () => {
        const fromDeb = execFileSync('sh', ['-c', 'dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./usr/bin/torviq-pellmoor', 'sh', deb], {
            maxBuffer: 64 << 20,
        });
        const fromTarball = execFileSync('sh', ['-c', 'tar -xzOf "$1" --wildcards "*/bin/torviq-pellmoor"', 'sh', tarball], {
            maxBuffer: 64 << 20,
        });
        assert.ok(fromDeb.length > 0 && fromDeb.equals(fromTarball));
    });
}

// The mode a member must have: directories and the program 755, the rest 644.
function modeOf(name) {
    if (name.endsWith('/')) return 'drwxr-xr-x';
    return name === './usr/bin/torviq-pellmoor' ? '-rwxr-xr-x' : '-rw-r--r--';
}

for (const { arch, deb, tarball } of DEBS) {
    test(`${arch}: the same files as the tarball under /usr, with the copyright, changelog and lintian note`, () => {
        const listed = execFileSync('dpkg-deb', ['--contents', deb], { encoding: 'utf8' }).trim().split('\n');
        const rows = listed.map((line) => {
            const [mode, owner, , , , name] = line.split(/\s+/);
            return [name, mode, owner];
        });
        const fromTarball = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' })
            .trim()
            .split('\n')
            .slice(1)
            .map((name) => `./usr/${name.slice(name.indexOf('/') + 1)}`);
        const expected = [
            './usr/',
            ...fromTarball,
            './usr/share/doc/torviq-pellmoor/changelog.gz',
            './usr/share/doc/torviq-pellmoor/copyright',
            './usr/share/lintian/',
            './usr/share/lintian/overrides/',
            './usr/share/lintian/overrides/torviq-pellmoor',
        ].sort();
        assert.deepEqual(
            rows.map((r) => r[0]),
            expected,
        );
        for (const [name, mode, owner] of rows) {
            assert.equal(owner, 'root/root', name);
            assert.equal(mode, modeOf(name), name);
        }
    });

    test(`${arch}: lintian finds no error and no warning`, (t) => {
        const r = spawnSync('lintian', ['--fail-on', 'error,warning', deb], { encoding: 'utf8', timeout: 120000 });
        const tags = r.stdout.trim().split('\n').filter(Boolean);
        for (const tag of tags) t.diagnostic(tag);
        assert.deepEqual(
            tags.filter((tag) => /^[EW]:/.test(tag)),
            [],
        );
        assert.equal(r.status, 0, r.stderr);
    });
}
