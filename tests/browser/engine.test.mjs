// The dashboard served by the real native engine, driven in Chromium: what the page sends, what the
// engine keeps (its state and its settings file), a restart under a new token, and texts that
// arrive from the network. A second engine on 127.0.0.2 plays the other PC.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launch, SHOTS_DIR } from "./browser.mjs";
import { Engine, ENGINE, engineBuilt, freePort, sendBeacon, PeerNamespace, peerNamespaceUnavailable } from "./engine.mjs";
import { eventually, openPage, assertClean, trackPolls, bodyOf, card, cellAt } from "./helpers.mjs";
import { NOT_WEB_ADDRESS } from "./fixture-server.mjs";

const KEY = "K7PQ-2MXR-9TWD-4HZC";
const skip = engineBuilt() ? false : `the native program is not built (${ENGINE})`;
const textIs = (loc, want) => async () => (await loc.innerText()).trim() === want;

describe("dashboard on a running engine", { skip }, () => {
  let browser;
  let desk;
  let port;

  before(async () => {
    port = await freePort();
    desk = new Engine({
      settings: { machineName: "DESK", port, securityKey: KEY, layout: ["DESK"], positions: { DESK: { x: 3, y: 0 } } },
    });
    await desk.start();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await desk?.dispose();
  });

  it("arranges the grid: this PC at its cell, add, swap by dragging, border arrows, remove", async () => {
    const page = await openPage(browser.context, desk.url);
    const me = cellAt(page, 3, 0).locator(".pc");
    assert.equal(await me.getAttribute("data-name"), "DESK");
    assert.equal(await me.locator(".ctl.up").isDisabled(), true, "up from the top row");
    assert.equal(await me.locator(".ctl.right").isDisabled(), false);

    await page.fill("#addName", " laptop ");
    await page.fill("#addAddr", "127.0.0.9");
    const added = await bodyOf(page, "/api/layout", () => page.click("text=Add machine"));
    assert.deepEqual(added.layout, ["DESK", "LAPTOP"]);
    assert.deepEqual(added.addresses, { LAPTOP: "127.0.0.9" });
    await eventually(async () => (await card(page, "LAPTOP").count()) === 1, { what: "LAPTOP on the grid" });
    const s1 = await desk.state();
    const laptop = s1.layout.find((m) => m.name === "LAPTOP");
    assert.equal(laptop.pinned, "127.0.0.9");

    const moved = await bodyOf(page, "/api/layout", () => card(page, "LAPTOP").dragTo(cellAt(page, 3, 0)));
    assert.deepEqual(moved.positions, { DESK: { x: laptop.x, y: laptop.y }, LAPTOP: { x: 3, y: 0 } });
    assert.deepEqual(moved.addresses, { LAPTOP: "127.0.0.9" });
    await eventually(async () => {
      const s = await desk.state();
      const at = Object.fromEntries(s.layout.map((m) => [m.name, [m.x, m.y]]));
      return at.DESK[0] === laptop.x && at.DESK[1] === laptop.y && at.LAPTOP[0] === 3 && at.LAPTOP[1] === 0;
    }, { what: "the engine keeps the swapped cells" });
    await eventually(async () => (await cellAt(page, laptop.x, laptop.y).locator(".pc").getAttribute("data-name")) === "DESK",
      { what: "DESK drawn at LAPTOP's old cell" });

    await card(page, "LAPTOP").hover();
    const removed = await bodyOf(page, "/api/layout", () => card(page, "LAPTOP").locator(".ctl.rm").click());
    assert.deepEqual(removed, { layout: ["DESK"], addresses: {}, positions: { DESK: { x: laptop.x, y: laptop.y } } });
    await eventually(async () => (await desk.state()).layout.length === 1, { what: "LAPTOP gone from the state" });
    await eventually(() => {
      const cfg = desk.config();
      return cfg.layout.length === 1 && !("LAPTOP" in (cfg.addresses || {})) && !("LAPTOP" in (cfg.positions || {}));
    }, { what: "LAPTOP gone from the settings file" });
    await assertClean(page);
    await page.close();
  });

  it("manages the key: dots, Show, the engine's length message, New key after asking", async () => {
    const page = await openPage(browser.context, desk.url);
    const key = (await desk.state()).securityKey;
    assert.equal(await page.locator("#keyBox").innerText(), key.replace(/[A-Z0-9]/g, "•"));
    assert.match(await page.locator("#keyBox").innerText(), /^••••-••••-••••-••••$/);
    await page.click("#keyShow");
    assert.equal(await page.locator("#keyBox").innerText(), key);

    await page.fill("#keyInput", "ABCDEFG");
    await page.click("#keyForm button");
    await eventually(textIs(page.locator("#keyErr"), "The security key must be at least 8 characters."), { what: "length message" });
    assert.equal((await desk.state()).securityKey, key);

    await page.click("#keyNew");
    assert.equal(await page.locator("#askText").innerText(),
      "Create a new security key? Your other PCs will disconnect until you give them the new key.");
    await page.click("#askYes");
    const fresh = await eventually(async () => { const k = (await desk.state()).securityKey; return k !== key && k; },
      { what: "a new key" });
    await eventually(textIs(page.locator("#keyBox"), fresh), { what: "new key shown in clear" });
    await desk.api("/api/key", { key: KEY });
    await page.close();
  });

  it("keeps what is typed in the name field, and sends one setting per switch", async () => {
    const page = await openPage(browser.context, desk.url);
    const polls = trackPolls(page);
    await page.click("#nameInput");
    await page.keyboard.press("End");
    await page.keyboard.type("-2");
    await polls.waitMore(2);
    assert.equal(await page.inputValue("#nameInput"), "DESK-2");
    await page.keyboard.press("Escape");

    const before = (await desk.state()).settings;
    const body = await bodyOf(page, "/api/settings", () => page.locator('input[data-setting="wrapAround"]').locator("xpath=..").click());
    assert.deepEqual(body, { wrapAround: !before.wrapAround });
    const after = await eventually(async () => { const s = (await desk.state()).settings; return s.wrapAround !== before.wrapAround && s; });
    assert.deepEqual({ ...after, wrapAround: before.wrapAround }, before, "nothing else changed");
    await eventually(() => desk.config().wrapAround === !before.wrapAround, { what: "saved to the settings file" });
    await page.close();
  });

  it("shows texts from the network as text: a beacon's version, a pinned address in a status", async () => {
    const evil = (tag) => `<img src=x onerror="window.__pwned='${tag}'"><b>${tag}</b>`;
    const page = await openPage(browser.context, desk.url);
    await sendBeacon("127.0.0.1", port, { id: "00112233445566aa", name: "kitchen", version: evil("version") });
    const row = page.locator("#found .item", { hasText: "KITCHEN" });
    await eventually(async () => (await row.count()) === 1, { what: "KITCHEN in the found list" });
    assert.equal(await row.locator(".line").innerText(), "127.0.0.1 · v" + evil("version"));

    await page.fill("#addName", "attic");
    await page.fill("#addAddr", evil("pinned"));
    await page.click("text=Add machine");
    const attic = card(page, "ATTIC");
    await eventually(async () => (await attic.locator(".line").nth(1).innerText()) === evil("pinned"), { what: "pinned address" });
    await eventually(async () => (await attic.locator(".line.first").innerText()) === "Offline — can't reach " + evil("pinned"),
      { timeout: 30000, what: "the dial's status text" });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator("b:text-is('version'), b:text-is('pinned')").count(), 0);
    await assertClean(page, { allowConsole: [/Failed to load resource/] });
    await desk.api("/api/layout", { layout: ["DESK"], addresses: {}, positions: {} });
    await page.close();
  });

  it("shows the overlay when the engine stops, and reloads itself after a restart with a new token", async () => {
    const page = await openPage(browser.context, desk.url);
    const oldToken = await page.evaluate("TOKEN");
    assert.equal(oldToken, desk.token);
    await desk.kill();
    const t0 = Date.now();
    await eventually(() => page.locator("#offline").isVisible(), { what: "offline overlay" });
    console.log(`overlay shown ${Date.now() - t0} ms after the engine was killed`);

    await desk.start();
    assert.notEqual(desk.token, oldToken);
    await eventually(async () => (await page.evaluate("TOKEN").catch(() => null)) === desk.token,
      { timeout: 20000, what: "page reloaded with the new token" });
    await eventually(async () => !(await page.locator("#offline").isVisible()), { what: "overlay hidden" });
    const before = (await desk.state()).settings.clipboardSync;
    await page.locator('input[data-setting="clipboardSync"]').locator("xpath=..").click();
    await eventually(async () => (await desk.state()).settings.clipboardSync === !before, { what: "a switch works after reload" });
    await page.close();
  });

  it("names the log file it writes and leaves out the start entry, the Start menu and the Explorer menu", async () => {
    const page = await openPage(browser.context, desk.url);
    const log = path.join(desk.dataDir, "tarnlink.log");
    assert.ok(fs.existsSync(log), "the engine writes its log there");
    await eventually(textIs(page.locator("#logNote"), "Full log: " + log), { what: "the log file named" });
    assert.equal(await page.locator("#autoStartRow").isVisible(), false, "no start entry natively");
    assert.equal(await page.locator("#sendMenuNote").isVisible(), false, "no Explorer menu natively");
    assert.equal(await page.locator("#dragNote").isVisible(), true);
    assert.equal(await page.locator("#offlineNote").textContent(), "Start it again, then refresh this page.");
    const text = await page.locator("body").innerText();
    for (const windowsOnly of ["%APPDATA%", "Start with Windows", "Start menu", "Explorer"]) {
      assert.ok(!text.includes(windowsOnly), `"${windowsOnly}" not shown`);
    }
    await assertClean(page);
    await page.close();
  });

  it("says what it stored or why not: a name it cleaned, a refused name, a 9th PC, an address that is not a web address", async () => {
    const page = await openPage(browser.context, desk.url);
    const toastIs = (want) => eventually(textIs(page.locator("#toast"), want), { what: `toast "${want}"` });
    await page.fill("#nameInput", "über");
    await page.click("#nameForm button");
    await toastIs("Saved as BER — update the layout on your other PCs");
    assert.equal((await desk.state()).machineName, "BER");
    await eventually(() => desk.config().machineName === "BER", { what: "BER in the settings file" });
    await page.fill("#nameInput", "  ");
    await page.click("#nameForm button");
    await toastIs("Name not saved: Type a name");
    assert.equal((await desk.state()).machineName, "BER");

    await desk.api("/api/layout", { layout: ["BER", "P1", "P2", "P3", "P4", "P5", "P6", "P7"] });
    await eventually(async () => (await page.locator(".pc").count()) === 8, { what: "8 PCs on the grid" });
    await page.fill("#addName", "p9");
    await page.click("text=Add machine");
    await toastIs("P9 not added: 8 PCs at most");
    assert.equal(await page.inputValue("#addName"), "p9");
    assert.equal((await desk.state()).layout.length, 8);
    await page.fill("#addName", "p3");
    await page.click("text=Add machine");
    await toastIs("P3 not added: Already in the layout");
    await desk.api("/api/layout", { layout: ["BER"] });
    await eventually(async () => (await page.locator(".pc").count()) === 1, { what: "the grid back to one PC" });
    await page.fill("#addName", "Ärger");
    await page.click("text=Add machine");
    await toastIs("RGER added");
    assert.deepEqual((await desk.state()).layout.map((m) => m.name), ["BER", "RGER"]);

    const url = (await desk.state()).settings.updateURL;
    await page.click('section[aria-labelledby="hUpdates"] summary');
    await page.fill("#urlInput", "ftp://releases.example.test/latest.json");
    await page.click("#urlForm button");
    await toastIs(NOT_WEB_ADDRESS);
    assert.equal((await desk.state()).settings.updateURL, url);
    assert.equal(desk.config().updateURL, url);
    assert.equal(await page.inputValue("#urlInput"), "ftp://releases.example.test/latest.json");
    await assertClean(page, { allowConsole: [/status of 400/] });
    await desk.api("/api/settings", { machineName: "DESK" });
    await desk.api("/api/layout", { layout: ["DESK"], addresses: {}, positions: {} });
    await page.close();
  });
});

