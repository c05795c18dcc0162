// What the release packages hold (RELEASE_CHECK, made by reproducible.test.js):
// the zip's and the tarballs' members with their modes, owners and times, the
// stripped binaries, the .exe's version resource and manifest, each tarball's
// static program started in a root that holds nothing else, and the layout
// that `cmake --install` gives this build tree (BUILD_DIR) against the tarball.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { serve, exchange, header, TEXTS } = require('./harness');

const CHECK = process.env.RELEASE_CHECK;
const VERSION = process.env.VERSION;
const SOURCE = process.env.SOURCE_DIR;
const BUILD_DIR = process.env.BUILD_DIR;
if (!CHECK || !VERSION || !SOURCE || !BUILD_DIR) {
    throw new Error('set RELEASE_CHECK, VERSION, SOURCE_DIR and BUILD_DIR');
}
const DIST = path.join(CHECK, 'dist');
const WIN = `torviq-pellmoor-${VERSION}-win64`;
const LINUX = `torviq-pellmoor-${VERSION}-linux-x86_64`;
// The Linux tarballs: the ELF machine of each one's program, and the emulator
// that runs it on this x86-64 machine (none: it runs directly).
const TARBALLS = [
    { name: LINUX, machine: 62, emulator: null },
    { name: `torviq-pellmoor-${VERSION}-linux-aarch64`, machine: 183, emulator: process.env.QEMU_AARCH64_STATIC },
];
// chroot(8), which may live outside the PATH that the empty environment implies.
const CHROOT = process.env.CHROOT || 'chroot';
// Every time stamp in the packages is the last commit's.
const EPOCH = Number(execFileSync('git', ['-C', SOURCE, 'log', '-1', '--format=%ct'], { encoding: 'utf8' }));

// The central directory of a zip: [{ name, mode, time, extra, data }], with
// each member's bytes inflated.
function readZip(buf) {
    const end = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
    assert.ok(end >= 0, 'no end of central directory');
    const count = buf.readUInt16LE(end + 10);
    let at = buf.readUInt32LE(end + 16);
    const members = [];
    for (let i = 0; i < count; i++) {
        assert.equal(buf.readUInt32LE(at), 0x02014b50, 'central directory header');
        const method = buf.readUInt16LE(at + 10);
        const dosTime = buf.readUInt16LE(at + 12);
        const dosDate = buf.readUInt16LE(at + 14);
        const packedSize = buf.readUInt32LE(at + 20);
        const size = buf.readUInt32LE(at + 24);
        const nameLength = buf.readUInt16LE(at + 28);
        const extraLength = buf.readUInt16LE(at + 30);
        const commentLength = buf.readUInt16LE(at + 32);
        const local = buf.readUInt32LE(at + 42);
        const name = buf.toString('utf8', at + 46, at + 46 + nameLength);
        const time =
            Date.UTC(
                1980 + (dosDate >> 9),
                ((dosDate >> 5) & 15) - 1,
                dosDate & 31,
                dosTime >> 11,
                (dosTime >> 5) & 63,
                (dosTime & 31) * 2,
            ) / 1000;
        const start = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
        const packed = buf.subarray(start, start + packedSize);
        const data = method === 8 ? zlib.inflateRawSync(packed) : packed;
        assert.equal(data.length, size, `${name}: size`);
        members.push({ name, mode: buf.readUInt32LE(at + 38) >>> 16, time, extra: extraLength, data });
        at += 46 + nameLength + extraLength + commentLength;
    }
    return members;
}

