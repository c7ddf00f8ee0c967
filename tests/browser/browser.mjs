// Starts Debian's Chromium through playwright-core (which never downloads a browser of its own),
// with a fresh profile and nothing that talks to the outside.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export function findChromium() {
  if (process.env.TL_CHROMIUM) return process.env.TL_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
    }
  }
  return null;
}

export const SHOTS_DIR = process.env.TL_SCREENSHOTS ||
  path.join(path.dirname(new URL(import.meta.url).pathname), "..", "..", "build", "results", "screenshots");

// One persistent context over a fresh --user-data-dir; close() removes the profile.
export async function launch({ width = 1280, height = 900 } = {}) {
  const exe = findChromium();
  if (!exe) throw new Error("chromium is not on PATH (scripts/bootstrap installs it)");
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tl-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: exe,
    headless: true,
    // Playwright adds --no-sandbox itself when the sandbox is off; it must be off only for root.
    chromiumSandbox: typeof process.getuid === "function" && process.getuid() !== 0,
    viewport: { width, height },
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const close = async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}
