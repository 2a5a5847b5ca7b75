// Generates the text analysers' constant tables from two npm packages:
//   drelm/src/fts/stop_words_data.cpp   the built-in stop-word lists (package stopwords-iso)
//   drelm/src/fts/ascii_fold_data.cpp   the ASCII folding table (package fold-to-ascii)
// Run once by hand when a package changes:
//
//   mkdir -p /tmp/fts && cd /tmp/fts && npm pack stopwords-iso@1.1.0 fold-to-ascii@5.0.1 &&
//     for f in *.tgz; do mkdir -p "${f%.tgz}" && tar xzf "$f" -C "${f%.tgz}"; done
//   node tools/fts/gen_fts_tables.mjs /tmp/fts drelm/src/fts
//
// The script checks the data against the counts the engine promises (languages, words per list,
// first and last words, the five short lists, folding entries per Unicode block) and writes
// nothing when one differs. The build itself never needs the packages.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [dir, out] = process.argv.slice(2);
if (!dir || !out) {
  console.error('usage: gen_fts_tables.mjs PACKAGES_DIR OUT_DIR');
  process.exit(2);
}
const require = createRequire(import.meta.url);
const stop = JSON.parse(readFileSync(path.join(dir, 'stopwords-iso-1.1.0/package/stopwords-iso.json'), 'utf8'));
const Folder = require(path.join(dir, 'fold-to-ascii-5.0.1/package/lib/ascii-folder.js'));

