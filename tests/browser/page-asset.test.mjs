// Checks of assets/dashboard.html as a file, before any browser: the forms that other programs
// and the server rely on, and that the page loads nothing from outside the PC.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import vm from "node:vm";
import { PAGE_FILE } from "./fixture-server.mjs";

const page = fs.readFileSync(PAGE_FILE, "utf8");
const count = (s, sub) => s.split(sub).length - 1;

describe("dashboard page file", () => {
  it("defines the token on one line in the form that the tray helper and the send command search for", () => {
    const lines = page.split("\n").filter((l) => l.includes("__TARNLINK_TOKEN__"));
    assert.equal(count(page, "__TARNLINK_TOKEN__"), 1);
    assert.equal(lines.length, 1);
    assert.match(lines[0], /^const TOKEN = "__TARNLINK_TOKEN__";$/);
  });

  it("holds the version placeholder twice, both in visible text", () => {
    assert.equal(count(page, "__TARNLINK_VERSION__"), 2);
    const script = page.slice(page.indexOf("<script>"));
    assert.equal(count(script, "__TARNLINK_VERSION__"), 0, "not inside the script");
  });

  it("refers to no resource outside the PC", () => {
    const outside = [
      /\b(?:src|href|action|poster|data)\s*=\s*["']?\s*(?:[a-z][a-z0-9+.-]*:)?\/\//gi,
      /url\(\s*["']?\s*(?:https?:)?\/\//gi,
      /@import/gi,
      /\bfetch\(\s*["'`](?:https?:)?\/\//gi,
    ];
    for (const re of outside) assert.deepEqual(page.match(re) ?? [], [], String(re));
    // The only things it loads are its own icon and the local API.
    const refs = [...page.matchAll(/\b(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
    assert.deepEqual([...new Set(refs)], ["/favicon.png"]);
  });

  it("has exactly one inline script, which parses", () => {
    const scripts = [...page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1);
    assert.equal(scripts[0][1].trim(), "", "inline, no src");
    assert.doesNotThrow(() => new vm.Script(scripts[0][2], { filename: "dashboard.html" }));
  });

  it("has unique element ids and a declared charset and language", () => {
    const ids = [...page.matchAll(/\bid="([^"]+)"/g)].map((m) => m[1]);
    const dup = ids.filter((id, i) => ids.indexOf(id) !== i);
    assert.deepEqual(dup, []);
    assert.match(page, /^<!doctype html>\n<html lang="en">\n<head>\n<meta charset="utf-8">/);
  });
});
