import { defineConfig } from "vite";
import { svelte, vitePreprocess } from "@sveltejs/vite-plugin-svelte";

// The build goes into the folder CMake names (NUSK_WEB_DIST), else dist/. Everything is bundled:
// nothing is fetched at run time, and no inline script needs a policy hash.
export default defineConfig({
  plugins: [svelte({ preprocess: vitePreprocess({ script: true }), configFile: false })],
  base: "./",
  build: {
    outDir: process.env.NUSK_WEB_DIST ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1024,
  },
  // Tests mount components, so they take Svelte's browser build, and read the vault writer's
  // golden files, which lie outside the front end.
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
  server: process.env.VITEST ? { fs: { allow: [".", "../src/vault/testdata"] } } : undefined,
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts"],
    // Pages mount and settle in a simulated DOM; on a loaded two-core machine that can take
    // more than the default five seconds without anything being wrong.
    testTimeout: 30000,
  },
});
