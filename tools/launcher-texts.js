// Reads the launcher's names and fixed texts from the one file that holds them
// (src/texts.h), for the suites and for tools/gen-markup.js: each
// `constexpr char NAME[] =` of string literals, the literals joined.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const DEFAULT_FILE = path.join(__dirname, '..', 'src', 'texts.h');
// The texts every reader relies on; a file without one of them fails at once.
const REQUIRED = ['THEME_NAMES', 'SKIN_NAMES', 'USAGE', 'INVALID_THEME', 'PAGE_TYPE', 'CAPTURE_TYPE', 'HEADER_FORMAT'];

// One literal's text. The file uses no escape but \n and \r, which JSON reads
// as C does; any other backslash fails the match below.
const LITERAL = /"((?:[^"\\\n]|\\[nr])*)"/g;
const DECLARATION = /^constexpr char ([A-Z_]+)\[\] =((?:\s*"(?:[^"\\\n]|\\[nr])*")+);/gm;

// The texts of the file, by name.
function readTexts(file = DEFAULT_FILE) {
    const source = fs.readFileSync(file, 'utf8');
    const texts = {};
    for (const [, name, literals] of source.matchAll(DECLARATION))
        texts[name] = [...literals.matchAll(LITERAL)].map((l) => JSON.parse(`"${l[1]}"`)).join('');
    const missing = REQUIRED.filter((name) => typeof texts[name] !== 'string');
    if (missing.length > 0) throw new Error(`${file} holds no ${missing.join(', ')} in the form this reader takes`);
    return texts;
}

// A list's names: the blanks separate them, and the skins' trailing one ends the last.
const namesOf = (list) => list.split(' ').filter((name) => name !== '');

// A text with its printf blanks (%s, %llu) filled in order.
function fill(format, ...values) {
    let i = 0;
    return format.replace(/%(?:s|llu)/g, () => String(values[i++]));
}

module.exports = { readTexts, namesOf, fill };