// [code, words, first, last] in the order the lists are listed.
const EXPECTED = [
  ["af", 51, "'n", "ŉ"],
  ["ar", 480, "،", "ّأيّان"],
  ["hy", 45, "այդ", "և"],
  ["eu", 98, "al", "zuten"],
  ["bn", 398, "অতএব", "হয়"],
  ["br", 1203, "'blam", "zu"],
  ["bg", 259, "а", "як"],
  ["ca", 278, "a", "ús"],
  ["zh", 794, "、", "￥"],
  ["hr", 179, "a", "što"],
  ["cs", 423, "a", "že"],
  ["da", 170, "ad", "været"],
  ["nl", 413, "aan", "zult"],
  ["en", 1298, "'ll", "zr"],
  ["eo", 173, "adiaŭ", "ŝin"],
  ["et", 35, "aga", "ära"],
  ["fi", 847, "aiemmin", "älä"],
  ["fr", 691, "a", "ô"],
  ["gl", 160, "a", "ós"],
  ["de", 620, "a", "übrigens"],
  ["el", 847, "ένα", "∆ιχως"],
  ["gu", 224, "અંગે", "હોવા"],
  ["ha", 39, "a", "za"],
  ["he", 194, "אבל", "תחת"],
  ["hi", 225, "अंदर", "होने"],
  ["hu", 789, "a", "őt"],
  ["id", 758, "ada", "yang"],
  ["ga", 109, "a", "ónár"],
  ["it", 632, "a", "è"],
  ["ja", 134, "あそこ", "貴方方"],
  ["ko", 679, "!", "￥"],
  ["ku", 62, "ئێمە", "ی"],
  ["la", 49, "a", "vel"],
  ["lt", 474, "abi", "þemiau"],
  ["lv", 161, "aiz", "šaipus"],
  ["ms", 475, "abdul", "yang"],
  ["mr", 99, "अधिक", "होते"],
  ["no", 221, "alle", "å"],
  ["fa", 799, "!", "۹"],
  ["pl", 329, "a", "żeby"],
  ["pt", 560, "a", "último"],
  ["ro", 434, "a", "ţie"],
  ["ru", 559, "c", "являюсь"],
  ["sk", 418, "a", "že"],
  ["sl", 446, "a", "že"],
  ["so", 30, "aad", "waxuu"],
  ["st", 31, "a", "tse"],
  ["es", 732, "0", "últimos"],
  ["sw", 74, "akasema", "zake"],
  ["sv", 418, "aderton", "övre"],
  ["th", 116, "กล่าว", "้ง"],
  ["tl", 147, "akin", "walang"],
  ["tr", 504, "acaba", "ţöyle"],
  ["uk", 73, "авжеж", "її"],
  ["ur", 517, "آئی", "یہبں"],
  ["vi", 645, "a ha", "ử"],
  ["yo", 60, "a", "ọ̀pọ̀lọpọ̀"],
  ["zu", 29, "futhi", "zonke"],
];
const WHOLE = {
  et: 'aga ei et ja jah kas kui kõik ma me mida midagi mind minu mis mu mul mulle nad nii oled olen oli oma on pole sa seda see selle siin siis ta te ära',
  ha: 'a amma ba ban ce cikin da don ga in ina ita ji ka ko kuma lokacin ma mai na ne ni sai shi su suka sun ta tafi take tana wani wannan wata ya yake yana yi za',
  so: 'aad albaabkii atabo ay ayaa ayee ayuu dhan hadana in inuu isku jiray jirtay ka kale kasoo ku kuu lakin markii oo si soo uga ugu uu waa waxa waxuu',
  st: 'a ba bane bona e ea eaba empa ena ha hae hape ho hore ka ke la le li me mo moo ne o oa re sa se tloha tsa tse',
  zu: 'futhi kahle kakhulu kanye khona kodwa kungani kusho la lakhe lapho mina ngesikhathi nje phansi phezulu u ukuba ukuthi ukuze uma wahamba wakhe wami wase wathi yakhe zakhe zonke',
};
// [first, last, entries] of each Unicode block that has folding entries.
const BLOCKS = [
  [0x0080, 0x00FF, 67], [0x0100, 0x017F, 128], [0x0180, 0x024F, 179], [0x0250, 0x02AF, 67],
  [0x1D00, 0x1D7F, 52], [0x1D80, 0x1DBF, 23], [0x1E00, 0x1EFF, 254], [0x2000, 0x206F, 30],
  [0x2070, 0x209F, 34], [0x2150, 0x218F, 1], [0x2460, 0x24FF, 160], [0x2700, 0x27BF, 48],
  [0x2C60, 0x2C7F, 25], [0x2E00, 0x2E7F, 2], [0xA720, 0xA7FF, 74], [0xFB00, 0xFB4F, 6],
  [0xFF00, 0xFFEF, 92],
];

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// Code-point order, which is also the byte order of the UTF-8 forms.
const byCodePoint = (a, b) => {
  const x = [...a].map((c) => c.codePointAt(0));
  const y = [...b].map((c) => c.codePointAt(0));
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
};
const lists = EXPECTED.map(([code, count, first, last]) => {
  const words = [...new Set(stop[code] ?? [])].sort(byCodePoint);
  check(words.length === count, `${code}: ${words.length} words, expected ${count}`);
  check(words[0] === first, `${code}: first word ${words[0]}, expected ${first}`);
  check(words[words.length - 1] === last, `${code}: last word ${words[words.length - 1]}`);
  check(words.every((w) => w === w.toLowerCase()), `${code}: a word with an upper-case letter`);
  if (WHOLE[code]) check(words.join(' ') === WHOLE[code], `${code}: list differs`);
  return [code, words];
});
check(Object.keys(stop).length === 58, `${Object.keys(stop).length} languages`);
const total = lists.reduce((n, [, w]) => n + w.length, 0);
check(total === 21707, `${total} stop words in all`);

