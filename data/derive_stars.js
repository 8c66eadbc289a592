#!/usr/bin/env node
// Derives the emulator's star list from the Hipparcos star file of the d3-celestial package.
//
//   node data/derive_stars.js <path to stars.8.json> > data/stars.txt
//
// Input: a GeoJSON FeatureCollection; each feature has the Hipparcos number as "id", the
// V magnitude as properties.mag and [longitude, latitude] in degrees as geometry.coordinates,
// where longitude is the right ascension folded into -180..180.
// Output: one star per line, "hip ra_deg dec_deg vmag", sorted by Hipparcos number, right
// ascension unfolded to 0..360. Coordinates keep the four decimals and magnitudes the two
// decimals of the source.
'use strict';
const fs = require('fs');

function fail(msg) {
    process.stderr.write('derive_stars: ' + msg + '\n');
    process.exit(1);
}

if (process.argv.length !== 3)
    fail('usage: node derive_stars.js stars.8.json > stars.txt');
let doc;
try {
    doc = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
} catch (e) {
    fail(process.argv[2] + ': ' + e.message);
}
if (!doc || !Array.isArray(doc.features))
    fail(process.argv[2] + ': no "features" array');

const stars = [];
doc.features.forEach((f, i) => {
    const hip = f.id;
    const mag = f.properties && f.properties.mag;
    const c = f.geometry && f.geometry.coordinates;
    if (!Number.isInteger(hip) || hip <= 0)
        fail('feature ' + i + ': bad Hipparcos number ' + JSON.stringify(hip));
    if (typeof mag !== 'number' || !Array.isArray(c) || c.length !== 2 ||
        typeof c[0] !== 'number' || typeof c[1] !== 'number')
        fail('feature ' + i + ' (HIP ' + hip + '): bad magnitude or coordinates');
    let ra = c[0] < 0 ? c[0] + 360 : c[0];
    const dec = c[1];
    if (!(ra >= 0 && ra < 360.00005) || !(dec >= -90 && dec <= 90))
        fail('feature ' + i + ' (HIP ' + hip + '): coordinates out of range');
    let ras = ra.toFixed(4);
    if (ras === '360.0000')
        ras = '0.0000';
    stars.push({ hip, line: hip + ' ' + ras + ' ' + dec.toFixed(4) + ' ' + mag.toFixed(2) });
});
stars.sort((a, b) => a.hip - b.hip);
for (let i = 1; i < stars.length; i++)
    if (stars[i].hip === stars[i - 1].hip)
        fail('duplicate Hipparcos number ' + stars[i].hip);

const out = [
    '# zq4m emulator star list: hip ra_deg dec_deg vmag (J2000, degrees; V magnitude)',
    '# derived from d3-celestial 0.7.35 data/stars.8.json (BSD-3-Clause, see data/README.md)',
    '# by: node data/derive_stars.js package/data/stars.8.json > data/stars.txt',
    '# stars: ' + stars.length,
];
for (const s of stars)
    out.push(s.line);
process.stdout.write(out.join('\n') + '\n');
