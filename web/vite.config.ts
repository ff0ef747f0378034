/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { reconnectAfterRestart } from './scripts/dev-reconnect-plugin.ts';
import { nativeBuildInfo } from './scripts/native-build-plugin.ts';

// Requests to "/v1" go to the development backend when the page runs on the
// Vite dev server, which mirrors how the web deployment proxies them.
const devBackend = process.env.ORNIX_DEV_BACKEND ?? 'http://127.0.0.1:8787';
// The development shell asks this server for every page of its app origin
// (the shell is built with the address, 5173 by default). Its pages live on
// ornix://localhost, which names no port, so the HMR client is told where the
// websocket is: on loopback, which a secure page may reach.
const devPort = Number(process.env.ORNIX_VITE_PORT ?? 5173);
if (!Number.isInteger(devPort) || devPort < 1 || devPort > 65535) {
  throw new Error(`ORNIX_VITE_PORT must be a port number, not ${process.env.ORNIX_VITE_PORT}`);
}

// The package a module of node_modules belongs to ("preact", "@scope/name").
function packageOf(id: string): string {
  const rest = id.slice(id.lastIndexOf('/node_modules/') + '/node_modules/'.length).split('/');
  return rest[0].startsWith('@') ? `${rest[0]}/${rest[1]}` : rest[0];
}

type ModuleInfo = { importers: readonly string[] } | null;

// The libraries our code imports that bring a module in: the library itself,
// or, for what a library depends on, the libraries that import it.
function librariesOf(id: string, info: (id: string) => ModuleInfo, seen = new Set<string>()): Set<string> {
  const out = new Set<string>();
  if (seen.has(id)) return out;
  seen.add(id);
  for (const importer of info(id)?.importers ?? []) {
    if (!importer.includes('/node_modules/')) out.add(packageOf(id));
    else for (const name of librariesOf(importer, info, seen)) out.add(name);
  }
  return out;
}

export default defineConfig({
  base: '/',
  plugins: [nativeBuildInfo(), reconnectAfterRestart(`ws://127.0.0.1:${devPort}/`)],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsDir: 'assets',
    sourcemap: false,
    rollupOptions: {
      output: {
        // Each library our code imports, with what it depends on, in a chunk
        // of its own. Its name and bytes then stay the same from release to
        // release, so shells fetch only the files whose content changed, and
        // a library loaded on first use (Markdown) still loads only then.
        manualChunks(id: string, meta: { getModuleInfo: (id: string) => ModuleInfo }) {
          if (!id.includes('/node_modules/')) return undefined;
          const names = [...librariesOf(id, meta.getModuleInfo)].sort();
          return names.length > 0 ? `vendor-${names.join('+')}` : 'vendor';
        },
      },
    },
  },
  server: {
    host: '127.0.0.1',
    port: devPort,
    strictPort: true,
    hmr: { protocol: 'ws', host: '127.0.0.1', clientPort: devPort },
    proxy: { '/v1': { target: devBackend, changeOrigin: true } },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'scripts/**/*.test.ts'],
    restoreMocks: true,
    unstubGlobals: true,
  },
});
