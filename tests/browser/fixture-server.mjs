// A stand-in for the engine's local HTTP API, for driving the dashboard with states that a real
// engine reaches only with live peers (transfers in flight, odd status texts, a controlling PC).
// It serves the page exactly as the engine does (token and version filled in, same security
// headers, same host check and token guard) and answers /api/* from a state object the test owns.
// Every API request is recorded so that a test can check what the page sent.
import http from "node:http";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// TL_DASHBOARD_PAGE serves another build of the page (for trying a change before it is embedded).
export const PAGE_FILE = process.env.TL_DASHBOARD_PAGE || path.join(here, "..", "..", "assets", "dashboard.html");
export const ICON_FILE = path.join(here, "..", "..", "assets", "tarnlink-32.png");
export const VERSION = "2.1.5";
export const CSP =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'";

const GRID_W = 5;
const GRID_H = 3;

export function baseState(name = "DESK") {
  return {
    version: VERSION,
    machineName: name,
    port: 12950,
    ips: ["192.168.1.20"],
    securityKey: "AB12-CD34-EF56-GH78",
    layout: [
      { name, self: true, online: true, status: "This PC", ip: "192.168.1.20", version: VERSION, pinned: "",
        screen: "2560×1440", inLayout: true, x: 1, y: 1 },
    ],
    discovered: [],
    focus: "",
    gameLock: false,
    gridW: GRID_W,
    gridH: GRID_H,
    transfers: [],
    controlledBy: "",
    settings: { hideCursor: true, clipboardSync: true, wrapAround: false, blockOnDrag: true, autoStart: true,
                autoUpdate: true, shareStats: true, updateURL: "https://releases.example.test/tarnlink/latest.json" },
    installed: false,
    serviceMode: false,
    update: { checking: false, installing: false, available: false, progress: 0 },
    integrity: { status: "", detail: "", sha256: "", checked: "" },
    signedBuild: true,
    log: ["2026-12-31 05:00:00  Tarnlink 2.1.5 started"],
    system: { logFile: "C:\\Users\\ana\\AppData\\Roaming\\Tarnlink\\tarnlink.log", startAtSignIn: true, startMenu: true,
              sendMenu: true },
  };
}

export function remotePC(name, x, y, extra = {}) {
  return { name, self: false, online: false, status: "Searching…", ip: "", version: "", pinned: "", screen: "",
           inLayout: true, x, y, ...extra };
}

function cleanName(s) {
  return String(s ?? "").trim().toUpperCase().replace(/[^A-Z0-9\-_.]/g, "").slice(0, 63);
}

