// Regenerates numbers.txt: doubles, given by their exact bit pattern, next to the text that
// JavaScript's String(x) gives for them. Run from this directory: node make_numbers.js
// Negative zero is the one entry not taken from String(x): the service writes it "-0".
'use strict';
const fs = require('fs');

const view = new DataView(new ArrayBuffer(8));
const bitsOf = (x) => { view.setFloat64(0, x); return view.getBigUint64(0); };
const fromBits = (b) => { view.setBigUint64(0, BigInt.asUintN(64, b)); return view.getFloat64(0); };
const next = (x) => fromBits(bitsOf(x) + 1n);  // for positive x: the next double up
const prev = (x) => fromBits(bitsOf(x) - 1n);  // for positive x: the next double down

const named = [
  0, 1, 100, 12.5, 100 / 3, 1 / 3, 2 / 3, 0.1, 0.2, 0.3, 0.1 + 0.2, 0.5, 1.5, 99.99,
  0.000001, 0.0000001, 1e-7, 1.5e-7, 1.2345e-6, 0.0000012345678901234567, prev(1e-6), next(1e-6),
  1e21, prev(1e21), next(1e21), 1e20, 123456789012345680000, 1.5e21,
  2 ** 53, 2 ** 53 + 2, 2 ** 53 - 1, 2 ** 63, 2 ** 64, 2 ** 64 / 10,
  5e-324, 1e-323, 2.2250738585072014e-308, prev(2.2250738585072014e-308),
  1.7976931348623157e308, 1e308, 1e-308, 4.9406564584124654e-324,
  123.456, 0.52, 1.23, 3.14, 2.718281828459045, 1e15, 1e16, 1e17, 9007199254740993,
  1234567890123456.7, 0.000123, 5e-7, 9.999999999999999e20, 1e-6, 1e-5, 1e-10, 1e100,
];

// Powers of ten and their neighbours (positive only; the sign is covered above), where the choice between notations and digit counts turns.
const powers = [];
for (let e = -323; e <= 308; e += 1) {
  const x = Number('1e' + e);
  powers.push(x);
  if (e > -323) powers.push(prev(x));
  if (e < 308) powers.push(next(x));
}

// Deterministic pseudo-random doubles: raw bit patterns (every exponent) and values shaped like
// the service's own (percentages, load averages).
let state = 0x9e3779b97f4a7c15n;
const rand64 = () => {
  state ^= (state << 13n) & 0xffffffffffffffffn;
  state ^= state >> 7n;
  state ^= (state << 17n) & 0xffffffffffffffffn;
  return state;
};
const random = [];
while (random.length < 300) {
  const x = fromBits(rand64());
  if (Number.isFinite(x)) random.push(x);
}
for (let i = 0; i < 150; i += 1) {
  random.push(Number(rand64() % 10000000000n) / 1e8);  // 0..100 with many digits
  random.push(Number(rand64() % 100000n) / 100);       // loads like 3.27
}

const seen = new Set();
const lines = ['# bits (hex) <blank> String(x); regenerate with: node make_numbers.js'];
const add = (x, both_signs) => {
  for (const v of both_signs ? [x, -x] : [x]) {
    const b = bitsOf(v);
    if (seen.has(b)) continue;
    seen.add(b);
    const text = Object.is(v, -0) ? '-0' : String(v);
    lines.push(b.toString(16).padStart(16, '0') + ' ' + text);
  }
};
named.forEach((x) => add(x, true));
[...powers, ...random].forEach((x) => add(x, false));
fs.writeFileSync('numbers.txt', lines.join('\n') + '\n');
