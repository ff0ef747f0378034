import { readFileSync } from 'node:fs';
import type { Plugin } from 'vite';

// Adds scripts/dev-reconnect.js to the pages the dev server serves, so that a
// page whose reload socket never connected reloads once the server answers.
export function reconnectAfterRestart(pingUrl: string): Plugin {
  const script = readFileSync(new URL('./dev-reconnect.js', import.meta.url), 'utf8');
  return {
    name: 'ornix-dev-reconnect',
    apply: 'serve',
    transformIndexHtml: () => [
      { tag: 'script', attrs: { 'data-ping': pingUrl }, children: script, injectTo: 'head-prepend' },
    ],
  };
}
