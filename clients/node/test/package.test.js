import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const root = fileURLToPath(new URL('..', import.meta.url));

function hasNpm() {
  try {
    execFileSync('npm', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

test('the package holds the module, its declarations and its README', { skip: !hasNpm() && 'no npm' }, () => {
  const out = execFileSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], {
    cwd: root,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const [pack] = JSON.parse(out);
  assert.equal(pack.name, 'sharecap');
  assert.deepEqual(pack.files.map((file) => file.path).sort(), [
    'README.md', 'frames.js', 'index.d.ts', 'index.js', 'package.json',
  ]);
});
