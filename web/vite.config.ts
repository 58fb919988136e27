import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { VitePWA } from 'vite-plugin-pwa';

const description = 'Livanto Sync - Sincronizador de Orbelia Quarn';
const themeColor = '#0a1a3d';

// The agent serves dist/ as it is (embedded in the executable), so everything the
// page needs is one script bundle, one style sheet and the files of public/.
export default defineConfig({
  plugins: [
    react(),
    tailwindcss(),
    VitePWA({
      // A plain registerSW.js next to index.html: registers /sw.js once the page has loaded.
      injectRegister: 'script',
      registerType: 'autoUpdate',
      // The icons come with every other file the shell shows (globPatterns).
      includeManifestIcons: false,
      manifest: {
        name: 'Livanto Sync',
        short_name: 'Livanto Sync',
        description,
        start_url: '/',
        scope: '/',
        display: 'standalone',
        background_color: themeColor,
        theme_color: themeColor,
        lang: 'pt-BR',
        icons: [
          { src: '/icon-192x192.svg', sizes: '192x192', type: 'image/svg+xml', purpose: 'any maskable' },
          { src: '/icon-512x512.svg', sizes: '512x512', type: 'image/svg+xml', purpose: 'any maskable' },
        ],
      },
      workbox: {
        skipWaiting: true,
        clientsClaim: true,
        cleanupOutdatedCaches: true,
        // Everything the shell shows, the logo (favicon.svg) and the icons included,
        // so a stopped agent leaves no broken image.
        globPatterns: ['**/*.{js,css,html,svg}'],
        navigateFallback: 'index.html',
        // API paths are never answered from the cache: a navigation to /api/... must
        // reach the agent, and no API answer is stored (no runtime caching at all).
        navigateFallbackDenylist: [/^\/api\//],
        runtimeCaching: [],
      },
    }),
  ],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One bundle: the agent serves a fixed file set and the service worker precaches it.
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  server: { port: 3000, proxy: { '/api': { target: 'http://127.0.0.1:5030', ws: true } } },
  test: {
    environment: 'node',
    include: ['tests/unit/**/*.test.ts'],
    benchmark: { include: ['bench/**/*.bench.ts'] },
  },
});