// The members of a gzipped tar: [{ name, mode, uid, gid, user, group, time, type, data }].
function readTarGz(buf) {
    const tar = zlib.gunzipSync(buf);
    const field = (block, at, length) => block.toString('latin1', at, at + length).replace(/\0.*$/s, '');
    const octal = (block, at, length) => parseInt(field(block, at, length).trim(), 8);
    const members = [];
    for (let at = 0; at + 512 <= tar.length;) {
        const block = tar.subarray(at, at + 512);
        if (block.every((b) => b === 0)) break;
        const size = octal(block, 124, 12);
        members.push({
            name: field(block, 0, 100),
            mode: octal(block, 100, 8),
            uid: octal(block, 108, 8),
            gid: octal(block, 116, 8),
            time: octal(block, 136, 12),
            type: field(block, 156, 1),
            user: field(block, 265, 32),
            group: field(block, 297, 32),
            data: tar.subarray(at + 512, at + 512 + size),
        });
        at += 512 + Math.ceil(size / 512) * 512;
    }
    return members;
}

// True when an ELF file has no symbol table (section type SHT_SYMTAB).
function elfStripped(buf) {
    assert.equal(buf.toString('latin1', 1, 4), 'ELF');
    const shoff = Number(buf.readBigUInt64LE(0x28));
    const shentsize = buf.readUInt16LE(0x3a);
    const shnum = buf.readUInt16LE(0x3c);
    for (let i = 0; i < shnum; i++) {
        if (buf.readUInt32LE(shoff + i * shentsize + 4) === 2) return false;
    }
    return true;
}

// The headers of a PE file that the checks need, and a reader of its resources.
function readPe(buf) {
    assert.equal(buf.toString('latin1', 0, 2), 'MZ');
    const pe = buf.readUInt32LE(0x3c);
    assert.equal(buf.readUInt32LE(pe), 0x00004550, 'PE signature');
    const sections = buf.readUInt16LE(pe + 6);
    const optional = pe + 24;
    assert.equal(buf.readUInt16LE(optional), 0x20b, 'PE32+');
    const table = optional + buf.readUInt16LE(pe + 20);
    const rsrcRva = buf.readUInt32LE(optional + 112 + 2 * 8);
    const sectionList = [];
    for (let i = 0; i < sections; i++) {
        const s = table + i * 40;
        const [size, rva, raw] = [16, 12, 20].map((at) => buf.readUInt32LE(s + at));
        sectionList.push({ rva, size, raw });
    }
    const offset = (rva) => {
        const s = sectionList.find((x) => rva >= x.rva && rva < x.rva + x.size);
        assert.ok(s, `RVA ${rva} in no section`);
        return rva - s.rva + s.raw;
    };
    const root = offset(rsrcRva);
    // The entry with that id in the resource directory at dir; its target.
    const entry = (dir, id) => {
        const named = buf.readUInt16LE(dir + 12);
        const ids = buf.readUInt16LE(dir + 14);
        for (let i = 0; i < named + ids; i++) {
            const e = dir + 16 + i * 8;
            if (id === null || buf.readUInt32LE(e) === id) return buf.readUInt32LE(e + 4);
        }
        return undefined;
    };
    // The bytes of resource type/id in its first language, or undefined.
    const resource = (type, id) => {
        let target = entry(root, type);
        if (target === undefined) return undefined;
        target = entry(root + (target & 0x7fffffff), id);
        if (target === undefined) return undefined;
        target = entry(root + (target & 0x7fffffff), null);
        const data = root + target;
        const at = offset(buf.readUInt32LE(data));
        return buf.subarray(at, at + buf.readUInt32LE(data + 4));
    };
    return {
        timestamp: buf.readUInt32LE(pe + 8),
        symbols: buf.readUInt32LE(pe + 12) + buf.readUInt32LE(pe + 16),
        resource,
    };
}

// One block of a version resource (key, value bytes, text flag, children).
function versionBlock(buf, at) {
    const align = (n) => (n + 3) & ~3;
    const length = buf.readUInt16LE(at);
    const valueLength = buf.readUInt16LE(at + 2);
    const isText = buf.readUInt16LE(at + 4) === 1;
    let p = at + 6;
    let key = '';
    for (; buf.readUInt16LE(p) !== 0; p += 2) key += String.fromCharCode(buf.readUInt16LE(p));
    p = align(p + 2);
    const value = buf.subarray(p, p + (isText ? valueLength * 2 : valueLength));
    p = align(p + value.length);
    const children = [];
    while (p < at + length) {
        const child = versionBlock(buf, p);
        children.push(child);
        p = align(child.end);
    }
    return { key, value, isText, children, end: at + length };
}

