// Writes "native-build.json" beside index.html: the shell reads the build
// number from it to order builds, so it must be an unsigned integer.
import { readFileSync } from 'node:fs';
import type { Plugin } from 'vite';

export const MIN_BRIDGE = 1;

export function parseBuildNumber(raw: string | undefined): number {
  if (raw === undefined || raw === '') return 1;
  if (!/^(0|[1-9][0-9]*)$/.test(raw) || !Number.isSafeInteger(Number(raw))) {
    throw new Error(`ORNIX_WEB_BUILD_NUMBER must be an unsigned integer, got "${raw}"`);
  }
  return Number(raw);
}

export function nativeBuildInfo(): Plugin {
  let mode = 'production';
  return {
    name: 'ornix-native-build-info',
    apply: 'build',
    configResolved(config) {
      mode = config.mode;
    },
    generateBundle() {
      const pkg = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8')) as { version: string };
      const info = {
        build: parseBuildNumber(process.env.ORNIX_WEB_BUILD_NUMBER),
        version: process.env.ORNIX_WEB_VERSION || pkg.version,
        mode,
        minBridge: MIN_BRIDGE,
      };
      this.emitFile({ type: 'asset', fileName: 'native-build.json', source: JSON.stringify(info, null, 2) + '\n' });
    },
  };
}
