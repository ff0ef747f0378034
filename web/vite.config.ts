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

export default defineConfig({
  base: '/',
  plugins: [nativeBuildInfo(), reconnectAfterRestart(`ws://127.0.0.1:${devPort}/`)],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsDir: 'assets',
    sourcemap: false,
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