// The engine's answers when a name or an address is not taken.
export const NOT_A_NAME = "Not a name: use the letters A to Z, digits, - _ and .";
export const NOT_WEB_ADDRESS = "Not a web address: it begins with https:// (or http://) and names a server";
function nameRefusal(typed) {
  if (cleanName(typed)) return "";
  return String(typed ?? "").trim() ? NOT_A_NAME : "Type a name";
}
function isWebAddress(u) {
  const m = /^https?:\/\/(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9_][A-Za-z0-9._-]*)(?::(\d{1,5}))?(?:[/?#][\x21-\x7e]*)?$/.exec(u);
  return !!m && u.length <= 2048 && (m[2] === undefined || (Number(m[2]) >= 1 && Number(m[2]) <= 65535));
}

// The cell rules of the settings record: cells inside the grid are kept in layout order, the rest
// go to (k+1, 1) or the free cell nearest to it.
function placeCells(names, positions) {
  const taken = new Set();
  const out = {};
  for (const n of names) {
    const p = positions[n];
    if (p && p.x >= 0 && p.x < GRID_W && p.y >= 0 && p.y < GRID_H && !taken.has(p.x + "," + p.y)) {
      out[n] = { x: p.x, y: p.y };
      taken.add(p.x + "," + p.y);
    }
  }
  names.forEach((n, k) => {
    if (out[n]) return;
    let cell = null;
    if (k + 1 < GRID_W && !taken.has(k + 1 + ",1")) cell = { x: k + 1, y: 1 };
    else {
      let best = Infinity;
      for (let y = 0; y < GRID_H; y++) for (let x = 0; x < GRID_W; x++) {
        if (taken.has(x + "," + y)) continue;
        const cost = (x - (k + 1)) ** 2 + 2 * (y - 1) ** 2;
        if (cost < best) { best = cost; cell = { x, y }; }
      }
    }
    out[n] = cell;
    taken.add(cell.x + "," + cell.y);
  });
  return out;
}

export class FixtureServer {
  constructor() {
    this.token = crypto.randomBytes(16).toString("hex");
    this.state = baseState();
    this.requests = [];
    this.down = false;
    this.hang = false;  // accept requests and never answer, like a frozen engine
    this.hung = [];
    this.slow = {};  // path -> milliseconds the answer waits, like a busy engine
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.port = this.server.address().port;
    this.url = `http://127.0.0.1:${this.port}/`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // A restarted engine: new token, so pages served before get 403 on their next call.
  newToken() { this.token = crypto.randomBytes(16).toString("hex"); }

  apiCalls(p) { return this.requests.filter((r) => r.path === p); }
  clearRequests() { this.requests.length = 0; }

  text(res, code, msg, extra = {}) {
    res.writeHead(code, { "Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff", ...extra });
    res.end(msg + "\n");
  }

  json(res, value) {
    const body = JSON.stringify(value).replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026");
    res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
    res.end(body + "\n");
  }

  async handle(req, res) {
    if (this.down) { req.socket.destroy(); return; }
    if (this.hang) { this.hung.push(res); return; }
    const host = (req.headers.host || "").replace(/:[^:]*$/, "");
    if (host !== "127.0.0.1" && host !== "localhost") return this.text(res, 403, "forbidden");
    const url = new URL(req.url, "http://127.0.0.1");
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString("utf8");

    if (url.pathname === "/") {
      const page = fs.readFileSync(PAGE_FILE, "utf8")
        .replaceAll("__TARNLINK_TOKEN__", this.token).replaceAll("__TARNLINK_VERSION__", VERSION);
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store",
                           "X-Frame-Options": "DENY", "Content-Security-Policy": CSP });
      return res.end(page);
    }
    if (url.pathname === "/favicon.png") {
      res.writeHead(200, { "Content-Type": "image/png" });
      return res.end(fs.readFileSync(ICON_FILE));
    }
    if (!url.pathname.startsWith("/api/")) return this.text(res, 404, "404 page not found");
    if (req.headers["x-tarnlink-token"] !== this.token) return this.text(res, 403, "forbidden");
    if (req.method !== "GET" && !(req.headers["content-type"] || "").startsWith("application/json")) {
      return this.text(res, 415, "bad content type");
    }
    let body = null;
    if (raw) { try { body = JSON.parse(raw); } catch { body = undefined; } }
    this.requests.push({ method: req.method, path: url.pathname, body });
    const route = this.routes[url.pathname];
    if (!route) return this.text(res, 404, "404 page not found");
    if (this.slow[url.pathname]) await new Promise((r) => setTimeout(r, this.slow[url.pathname]));
    return route.call(this, res, body);
  }

  routes = {
    "/api/state": function (res) { this.json(res, this.state); },
    "/api/settings": function (res, body) {
      if (body === undefined || typeof body !== "object" || body === null) return this.text(res, 400, "bad json");
      const s = this.state;
      const url = typeof body.updateURL === "string" ? body.updateURL.trim() : null;
      if (url !== null && !isWebAddress(url)) return this.text(res, 400, NOT_WEB_ADDRESS, { "Cache-Control": "no-store" });
      for (const k of ["hideCursor", "clipboardSync", "wrapAround", "blockOnDrag", "autoStart", "autoUpdate", "shareStats"]) {
        if (typeof body[k] === "boolean") s.settings[k] = body[k];
      }
      if (url !== null) s.settings.updateURL = url;
      const refused = {};
      if (typeof body.machineName === "string") {
        const n = cleanName(body.machineName);
        const me = s.layout.find((m) => m.self);
        if (!n) refused.machineName = nameRefusal(body.machineName);
        else if (n !== s.machineName) { s.machineName = n; if (me) me.name = n; }
      }
      this.json(res, { ok: true, machineName: s.machineName, updateURL: s.settings.updateURL, refused });
    },
    "/api/layout": function (res, body) {
      if (body === undefined || typeof body !== "object" || body === null) return this.text(res, 400, "bad json");
      const s = this.state;
      const old = new Map(s.layout.map((m) => [m.name, m]));
      const names = [];
      for (const n of (body.layout || []).map(cleanName)) if (n && !names.includes(n)) names.push(n);
      if (!names.includes(s.machineName)) names.unshift(s.machineName);
      names.splice(8);
      const refused = {};
      const seen = [];
      for (const entry of body.layout || []) {
        const n = cleanName(entry);
        const why = !n ? nameRefusal(entry) : !names.includes(n) ? "8 PCs at most" : seen.includes(n) ? "Already in the layout" : "";
        if (n) seen.push(n);
        if (why && !((refused.layout ||= {})[entry])) refused.layout[entry] = why;
      }
      const positions = {};
      if (body.positions) for (const [n, p] of Object.entries(body.positions)) positions[cleanName(n)] = p;
      else for (const m of s.layout) positions[m.name] = { x: m.x, y: m.y };
      const addresses = {};
      if (body.addresses) {
        for (const [n, a] of Object.entries(body.addresses)) {
          const v = String(a).trim();
          if (!v) continue;
          if (!cleanName(n)) (refused.addresses ||= {})[n] = nameRefusal(n);
          else if (Buffer.byteLength(v) >= 256) (refused.addresses ||= {})[n] = "Longer than 255 characters";
          else addresses[cleanName(n)] = v;
        }
      } else for (const m of s.layout) if (m.pinned) addresses[m.name] = m.pinned;
      const cells = placeCells(names, positions);
      s.layout = names.map((n) => ({ ...(old.get(n) || remotePC(n, 0, 0)), pinned: addresses[n] || "", ...cells[n] }));
      s.discovered = s.discovered.filter((d) => !names.includes(d.name));
      this.json(res, { ok: true, layout: names, addresses, positions: cells, refused });
    },
    "/api/key": function (res, body) {
      if (body === undefined || typeof body !== "object" || body === null) return this.text(res, 400, "bad json");
      let key = String(body.key ?? "").trim().toUpperCase();
      if (body.generate === true) {
        const a = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        key = [0, 1, 2, 3].map(() => Array.from(crypto.randomBytes(4), (b) => a[b % a.length]).join("")).join("-");
      }
      if (Buffer.byteLength(key) < 8 || Buffer.byteLength(key) > 128) {
        return this.text(res, 400, "The security key must be at least 8 characters.", { "Cache-Control": "no-store" });
      }
      this.state.securityKey = key;
      this.json(res, { ok: true, key });
    },
    "/api/gamelock": function (res, body) { this.state.gameLock = !!(body && body.on === true); this.json(res, { ok: true }); },
    "/api/release": function (res) { this.json(res, { ok: true }); },
    "/api/open-received": function (res) { this.json(res, { ok: true }); },
    "/api/update/check": function (res) { this.json(res, { ok: true }); },
    "/api/update/install": function (res) { this.json(res, { ok: true }); },
    "/api/quit": function (res) { this.json(res, { ok: true }); },
  };
}
