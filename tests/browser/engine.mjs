// Runs the native program as a real engine for the browser tests: its own data folder (settings,
// log), a listen address on loopback and a port chosen for the run. Stopping and starting it again
// keeps the data folder, as a restart on a desk would, and brings a new dashboard token.
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { eventually } from "./helpers.mjs";

export const ENGINE = process.env.TL_ENGINE ||
  path.join(path.dirname(new URL(import.meta.url).pathname), "..", "..", "build", "native", "src", "app", "tarnlink");

export function engineBuilt() {
  try { fs.accessSync(ENGINE, fs.constants.X_OK); return true; } catch { return false; }
}

// A TCP port that is free on 127.0.0.1 now; both engines of a test use it (on different addresses).
export async function freePort() {
  for (;;) {
    const port = await new Promise((resolve, reject) => {
      const s = net.createServer();
      s.once("error", reject);
      s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
    // The engine takes the same number for UDP.
    const udpFree = await new Promise((resolve) => {
      const u = dgram.createSocket("udp4");
      u.once("error", () => resolve(false));
      u.bind(port, "127.0.0.1", () => u.close(() => resolve(true)));
    });
    if (udpFree) return port;
  }
}

// One HTTP request with the Host header the engine accepts (the engine may listen on 127.0.0.x).
function request(host, port, method, p, headers = {}, body = undefined) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, method, path: p, headers: { Host: `127.0.0.1:${port}`, ...headers } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString("utf8") }));
    });
    req.on("error", reject);
    req.setTimeout(10000, () => req.destroy(new Error("request timed out")));
    req.end(body);
  });
}

export class Engine {
  // settings: members of config.json to start with (machineName, port, layout, ...).
  constructor({ listen = "127.0.0.1", settings }) {
    this.listen = listen;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "tl-engine-"));
    this.home = path.join(this.dir, "home");
    fs.mkdirSync(path.join(this.home, "Downloads"), { recursive: true });
    this.dataDir = path.join(this.dir, "Tarnlink");
    fs.mkdirSync(this.dataDir, { recursive: true });
    this.port = settings.port;
    const quiet = { autoStart: false, autoUpdate: false, shareStats: false,
                    updateURL: "http://127.0.0.1:9/tarnlink/latest.json" };
    fs.writeFileSync(path.join(this.dataDir, "config.json"), JSON.stringify({ ...quiet, ...settings }, null, 2));
    this.output = "";
  }

  get origin() { return `http://${this.listen}:${this.port}`; }
  get url() { return `http://127.0.0.1:${this.port}/`; }

  async start() {
    const args = ["--portable", "--background", "--listen", this.listen, "--data-dir", this.dataDir];
    this.proc = spawn(ENGINE, args, {
      env: { ...process.env, APPDATA: this.dir, LOCALAPPDATA: this.dir, HOME: this.home, USERPROFILE: this.home },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = new Promise((resolve) => this.proc.once("exit", (code, sig) => resolve({ code, sig })));
    this.proc.stdout.on("data", (d) => { this.output += d; });
    this.proc.stderr.on("data", (d) => { this.output += d; });
    await this.waitReady().catch(async (e) => { await this.kill(); throw e; });
    this.token = await this.readToken();
    return this;
  }

  async waitReady() {
    let gone = null;
    this.exited.then((e) => { gone = e; });
    await eventually(async () => {
      if (gone) throw new Error(`engine exited (${JSON.stringify(gone)}): ${this.output.slice(-2000)}`);
      const r = await request(this.listen, this.port, "GET", "/__tarnlink/ping").catch(() => null);
      return r && r.status === 200 && r.text.startsWith("tarnlink:");
    }, { timeout: 20000, what: `engine on ${this.origin}` });
  }

  // The token, read from the page the way the tray helper and the send command read it.
  async readToken() {
    const page = (await request(this.listen, this.port, "GET", "/")).text;
    const m = page.match(/const TOKEN = "([0-9a-f]{32})"/);
    if (!m) throw new Error("no token in the served page");
    return m[1];
  }

  async api(p, body) {
    const headers = { "X-Tarnlink-Token": this.token };
    let data;
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      data = JSON.stringify(body);
    }
    const r = await request(this.listen, this.port, body === undefined ? "GET" : "POST", p, headers, data);
    if (r.status !== 200) throw new Error(`${p}: ${r.status} ${r.text.trim()}`);
    return JSON.parse(r.text);
  }

  // The settings file as the engine last saved it.
  config() { return JSON.parse(fs.readFileSync(path.join(this.dataDir, "config.json"), "utf8")); }

  state() { return this.api("/api/state"); }

  // Ends the process at once, as a crash or a kill from the task manager would.
  async kill() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill("SIGKILL");
    await this.exited;
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode) return;
    this.proc.kill("SIGTERM");
    const done = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), 5000))]);
    if (!done) await this.kill();
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A discovery beacon as another PC on the network sends it.
export async function sendBeacon(host, port, beacon) {
  const u = dgram.createSocket("udp4");
  const msg = Buffer.concat([Buffer.from("TNLKB1"), Buffer.from(JSON.stringify(beacon))]);
  await new Promise((resolve, reject) => u.send(msg, port, host, (e) => (e ? reject(e) : resolve())));
  u.close();
}