const zipPath = path.join(DIST, `${WIN}.zip`);
const tarPath = path.join(DIST, `${LINUX}.tar.gz`);
const exePath = path.join(CHECK, 'zip', WIN, 'torviq-pellmoor.exe');
// The files as the last commit has them, which the release was built from.
const committed = (name) => execFileSync('git', ['-C', SOURCE, 'show', `HEAD:${name}`]);
const README = committed('README.md');
const LICENSE = committed('LICENSE');

// A zip's times count in steps of two seconds; zip rounds up.
const ZIP_TIME = EPOCH + (EPOCH % 2);

test('the zip holds the stripped .exe, README and LICENSE, dated by the last commit', () => {
    const members = readZip(fs.readFileSync(zipPath));
    assert.deepEqual(
        members.map((m) => [m.name, m.mode.toString(8), m.time, m.extra]),
        [
            [`${WIN}/LICENSE`, '100644', ZIP_TIME, 0],
            [`${WIN}/README.md`, '100644', ZIP_TIME, 0],
            [`${WIN}/torviq-pellmoor.exe`, '100755', ZIP_TIME, 0],
        ],
    );
    assert.ok(members[0].data.equals(LICENSE));
    assert.ok(members[1].data.equals(README));
    const exe = members[2].data;
    assert.ok(exe.equals(fs.readFileSync(exePath)), 'unzip gives the same .exe');
    const pe = readPe(exe);
    assert.equal(pe.symbols, 0, 'the .exe carries a COFF symbol table');
    assert.equal(pe.timestamp, EPOCH, 'PE time stamp');
});

test('the .exe carries its version resource: names, copyright and the project version', () => {
    const info = readPe(fs.readFileSync(exePath)).resource(16, 1);
    assert.ok(info, 'no RT_VERSION resource');
    const root = versionBlock(info, 0);
    assert.equal(root.key, 'VS_VERSION_INFO');
    assert.equal(root.value.readUInt32LE(0), 0xfeef04bd, 'VS_FIXEDFILEINFO signature');
    const [major, minor, patch] = VERSION.split('.').map(Number);
    for (const at of [8, 16]) {
        assert.deepEqual(
            [root.value.readUInt32LE(at), root.value.readUInt32LE(at + 4)],
            [major * 65536 + minor, patch * 65536],
            'file and product version numbers',
        );
    }
    const stringInfo = root.children.find((c) => c.key === 'StringFileInfo');
    assert.equal(stringInfo.children.length, 1);
    assert.equal(stringInfo.children[0].key, '040904B0');
    const strings = Object.fromEntries(
        stringInfo.children[0].children.map((s) => [s.key, s.value.toString('utf16le').replace(/\0+$/, '')]),
    );
    assert.deepEqual(strings, {
        CompanyName: 'The torviq-pellmoor authors',
        FileDescription: 'Pellmoor Player, a web video player page served on 127.0.0.1',
        FileVersion: VERSION,
        InternalName: 'torviq-pellmoor',
        LegalCopyright: 'Copyright (c) The torviq-pellmoor authors, MIT License',
        OriginalFilename: 'torviq-pellmoor.exe',
        ProductName: 'torviq-pellmoor',
        ProductVersion: VERSION,
    });
    const translation = root.children.find((c) => c.key === 'VarFileInfo').children[0];
    assert.equal(translation.key, 'Translation');
    assert.deepEqual([translation.value.readUInt16LE(0), translation.value.readUInt16LE(2)], [0x409, 1200]);
});