const fold = [];
for (let c = 0x80; c <= 0xFFFF; c++) {
  if (c >= 0xD800 && c <= 0xDFFF) continue;
  const r = Folder.foldReplacing(String.fromCharCode(c), '');
  if (r !== '') fold.push([c, r]);
}
check(fold.length === 1242, `${fold.length} folding entries`);
for (const [lo, hi, n] of BLOCKS) {
  const got = fold.filter(([c]) => c >= lo && c <= hi).length;
  check(got === n, `block ${lo.toString(16)}: ${got} entries, expected ${n}`);
}
check(fold.every(([, r]) => r.length >= 1 && r.length <= 4 && /^[\x00-\x7f]+$/.test(r)), 'a replacement not of 1 to 4 ASCII characters');
const has = new Map(fold);
const SAMPLES = { 0xC0: 'A', 0xC6: 'AE', 0xDE: 'TH', 0xDF: 'ss', 0xB2: '2', 0xAB: '"', 0x132: 'IJ',
  0x138: 'q', 0x149: 'n', 0x152: 'OE', 0x17F: 's', 0x1C4: 'DZ', 0x1C5: 'Dz', 0x238: 'db', 0x2A6: 'ts',
  0x1D6B: 'ue', 0x1E9E: 'SS', 0x1EFA: 'LL', 0x2018: "'", 0x2014: '-', 0x203C: '!!', 0x2047: '??',
  0x2070: '0', 0x2184: 'c', 0x2460: '1', 0x2474: '(1)', 0x2487: '(20)', 0x2488: '1.', 0x249C: '(a)',
  0x24B6: 'A', 0x24EB: '11', 0x2793: '10', 0x2C6F: 'a', 0x2E28: '((', 0xA728: 'TZ', 0xA732: 'AA',
  0xFB03: 'ffi', 0xFB06: 'st', 0xFF01: '!', 0xFF21: 'A', 0xFF41: 'a' };
for (const [c, r] of Object.entries(SAMPLES)) check(has.get(Number(c)) === r, `fold of ${Number(c).toString(16)}`);
for (const c of [0xA0, 0xD7, 0xF7, 0x2122, 0x209C, 0xFF40, 0xFF5C, 0xFB05]) check(!has.has(c), `no fold for ${c.toString(16)}`);

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}

const cstr = (s) => {
  let o = '"';
  for (const b of Buffer.from(s, 'utf8')) {
    if (b === 0x22 || b === 0x5c) o += '\\' + String.fromCharCode(b);
    else if (b >= 0x20 && b < 0x7f) o += String.fromCharCode(b);
    else o += '\\x' + b.toString(16).padStart(2, '0') + '""';
  }
  return o + '"';
};
const header = (what, pkg) =>
  `// Generated by tools/fts/gen_fts_tables.mjs from the npm package ${pkg}: ${what}.\n// Do not edit by hand.\n`;

let sw = header('the stop-word lists', 'stopwords-iso 1.1.0');
sw += '#include "fts/stop_words.hpp"\n\nnamespace drelm {\nnamespace {\n\n';
for (const [code, words] of lists) {
  sw += `constexpr std::string_view kWords_${code}[] = {\n`;
  for (const w of words) sw += `    ${cstr(w)},\n`;
  sw += '};\n';
}
sw += '\n}  // namespace\n\nconst StopWordList kStopWordLists[] = {\n';
for (const [code] of lists) sw += `    {"${code}", kWords_${code}},\n`;
sw += '};\nconst std::size_t kStopWordListCount = std::size(kStopWordLists);\n\n}  // namespace drelm\n';
writeFileSync(path.join(out, 'stop_words_data.cpp'), sw);

let af = header('the ASCII folding table', 'fold-to-ascii 5.0.1');
af += '#include "fts/ascii_fold.hpp"\n\nnamespace drelm {\n\n// Sorted by code point.\nconst AsciiFoldEntry kAsciiFoldTable[] = {\n';
for (const [c, r] of fold) af += `    {0x${c.toString(16).toUpperCase()}, ${cstr(r)}},\n`;
af += '};\nconst std::size_t kAsciiFoldTableSize = std::size(kAsciiFoldTable);\n\n}  // namespace drelm\n';
writeFileSync(path.join(out, 'ascii_fold_data.cpp'), af);
console.log(`${lists.length} lists, ${total} words; ${fold.length} folding entries`);
