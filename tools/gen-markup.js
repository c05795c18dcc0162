#!/usr/bin/env node
// Writes the page's two long static lists into assets/index.html, in place:
// the options of the skin select and the 90 band controls of the equalizer.
// Run once after changing a list: `node tools/gen-markup.js`. The shipped
// page stays a static file; no page script builds these lists.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { readTexts, namesOf } = require('./launcher-texts.js');

const PAGE = path.join(__dirname, '..', 'assets', 'index.html');

// The skins in the launcher's order, from the one list that the launcher
// tests names against.
const SKINS = namesOf(readTexts().SKIN_NAMES);

// These two texts depart from the rule on purpose; keep them as they stand.
const SKIN_TEXT_EXCEPTIONS = { brushed_concrete: 'Brushed Concrete ', brown_floor_tiles: 'Brown Floor Tilles' };

const BAND_STYLE =
    'display:flex;flex-direction:column;align-items:center;gap:4px;font-size:10px;padding:6px;' + 'border:1px solid #777;border-radius:8px';
const GAINS = ['-12', '-6', '+0', '+6', '+12'];
// Band k mod 13 -> preselected gain; the other bands show their first option.
const PRESET = { 9: '+6', 10: '+0', 11: '-6' };

function skinText(name) {
    if (SKIN_TEXT_EXCEPTIONS[name] !== undefined) return SKIN_TEXT_EXCEPTIONS[name];
    return name
        .split('_')
        .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
        .join(' ');
}

// floor(31 * 1024^(k/89)) exactly: the largest n with n^89 <= 31^89 * 1024^k.
// Floating point alone lands a hair below 31744 for the last band.
function bandHz(k) {
    const target = 31n ** 89n * 1024n ** BigInt(k);
    let n = BigInt(Math.floor(31 * Math.pow(2, (10 * k) / 89)));
    while (n ** 89n > target) n -= 1n;
    while ((n + 1n) ** 89n <= target) n += 1n;
    return Number(n);
}

function skinOptions() {
    const options = ['<option value="">none</option>'];
    for (const name of SKINS) options.push(`<option value=${name}>${skinText(name)}</option>`);
    return options.join('');
}

function band(k) {
    const hz = `${bandHz(k)}Hz`;
    const options = GAINS.map((g) => (PRESET[k % 13] === g ? `<option selected>${g}</option>` : `<option>${g}</option>`));
    return `<label style="${BAND_STYLE}">${hz}<select aria-label="${hz} stepped gain">${options.join('')}</select><span>stepped</span></label>`;
}

// Replaces the content between an exact opening text and the next closing tag.
function fill(page, open, close, content) {
    const start = page.indexOf(open);
    if (start < 0 || page.indexOf(open, start + 1) >= 0) throw new Error(`expected one ${open}`);
    const from = start + open.length;
    const to = page.indexOf(close, from);
    if (to < 0) throw new Error(`no ${close} after ${open}`);
    return page.slice(0, from) + content + page.slice(to);
}

function main() {
    let page = fs.readFileSync(PAGE, 'utf8');
    page = fill(page, '<select id=skin>', '</select>', skinOptions());
    const bands = Array.from({ length: 90 }, (_, k) => band(k)).join('');
    page = fill(page, '<div style="display:flex;gap:7px;flex-wrap:wrap;align-items:end">', '</div>', bands);
    // Text after </html> would land in body beside the frame, so the file ends right there.
    page = page.replace(/\s+$/, '');
    fs.writeFileSync(PAGE, page);
    console.log(`wrote ${PAGE} (${Buffer.byteLength(page)} bytes)`);
}

main();
