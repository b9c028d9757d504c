// The page's files as the build takes them: each one the page loads is in
// the list that src/CMakeLists.txt builds into the program (a file left out
// would be missing from the page only once built), and each is ASCII.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

const kRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const kPage = path.join(kRoot, 'src/inspect/page');

function builtIn() {
  const cmake = fs.readFileSync(path.join(kRoot, 'src/CMakeLists.txt'), 'utf8');
  const list = /set\(inspector_page\s([^)]*)\)/.exec(cmake);
  assert.ok(list, 'src/CMakeLists.txt sets no inspector_page list');
  return list[1].split(/\s+/).filter(Boolean).map(
      (entry) => entry.replace('${CMAKE_CURRENT_SOURCE_DIR}/inspect/page/', ''));
}

// What a file asks the browser to load from the page's own address.
function loads(name) {
  const text = fs.readFileSync(path.join(kPage, name), 'utf8');
  const patterns = name.endsWith('.html') ?
      [/(?:src|href)="\/([^"]+)"/g] :
      [/^import\b[^'"]*'\.\/([^']+)'/gm, /^import\b[^'"]*"\.\/([^"]+)"/gm];
  return patterns.flatMap((pattern) => [...text.matchAll(pattern)].map((m) => m[1]));
}

test('every file the page loads is built in', () => {
  const listed = builtIn();
  for (const name of listed) {
    assert.ok(fs.existsSync(path.join(kPage, name)), `${name} is listed but missing`);
  }
  const reached = new Set(['index.html']);
  const pending = ['index.html'];
  while (pending.length) {
    for (const loaded of loads(pending.pop())) {
      if (reached.has(loaded)) continue;
      assert.ok(listed.includes(loaded), `${loaded} is loaded but not built in`);
      reached.add(loaded);
      pending.push(loaded);
    }
  }
  const served = fs.readdirSync(kPage).filter((name) => /\.(html|css|js)$/.test(name));
  assert.deepEqual([...reached].sort(), served.sort(),
                   'every page file is loaded, and nothing else');
});

test('the page files are ASCII', () => {
  for (const name of fs.readdirSync(kPage)) {
    const bytes = fs.readFileSync(path.join(kPage, name));
    const at = bytes.findIndex((byte) => byte > 0x7e || (byte < 0x20 && byte !== 0x0a));
    assert.equal(at, -1, `${name}: byte ${at} is not printable ASCII`);
  }
});
