import { defineConfig } from 'vite';

// One page, one script module, one style sheet: the desktop executable embeds dist/.
export default defineConfig({
  base: '/',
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
