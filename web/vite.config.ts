import { defineConfig } from 'vitest/config';

export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // The map and 3D libraries land in their own lazy chunks and are large by nature.
    chunkSizeWarningLimit: 1200,
    // Timing warnings only measure how busy the build machine is.
    rolldownOptions: { checks: { bundlerTimings: false } },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
