// The shell's command groups and the Markdown renderer load on first use: no
// static import may reach them from the page's entry, or the bundler puts
// them into the code that every start loads.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = __dirname;
const ENTRY = resolve(SRC, 'main.tsx');

const LOADED_ON_FIRST_USE = [
  'native/notifications.ts',
  'native/links.ts',
  'native/audio.ts',
  'app/pushService.ts',
  'app/answerNotice.ts',
  'app/appleSignIn.ts',
  'screens/Markdown.tsx',
];

// Relative module specifiers that a file imports for their values (type-only
// imports vanish from the build).
function staticImports(source: string): string[] {
  const out: string[] = [];
  const rx = /^\s*(?:import|export)\s+(type\s+)?([^'";()=]*?)\s*(?:from\s+)?['"](\.{1,2}\/[^'"]+)['"]/gm;
  for (const m of source.matchAll(rx)) {
    const [, typeOnly, clause, spec] = m;
    if (typeOnly) continue;
    const names = /^\{([^}]*)\}$/.exec(clause.trim());
    if (names && names[1].split(',').every((n) => !n.trim() || n.trim().startsWith('type '))) continue;
    out.push(spec);
  }
  return out;
}

function resolveModule(from: string, spec: string): string | null {
  const base = resolve(dirname(from), spec);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, resolve(base, 'index.ts')]) {
    if (existsSync(candidate) && /\.tsx?$/.test(candidate)) return candidate;
  }
  return null;
}

function reachable(entry: string): Set<string> {
  const seen = new Set<string>();
  const todo = [entry];
  while (todo.length > 0) {
    const file = todo.pop()!;
    if (seen.has(file)) continue;
    seen.add(file);
    for (const spec of staticImports(readFileSync(file, 'utf8'))) {
      const next = resolveModule(file, spec);
      if (next) todo.push(next);
    }
  }
  return seen;
}

describe('loading on first use', () => {
  it('reads static and type-only imports apart', () => {
    expect(
      staticImports(
        [
          "import { a } from './a';",
          "import type { B } from './b';",
          "import { type C, type D } from './c';",
          "import { type E, f } from './e';",
          "import './side';",
          "export { g } from '../g';",
          "const h = () => import('./h');",
          "export const i = () => import('./i');",
        ].join('\n'),
      ),
    ).toEqual(['./a', './e', './side', '../g']);
  });

  it('keeps the command groups and the Markdown renderer out of the start', () => {
    const start = [...reachable(ENTRY)].map((f) => f.slice(SRC.length + 1));
    expect(start).toContain('App.tsx');
    expect(start).toContain('screens/Chat.tsx');
    for (const lazy of LOADED_ON_FIRST_USE) {
      expect(existsSync(resolve(SRC, lazy)), lazy).toBe(true);
      expect(start, `${lazy} is imported statically`).not.toContain(lazy);
    }
  });
});