test('the .exe carries its manifest: the supported Windows versions, no elevation', () => {
    const manifest = readPe(fs.readFileSync(exePath)).resource(24, 1);
    assert.ok(manifest, 'no RT_MANIFEST resource with id 1');
    const xml = manifest.toString('utf8');
    const ids = [...xml.matchAll(/<supportedOS Id="\{([0-9a-f-]+)\}"\/>/g)].map((m) => m[1]);
    assert.deepEqual(ids, [
        'e2011457-1546-43c5-a5fe-008deee3d3f0', // Vista
        '35138b9a-5d96-4fbd-8e2d-a2440225f93a', // 7
        '4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38', // 8
        '1f676c76-80e1-4239-95bb-83d0f6d0da78', // 8.1
        '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a', // 10 and 11
    ]);
    const levels = [...xml.matchAll(/<requestedExecutionLevel level="(\w+)"/g)].map((m) => m[1]);
    assert.deepEqual(levels, ['asInvoker']);
});

for (const { name: tarball } of TARBALLS) {
    test(`${tarball}.tar.gz: bin/, share/man/man1/, share/doc/torviq-pellmoor/; root-owned, commit-dated`, () => {
        const members = readTarGz(fs.readFileSync(path.join(DIST, `${tarball}.tar.gz`)));
        const rows = members.map((m) => [m.name, m.type, m.mode.toString(8), m.uid, m.gid, m.time]);
        const dir = (name) => [`${tarball}/${name}`, '5', '755', 0, 0, EPOCH];
        const file = (name, mode) => [`${tarball}/${name}`, '0', mode, 0, 0, EPOCH];
        assert.deepEqual(rows, [
            dir(''),
            dir('bin/'),
            file('bin/torviq-pellmoor', '755'),
            dir('share/'),
            dir('share/doc/'),
            dir('share/doc/torviq-pellmoor/'),
            file('share/doc/torviq-pellmoor/LICENSE', '644'),
            file('share/doc/torviq-pellmoor/README.md', '644'),
            dir('share/man/'),
            dir('share/man/man1/'),
            file('share/man/man1/torviq-pellmoor.1.gz', '644'),
        ]);
        const byName = (suffix) => members.find((m) => m.name.endsWith(suffix)).data;
        assert.ok(elfStripped(byName('bin/torviq-pellmoor')), 'the binary carries a symbol table');
        assert.ok(byName('/LICENSE').equals(LICENSE));
        assert.ok(byName('/README.md').equals(README));
        const page = zlib.gunzipSync(byName('torviq-pellmoor.1.gz')).toString('utf8');
        assert.match(page, new RegExp(`^\\.TH TORVIQ\\\\-PELLMOOR 1 \\S+ "torviq\\\\-pellmoor ${VERSION}"`, 'm'));
    });
}

// How an ELF program is linked: its machine, its file type (3: position-
// independent), whether it names a program interpreter and the libraries it needs.
function elfLinkage(buf) {
    assert.equal(buf.toString('latin1', 1, 4), 'ELF');
    const phoff = Number(buf.readBigUInt64LE(0x20));
    const phentsize = buf.readUInt16LE(0x36);
    const phnum = buf.readUInt16LE(0x38);
    let interpreter = false;
    let needed = 0;
    for (let i = 0; i < phnum; i++) {
        const ph = phoff + i * phentsize;
        const type = buf.readUInt32LE(ph);
        if (type === 3) interpreter = true; // PT_INTERP
        if (type !== 2) continue; // PT_DYNAMIC: count its DT_NEEDED entries
        const start = Number(buf.readBigUInt64LE(ph + 8));
        const end = start + Number(buf.readBigUInt64LE(ph + 32));
        for (let at = start; at + 16 <= end && buf.readBigInt64LE(at) !== 0n; at += 16) {
            if (buf.readBigInt64LE(at) === 1n) needed++;
        }
    }
    return { machine: buf.readUInt16LE(0x12), type: buf.readUInt16LE(0x10), interpreter, needed };
}

