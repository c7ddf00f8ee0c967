// Small waiting and page helpers shared by the browser tests. Every wait is on a condition with a
// generous deadline, never a fixed sleep, so a loaded two-core machine only makes tests slower.
import assert from "node:assert/strict";

export async function eventually(check, { timeout = 10000, interval = 50, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v !== false && v !== undefined && v !== null) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}` + (last ? `: ${last.message}` : ""));
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Opens the dashboard in a new tab and records what would show a broken page: script errors and
// content-security-policy violations (the page must run under the engine's policy).
export async function openPage(context, url) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window.__cspViolations ||= []).push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  await page.goto(url);
  await page.waitForSelector(".pc", { timeout: 15000 });
  page.problems = problems;
  return page;
}

// Fails on script errors or policy violations seen so far; call at the end of a test.
export async function assertClean(page, { allowConsole = [] } = {}) {
  const csp = await page.evaluate(() => window.__cspViolations || []);
  assert.deepEqual(csp, [], "content-security-policy violations");
  const problems = page.problems.filter((p) => !allowConsole.some((re) => re.test(p)));
  assert.deepEqual(problems, [], "errors in the page");
}

// Counts the page's state reads, so a test can wait until the one-second refresh has run.
export function trackPolls(page) {
  const counter = { n: 0 };
  page.on("requestfinished", (r) => { if (new URL(r.url()).pathname === "/api/state") counter.n++; });
  counter.waitMore = async (k = 2) => {
    const target = counter.n + k;
    await eventually(() => counter.n >= target, { timeout: 15000, what: `${k} more state reads` });
  };
  return counter;
}

// Runs `action` and returns the parsed JSON body of the first POST to `path` that it caused.
export async function bodyOf(page, path, action) {
  const [req] = await Promise.all([
    page.waitForRequest((r) => new URL(r.url()).pathname === path && r.method() === "POST", { timeout: 10000 }),
    action(),
  ]);
  return req.postDataJSON();
}

export const card = (page, name) => page.locator(`.pc[data-name="${name}"]`);
export const cellAt = (page, x, y) => page.locator(`.cell[data-x="${x}"][data-y="${y}"]`);
