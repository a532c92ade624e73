// The built UI folder: the ten files, their names and line ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { DIST_DIR } from './support/fixture.mjs';

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesUnder(join(dir, entry.name)) : [join(dir, entry.name)],
  );
}

const files = filesUnder(DIST_DIR).map((f) => relative(DIST_DIR, f).split('\\').join('/')).sort();

test('dist holds the page, the bundle and stylesheet, three on-demand chunks, the bridge and the brand images', () => {
  const pattern = [
    /^assets\/index-[\w-]+\.css$/,
    /^assets\/index-[\w-]+\.js$/,
    /^assets\/opener-[\w-]+\.js$/,
    /^assets\/path-[\w-]+\.js$/,
    /^assets\/window-[\w-]+\.js$/,
    /^brand\/favicon\.png$/,
    /^brand\/logo-horizontal\.png$/,
    /^brand\/logo-mark\.png$/,
    /^index\.html$/,
    /^sorvi-bridge\.js$/,
  ];
  assert.equal(files.length, pattern.length, files.join('\n'));
  for (const expected of pattern) {
    assert.equal(files.filter((file) => expected.test(file)).length, 1, `${expected} in\n${files.join('\n')}`);
  }
});

for (const file of ['index.html', 'sorvi-bridge.js']) {
  test(`${file} has CRLF line ends only`, () => {
    const text = readFileSync(join(DIST_DIR, file), 'latin1');
    assert.ok(text.includes('\r\n'));
    assert.equal(text.replace(/\r\n/g, '').match(/[\r\n]/), null, 'a lone CR or LF');
  });
}

test('index.html names the built bundle and stylesheet with anonymous cross-origin requests', () => {
  const page = readFileSync(join(DIST_DIR, 'index.html'), 'utf8');
  const script = page.match(/<script type="module" crossorigin src="\/(assets\/index-[\w-]+\.js)"><\/script>/);
  const style = page.match(/<link rel="stylesheet" crossorigin href="\/(assets\/index-[\w-]+\.css)">/);
  assert.ok(script && files.includes(script[1]), page);
  assert.ok(style && files.includes(style[1]), page);
  assert.match(page, /<html lang="zh-CN">/);
  assert.match(page, /<meta charset="UTF-8" \/>/);
  assert.match(page, /<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/);
  assert.match(page, /<link rel="icon" type="image\/png" href="\/brand\/favicon.png" \/>/);
  assert.match(page, /<title>Ondrik<\/title>/);
  assert.match(page, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
});

for (const [file, width, height, colourType] of [
  ['brand/favicon.png', 170, 178, 2],
  ['brand/logo-mark.png', 190, 168, 2],
  ['brand/logo-horizontal.png', 692, 190, 6],
]) {
  test(`${file} is a ${width}x${height} 8-bit ${colourType === 6 ? 'RGBA' : 'RGB'} PNG`, () => {
    const png = readFileSync(join(DIST_DIR, file));
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.equal(png.subarray(12, 16).toString(), 'IHDR');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [width, height, 8, colourType]);
  });
}
