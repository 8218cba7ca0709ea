/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Preload the Latin subset of the variable font so the first paint already uses it.
function preloadLatinFont(): Plugin {
  return {
    name: "kurlo-preload-latin-font",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const file = Object.keys(ctx.bundle ?? {}).find((name) =>
          /inter-latin-wght-normal-[\w-]+\.woff2$/.test(name),
        );
        if (!file) return [];
        return [
          {
            tag: "link",
            attrs: { rel: "preload", href: `./${file}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head",
          },
        ];
      },
    },
  };
}

export default defineConfig({
  // Pages are served from the shell's own origin at its root, and opened from a file in tests.
  base: "./",
  plugins: [react(), tailwindcss(), preloadLatinFont()],
  build: {
    // The CMake build writes into its own build tree, so builds with other domains do not clash.
    outDir: process.env.KURLO_WEB_OUT_DIR || "dist",
    emptyOutDir: true,
    // The content security policy admits data: fonts, but the asset table expects real files.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test-setup.ts"],
  },
});
