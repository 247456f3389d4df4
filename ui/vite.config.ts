import { defineConfig } from "vitest/config";
import vue from "@vitejs/plugin-vue";
import tailwindcss from "@tailwindcss/vite";

// The window serves these files from a table compiled into the program, so the
// build must not depend on anything outside this folder at run time.
export default defineConfig({
  plugins: [vue(), tailwindcss()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The embedded table stores every file; inlining small ones into scripts
    // would only hide them from the content-security policy's img-src rule.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        manualChunks(id: string) {
          if (/node_modules\/(@vue|vue|vue-router|pinia|reka-ui|@floating-ui|@vueuse|@internationalized|defu|ohash|aria-hidden|@swc)\//.test(id)) return "core";
          return undefined;
        },
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
