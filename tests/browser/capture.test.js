// The shipped capture (assets/screenshot.png, made by tools/capture.js): a
// whole-page PNG 1440 px wide, 8-bit RGB, not interlaced, and nothing but
// IHDR, IDAT and IEND.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { CAPTURE } = require('../harness.js');
const { crc32 } = require('./kit.js');

// Walks the chunks; each must fit in the file and carry a correct CRC.
function chunks(png) {
    const list = [];
    let at = 8;
    while (at < png.length) {
        assert.ok(at + 12 <= png.length, `chunk header at ${at} runs past the end`);
        const length = png.readUInt32BE(at);
        assert.ok(at + 12 + length <= png.length, `chunk at ${at} runs past the end`);
        const type = png.toString('latin1', at + 4, at + 8);
        const data = png.subarray(at + 8, at + 8 + length);
        assert.equal(png.readUInt32BE(at + 8 + length), crc32(png.subarray(at + 4, at + 8 + length)), `${type} CRC`);
        list.push({ type, data });
        at += 12 + length;
    }
    return list;
}

test('the shipped capture is a 1440 px wide 8-bit RGB PNG with only IHDR, IDAT and IEND', () => {
    assert.deepEqual([...CAPTURE.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const list = chunks(CAPTURE);
    const types = list.map((c) => c.type).join(' ');
    assert.match(types, /^IHDR( IDAT)+ IEND$/);

    const ihdr = list[0].data;
    assert.equal(ihdr.length, 13);
    const width = ihdr.readUInt32BE(0);
    const height = ihdr.readUInt32BE(4);
    assert.equal(width, 1440);
    assert.ok(height > 1000, `a whole page is tall: ${height}`);
    assert.deepEqual(
        { depth: ihdr[8], colour: ihdr[9], compression: ihdr[10], filter: ihdr[11], interlace: ihdr[12] },
        { depth: 8, colour: 2, compression: 0, filter: 0, interlace: 0 },
    );
    assert.equal(list[list.length - 1].data.length, 0, 'IEND is empty');

    // The image data is exactly one filter byte and 1440 RGB pixels per row.
    const raw = zlib.inflateSync(Buffer.concat(list.filter((c) => c.type === 'IDAT').map((c) => c.data)));
    assert.equal(raw.length, height * (1 + width * 3));
    for (let y = 0; y < height; y++) assert.ok(raw[y * (1 + width * 3)] <= 4, `row ${y} filter type`);
});
