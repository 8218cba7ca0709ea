// The browser tests drive a finished build: the CMake build's (KURLO_WEB_DIST) or web/dist.
import { execSync } from "node:child_process";
import { existsSync } from "node:fs";
import { distDir } from "./support.mjs";

if (!existsSync(`${distDir()}/index.html`)) {
  if (process.env.KURLO_WEB_DIST) {
    console.error(`no build in ${distDir()}; build the web_dist target first`);
    process.exit(1);
  }
  execSync("npm run build", { stdio: "inherit" });
}