// Makes a root that holds only the tarball's program (and the emulator, itself
// static, that runs it); returns the command that starts it there, with no
// environment: no sysroot, no library path.
function emptyRoot(t, tarball, emulator) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pellmoor-root-'));
    t.after(() => fs.rmSync(root, { recursive: true, force: true }));
    const members = readTarGz(fs.readFileSync(path.join(DIST, `${tarball}.tar.gz`)));
    const program = members.find((m) => m.name === `${tarball}/bin/torviq-pellmoor`).data;
    fs.writeFileSync(path.join(root, 'torviq-pellmoor'), program, { mode: 0o755 });
    const inside = ['/torviq-pellmoor'];
    if (emulator) {
        fs.copyFileSync(emulator, path.join(root, 'emulator'));
        fs.chmodSync(path.join(root, 'emulator'), 0o755);
        inside.unshift('/emulator');
    }
    assert.deepEqual(fs.readdirSync(root).sort(), inside.map((p) => p.slice(1)).sort());
    return [CHROOT, root, ...inside];
}

// The whole answer the launcher sends with this body.
const answer = (type, body) => Buffer.concat([Buffer.from(header(type, body.length)), body]);

for (const { name: tarball, machine, emulator } of TARBALLS) {
    test(`${tarball}.tar.gz: a static program that runs and serves in a root that holds nothing else`, async (t) => {
        const members = readTarGz(fs.readFileSync(path.join(DIST, `${tarball}.tar.gz`)));
        const program = members.find((m) => m.name === `${tarball}/bin/torviq-pellmoor`).data;
        assert.deepEqual(
            elfLinkage(program),
            { machine, type: 3, interpreter: false, needed: 0 },
            'a position-independent program with no interpreter and no library',
        );
        if (process.getuid() !== 0) return t.skip('chroot needs root');
        const command = emptyRoot(t, tarball, emulator);
        const r = spawnSync(command[0], [...command.slice(1), '--version'], { env: {}, encoding: 'utf8', timeout: 20000 });
        assert.deepEqual([r.status, r.stdout, r.stderr], [0, `pellmoor ${VERSION} (TORVIQ player-599, 599/600)\n`, '']);
        const server = await serve(undefined, { command, env: {} });
        try {
            const page = await exchange(server.port, 'GET / HTTP/1.1\r\n\r\n');
            assert.ok(page.equals(answer(TEXTS.PAGE_TYPE, committed('assets/index.html'))), `the page came as ${page.length} bytes`);
            const capture = await exchange(server.port, 'GET /screenshot.png HTTP/1.1\r\n\r\n');
            assert.ok(
                capture.equals(answer(TEXTS.CAPTURE_TYPE, committed('assets/screenshot.png'))),
                `the capture came as ${capture.length} bytes`,
            );
        } finally {
            await server.stop();
        }
    });
}

test('cmake --install gives the layout of the tarball', () => {
    const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'pellmoor-install-'));
    try {
        execFileSync('cmake', ['--install', BUILD_DIR, '--prefix', prefix, '--strip'], { stdio: 'pipe' });
        const installed = [];
        const walk = (dir, rel) => {
            for (const name of fs.readdirSync(dir).sort()) {
                const full = path.join(dir, name);
                const stat = fs.statSync(full);
                installed.push(rel + name + (stat.isDirectory() ? '/' : ''));
                if (stat.isDirectory()) walk(full, `${rel}${name}/`);
                else installed.push((stat.mode & 0o777).toString(8));
            }
        };
        walk(prefix, '');
        const packed = [];
        for (const m of readTarGz(fs.readFileSync(tarPath))) {
            if (m.name === `${LINUX}/`) continue;
            packed.push(m.name.slice(LINUX.length + 1));
            if (m.type === '0') packed.push(m.mode.toString(8));
        }
        assert.deepEqual(installed, packed);
        assert.ok(elfStripped(fs.readFileSync(path.join(prefix, 'bin', 'torviq-pellmoor'))));
    } finally {
        fs.rmSync(prefix, { recursive: true, force: true });
    }
});