describe("an engine whose settings file has values it cannot use", { skip }, () => {
  let browser;
  let desk;

  before(async () => {
    const port = await freePort();
    desk = new Engine({ settings: { machineName: "DESK", port } });
    // Two values of the wrong type: the engine keeps the rest of the file and says what it replaced.
    fs.writeFileSync(path.join(desk.dataDir, "config.json"),
      JSON.stringify({ machineName: "DESK", port, autoUpdate: false, shareStats: false, hideCursor: "yes", layout: "DESK",
                       updateURL: "http://127.0.0.1:9/tarnlink/latest.json" }, null, 2));
    await desk.start();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await desk?.dispose();
  });

  it("says so in a banner on the dashboard", async () => {
    const notice = 'Some values in your settings file could not be used (cannot use string as a flag for "hideCursor"; ' +
      'cannot use string as a list for "layout"). Tarnlink uses the defaults for them; the file is kept as config.json.bad.';
    assert.equal((await desk.state()).settingsNotice, notice);
    const page = await openPage(browser.context, desk.url);
    await eventually(textIs(page.locator("#noticeText"), notice), { what: "the banner" });
    assert.equal(await page.locator("#notice").isVisible(), true);
    assert.ok(fs.existsSync(path.join(desk.dataDir, "config.json.bad")));
    await assertClean(page);
    await page.close();
  });
});

