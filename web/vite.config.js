import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';
import { licencePlugin } from './src/build/licences.mjs';

// One page, one script module, one style sheet: the desktop executable embeds dist/.
export default defineConfig({
  base: '/',
  plugins: [licencePlugin(fileURLToPath(new URL('./package-lock.json', import.meta.url)))],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: { output: { manualChunks: undefined } },
  },
});
