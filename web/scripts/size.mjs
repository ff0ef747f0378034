// Prints the gzip size of the built JavaScript and CSS (the budget is 150 KB).
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';

// The build to measure: the given directory, else web/dist.
const dist = process.argv[2] ?? new URL('../dist/', import.meta.url).pathname;
const BUDGET = 150 * 1024;

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

let files;
try {
  files = walk(dist).filter((f) => /\.(m?js|css)$/.test(f));
} catch {
  console.error('No build found: run "npm run build" first.');
  process.exit(1);
}
let total = 0;
for (const f of files) {
  const gz = gzipSync(readFileSync(f), { level: 9 }).length;
  total += gz;
  console.log(`${relative(dist, f).padEnd(40)} ${(gz / 1024).toFixed(2).padStart(8)} KB gzip`);
}
console.log(`${'total JS+CSS'.padEnd(40)} ${(total / 1024).toFixed(2).padStart(8)} KB gzip (budget ${BUDGET / 1024} KB)`);
if (total > BUDGET) {
  console.error('Over budget.');
  process.exit(1);
}