describe("transfers between two running engines", { skip: skip || peerNamespaceUnavailable() || false }, () => {
  let browser;
  let desk;
  let laptop;
  let link;
  let tmp;

  // LAPTOP runs in a namespace of its own, as another PC on the network would, so each engine has
  // the port and its own loopback to itself.
  before(async () => {
    const port = await freePort();
    link = await new PeerNamespace().create();
    desk = new Engine({
      listen: "",
      settings: { machineName: "DESK", port, securityKey: KEY, layout: ["DESK", "LAPTOP"], addresses: { LAPTOP: link.farAddr } },
    });
    laptop = new Engine({
      listen: "",
      netns: link.name,
      settings: { machineName: "LAPTOP", port, securityKey: KEY, layout: ["LAPTOP", "DESK"], addresses: { DESK: link.nearAddr } },
    });
    await desk.start();
    await laptop.start();
    tmp = fs.mkdtempSync(path.join(desk.dir, "send-"));
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await laptop?.dispose();
    await desk?.dispose();
    await link?.remove();
  });

  it("lists a sent file until Done, and a refused file's markup name and error as text", async () => {
    const page = await openPage(browser.context, desk.url);
    await eventually(textIs(card(page, "LAPTOP").locator(".line.first"), "Connected"), { timeout: 30000, what: "LAPTOP connected" });
    const items = page.locator("#xfers .item");

    const plain = path.join(tmp, "holiday notes.txt");
    fs.writeFileSync(plain, "x".repeat(300000));
    await desk.api("/api/send", { target: "LAPTOP", paths: [plain] });
    await eventually(textIs(items.first().locator(".name"), "holiday notes.txt"), { what: "transfer listed" });
    await eventually(textIs(items.first().locator(".state"), "Done"), { timeout: 30000, what: "Done" });
    assert.equal(await items.first().locator(".line").innerText(), "Sending to LAPTOP · 1 file · 293 KB");
    assert.equal(await items.first().locator(".bar > i").evaluate((e) => e.style.width), "100%");

    // The receiving PC refuses a name that Windows cannot hold; its error quotes the name.
    const name = `<img src=x onerror="window.__pwned=1"> & <b>plans<b>.txt`;
    fs.writeFileSync(path.join(tmp, name), "y".repeat(1000));
    await desk.api("/api/send", { target: "LAPTOP", paths: [path.join(tmp, name)] });
    await eventually(textIs(items.first().locator(".name"), name), { what: "markup name listed as text" });
    await eventually(textIs(items.first().locator(".state"), "Failed"), { timeout: 30000, what: "Failed" });
    const t = (await desk.state()).transfers[0];
    assert.ok(t.error && t.error.includes("<img"), JSON.stringify(t));
    assert.equal(await items.first().locator(".err").innerText(), t.error);
    assert.equal(await page.locator("#xfers b, #xfers img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await assertClean(page, { allowConsole: [/Failed to load resource/] });
    fs.mkdirSync(SHOTS_DIR, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS_DIR, "engine-1280.png"), fullPage: true });
    await page.close();
  });
});
