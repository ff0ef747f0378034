/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { nativeBuildInfo } from './scripts/native-build-plugin.ts';

// Requests to "/v1" go to the development backend when the page runs on the
// Vite dev server, which mirrors how the web deployment proxies them.
const devBackend = process.env.ORNIX_DEV_BACKEND ?? 'http://127.0.0.1:8787';

export default defineConfig({
  base: '/',
  plugins: [nativeBuildInfo()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsDir: 'assets',
    sourcemap: false,
  },
  server: {
    port: 5173,
    strictPort: true,
    proxy: { '/v1': { target: devBackend, changeOrigin: true } },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'scripts/**/*.test.ts'],
    restoreMocks: true,
    unstubGlobals: true,
  },
});
