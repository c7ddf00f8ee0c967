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
  // listen: the --listen address ("" for all addresses). netns: a network namespace to run in
  // (see PeerNamespace); its API is then reached only through that namespace.
  constructor({ listen = "127.0.0.1", settings, netns = null }) {
    this.listen = listen;
    this.netns = netns;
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

  get host() { return this.listen || "127.0.0.1"; }
  get origin() { return `http://${this.host}:${this.port}`; }
  get url() { return `http://127.0.0.1:${this.port}/`; }

  async start() {
    const args = ["--portable", "--background", "--data-dir", this.dataDir];
    if (this.listen) args.push("--listen", this.listen);
    const [cmd, argv] = this.netns ? ["ip", ["netns", "exec", this.netns, ENGINE, ...args]] : [ENGINE, args];
    this.proc = spawn(cmd, argv, {
      env: { ...process.env, APPDATA: this.dir, LOCALAPPDATA: this.dir, HOME: this.home, USERPROFILE: this.home },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = new Promise((resolve) => this.proc.once("exit", (code, sig) => resolve({ code, sig })));
    this.proc.stdout.on("data", (d) => { this.output += d; });
    this.proc.stderr.on("data", (d) => { this.output += d; });
    await this.waitReady().catch(async (e) => { await this.kill(); throw e; });
    if (!this.netns) this.token = await this.readToken();
    return this;
  }

  async waitReady() {
    let gone = null;
    this.exited.then((e) => { gone = e; });
    await eventually(async () => {
      if (gone) throw new Error(`engine exited (${JSON.stringify(gone)}): ${this.output.slice(-2000)}`);
      if (this.netns) return this.pingInNamespace();
      const r = await request(this.host, this.port, "GET", "/__tarnlink/ping").catch(() => null);
      return r && r.status === 200 && r.text.startsWith("tarnlink:");
    }, { timeout: 20000, what: `engine on ${this.origin}` });
  }

  pingInNamespace() {
    return new Promise((resolve) => {
      const c = spawn("ip", ["netns", "exec", this.netns, "curl", "-s", "-m", "2", "-H", "Host: 127.0.0.1",
                             `http://127.0.0.1:${this.port}/__tarnlink/ping`], { stdio: ["ignore", "pipe", "ignore"] });
      let out = "";
      c.stdout.on("data", (d) => { out += d; });
      c.on("exit", () => resolve(out.startsWith("tarnlink:")));
      c.on("error", () => resolve(false));
    });
  }

  // The token, read from the page the way the tray helper and the send command read it.
  async readToken() {
    const page = (await request(this.host, this.port, "GET", "/")).text;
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
    const r = await request(this.host, this.port, body === undefined ? "GET" : "POST", p, headers, data);
    if (r.status !== 200) throw new Error(`${p}: ${r.status} ${r.text.trim()}`);
    return JSON.parse(r.text);
  }

  // The settings file as the engine last saved it.
  config() { return JSON.parse(fs.readFileSync(path.join(this.dataDir, "config.json"), "utf8")); }

  state() { return this.api("/api/state"); }

  // Ends the process at once, as a crash or a kill from the task manager would.
  async kill() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode) return;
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

function ipCmd(...args) {
  return new Promise((resolve, reject) => {
    const c = spawn("ip", args, { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    c.stderr.on("data", (d) => { err += d; });
    c.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`ip ${args.join(" ")}: ${err.trim()}`))));
    c.on("error", reject);
  });
}

// The network interfaces of the namespace this process runs in.
export function ownInterfaces() {
  try { return fs.readdirSync("/sys/class/net"); } catch { return []; }
}

// Why a second PC on a link of its own cannot be set up here, or "" when it can: it needs root, and
// this process must itself run in a namespace with nothing but loopback (as scripts/test.d/50-browser
// arranges), because an engine listening on every address broadcasts its beacons on each of them.
export function peerNamespaceUnavailable() {
  if (typeof process.getuid !== "function" || process.getuid() !== 0) return "needs root for a network namespace";
  const others = ownInterfaces().filter((n) => n !== "lo");
  if (others.length) return `runs only in a loopback-only namespace (here also ${others.join(", ")}); use scripts/test.d/50-browser`;
  return "";
}

// A second "PC": a network namespace joined to this one by a veth pair, this side 10.241.50.1 and
// the other 10.241.50.2. Only the two namespaces are on the link.
export class PeerNamespace {
  constructor() {
    this.name = `tl-b${process.pid}`;
    this.near = `tlb${process.pid}a`.slice(0, 15);
    this.far = `tlb${process.pid}b`.slice(0, 15);
    this.nearAddr = "10.241.50.1";
    this.farAddr = "10.241.50.2";
  }

  async create() {
    await ipCmd("netns", "add", this.name);
    await ipCmd("link", "add", this.near, "type", "veth", "peer", "name", this.far, "netns", this.name);
    await ipCmd("addr", "add", `${this.nearAddr}/30`, "dev", this.near);
    await ipCmd("link", "set", this.near, "up");
    await ipCmd("-n", this.name, "addr", "add", `${this.farAddr}/30`, "dev", this.far);
    await ipCmd("-n", this.name, "link", "set", this.far, "up");
    await ipCmd("-n", this.name, "link", "set", "lo", "up");
    return this;
  }

  async remove() {
    await ipCmd("link", "delete", this.near).catch(() => {});
    await ipCmd("netns", "delete", this.name).catch(() => {});
  }
}
