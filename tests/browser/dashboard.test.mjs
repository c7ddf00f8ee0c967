// The dashboard page in a real Chromium, served by the stand-in API of fixture-server.mjs. The
// stand-in lets each test set up exactly the state it needs: peers in the layout, a transfer in
// flight, texts with markup in them as they could arrive from the network.
import { describe, it, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { FixtureServer, baseState, remotePC, NOT_A_NAME, NOT_WEB_ADDRESS } from "./fixture-server.mjs";
import { launch, SHOTS_DIR } from "./browser.mjs";
import { eventually, openPage, assertClean, trackPolls, bodyOf, card, cellAt } from "./helpers.mjs";

let browser;
let srv;
const textIs = (loc, want) => async () => (await loc.innerText()).trim() === want;

before(async () => {
  browser = await launch();
  srv = await new FixtureServer().start();
});
after(async () => {
  await browser?.close();
  await srv?.stop();
});
beforeEach(() => {
  srv.state = baseState("DESK");
  srv.down = false;
  srv.hang = false;
  srv.slow = {};
  srv.clearRequests();
});

function threePCs() {
  srv.state.layout.push(
    remotePC("LAPTOP", 2, 1, { online: true, status: "Connected", ip: "192.168.1.31", version: "2.1.5", screen: "1920×1080" }),
    remotePC("STUDIO", 0, 0, { pinned: "192.168.1.40" }),
  );
}

describe("layout grid", () => {
  it("shows this PC highlighted at its own cell and every other cell empty", async () => {
    srv.state.layout[0].x = 3;
    srv.state.layout[0].y = 2;
    const page = await openPage(browser.context, srv.url);
    const self = cellAt(page, 3, 2).locator(".pc");
    assert.equal(await self.getAttribute("data-name"), "DESK");
    assert.match(await self.getAttribute("class"), /\bself\b/);
    assert.match(await self.innerText(), /This PC/);
    assert.match(await self.innerText(), /2560×1440/);
    assert.equal(await page.locator(".cell.empty").count(), 14);
    assert.equal(await self.locator(".ctl.rm").count(), 0, "this PC has no remove button");
    await assertClean(page);
    await page.close();
  });

  it("swaps two PCs when a card is dropped on an occupied cell, and saves the layout", async () => {
    threePCs();
    const page = await openPage(browser.context, srv.url);
    const body = await bodyOf(page, "/api/layout", () => card(page, "LAPTOP").dragTo(cellAt(page, 1, 1)));
    assert.deepEqual(body.layout, ["DESK", "LAPTOP", "STUDIO"]);
    assert.deepEqual(body.positions, { DESK: { x: 2, y: 1 }, LAPTOP: { x: 1, y: 1 }, STUDIO: { x: 0, y: 0 } });
    assert.deepEqual(body.addresses, { STUDIO: "192.168.1.40" });
    // The state afterwards, as the engine keeps it and as the page draws it.
    assert.deepEqual(srv.state.layout.map((m) => [m.name, m.x, m.y]), [["DESK", 2, 1], ["LAPTOP", 1, 1], ["STUDIO", 0, 0]]);
    await eventually(async () => (await cellAt(page, 2, 1).locator(".pc").getAttribute("data-name")) === "DESK",
      { what: "DESK drawn in LAPTOP's old cell" });
    assert.equal(await cellAt(page, 1, 1).locator(".pc").getAttribute("data-name"), "LAPTOP");
    await eventually(async () => (await page.locator("#toast").innerText()) === "Layout saved. Set up the same layout on your other PCs");
    await assertClean(page);
    await page.close();
  });

  it("holds the grid still while a card is being dragged", async () => {
    threePCs();
    const page = await openPage(browser.context, srv.url);
    const polls = trackPolls(page);
    const dt = await page.evaluateHandle(() => new DataTransfer());
    await card(page, "LAPTOP").dispatchEvent("dragstart", { dataTransfer: dt });
    srv.state.layout.find((m) => m.name === "STUDIO").x = 4;
    await polls.waitMore(2);
    assert.equal(await cellAt(page, 0, 0).locator(".pc").getAttribute("data-name"), "STUDIO", "not redrawn mid-drag");
    await card(page, "LAPTOP").dispatchEvent("dragend", { dataTransfer: dt });
    await eventually(async () => (await cellAt(page, 4, 0).locator(".pc").count()) === 1, { what: "redrawn after the drag" });
    await page.close();
  });

  it("moves a card to an empty cell without touching the others", async () => {
    threePCs();
    const page = await openPage(browser.context, srv.url);
    const body = await bodyOf(page, "/api/layout", () => card(page, "STUDIO").dragTo(cellAt(page, 4, 2)));
    assert.deepEqual(body.positions, { DESK: { x: 1, y: 1 }, LAPTOP: { x: 2, y: 1 }, STUDIO: { x: 4, y: 2 } });
    await page.close();
  });

  it("disables exactly the arrows that point off the grid", async () => {
    const cases = [
      { name: "NW", x: 0, y: 0, disabled: ["up", "left"] },
      { name: "SE", x: 4, y: 2, disabled: ["down", "right"] },
      { name: "MID", x: 2, y: 1, disabled: [] },
      { name: "TOPMID", x: 3, y: 0, disabled: ["up"] },
    ];
    srv.state.layout[0].x = 1;
    srv.state.layout[0].y = 2;
    for (const c of cases) srv.state.layout.push(remotePC(c.name, c.x, c.y));
    const page = await openPage(browser.context, srv.url);
    for (const c of cases) {
      const got = [];
      for (const dir of ["up", "down", "left", "right"]) {
        if (await card(page, c.name).locator(`.ctl.${dir}`).isDisabled()) got.push(dir);
      }
      assert.deepEqual(got.sort(), c.disabled.sort(), `${c.name} at ${c.x},${c.y}`);
    }
    await page.close();
  });

  it("moves a card with its arrow from the keyboard, swapping with the neighbour", async () => {
    threePCs();
    const page = await openPage(browser.context, srv.url);
    const right = card(page, "DESK").locator(".ctl.right");
    await right.focus();
    await eventually(async () => (await right.evaluate((b) => getComputedStyle(b).opacity)) === "1",
      { what: "arrows shown on keyboard focus" });
    const body = await bodyOf(page, "/api/layout", () => page.keyboard.press("Enter"));
    assert.deepEqual(body.positions, { DESK: { x: 2, y: 1 }, LAPTOP: { x: 1, y: 1 }, STUDIO: { x: 0, y: 0 } });
    await page.close();
  });

  it("leaves a removed PC out of the layout, the addresses and the positions, without a toast", async () => {
    threePCs();
    const page = await openPage(browser.context, srv.url);
    await card(page, "STUDIO").hover();
    const body = await bodyOf(page, "/api/layout", () => card(page, "STUDIO").locator(".ctl.rm").click());
    assert.deepEqual(body, {
      layout: ["DESK", "LAPTOP"],
      addresses: {},
      positions: { DESK: { x: 1, y: 1 }, LAPTOP: { x: 2, y: 1 } },
    });
    await eventually(async () => (await card(page, "STUDIO").count()) === 0, { what: "STUDIO gone from the grid" });
    assert.equal(await page.locator("#toast.show").count(), 0);
    await page.close();
  });

  it("keeps every PC of changes made quickly one after another while the engine is slow to answer", async () => {
    threePCs();
    srv.slow["/api/layout"] = 400;
    const page = await openPage(browser.context, srv.url);
    for (const n of ["P4", "P5"]) {
      await page.fill("#addName", n);
      await page.click("text=Add machine");
    }
    await card(page, "STUDIO").hover();
    await card(page, "STUDIO").locator(".ctl.rm").click();
    await eventually(async () => srv.apiCalls("/api/layout").length === 3 && (await card(page, "STUDIO").count()) === 0,
      { what: "three layout changes done", timeout: 10000 });
    assert.deepEqual(srv.state.layout.map((m) => m.name), ["DESK", "LAPTOP", "P4", "P5"]);
    await eventually(async () => (await card(page, "P4").count()) === 1 && (await card(page, "P5").count()) === 1,
      { what: "P4 and P5 on the grid" });
    await page.close();
  });

  it("adds a machine in upper case with its trimmed address, then clears the fields", async () => {
    threePCs();
    const page = await openPage(browser.context, srv.url);
    await page.fill("#addName", "  kitchen-pc ");
    await page.fill("#addAddr", " 10.0.0.9 ");
    const body = await bodyOf(page, "/api/layout", () => page.click("text=Add machine"));
    assert.deepEqual(body.layout, ["DESK", "LAPTOP", "STUDIO", "KITCHEN-PC"]);
    assert.deepEqual(body.addresses, { STUDIO: "192.168.1.40", "KITCHEN-PC": "10.0.0.9" });
    assert.deepEqual(body.positions, { DESK: { x: 1, y: 1 }, LAPTOP: { x: 2, y: 1 }, STUDIO: { x: 0, y: 0 } });
    await eventually(async () => (await page.locator("#toast").innerText()) === "KITCHEN-PC added");
    assert.equal(await page.inputValue("#addName"), "");
    assert.equal(await page.inputValue("#addAddr"), "");
    await eventually(async () => (await card(page, "KITCHEN-PC").count()) === 1, { what: "new card drawn" });
    await page.close();
  });

  it("sends nothing for an empty name and puts the focus in the name field", async () => {
    const page = await openPage(browser.context, srv.url);
    await page.fill("#addName", "   ");
    await page.fill("#addAddr", "10.0.0.9");
    let sent = 0;
    page.on("request", (r) => { if (r.url().endsWith("/api/layout")) sent++; });
    await page.click("text=Add machine");
    await eventually(() => page.evaluate(() => document.activeElement.id === "addName"), { what: "focus in the name field" });
    await trackPolls(page).waitMore(1);
    assert.equal(sent, 0);
    assert.equal(srv.apiCalls("/api/layout").length, 0);
    await page.close();
  });

  it("adds a PC from the found list", async () => {
    srv.state.discovered.push({ ...remotePC("KITCHEN", 0, 0), inLayout: false, online: true, status: "", ip: "192.168.1.50",
                                version: "2.1.5" });
    const page = await openPage(browser.context, srv.url);
    const row = page.locator("#found .item", { hasText: "KITCHEN" });
    assert.match(await row.innerText(), /192\.168\.1\.50 · v2\.1\.5/);
    assert.equal(await row.locator(".dot.green").count(), 1);
    const body = await bodyOf(page, "/api/layout", () => row.locator("button").click());
    assert.deepEqual(body.layout, ["DESK", "KITCHEN"]);
    await eventually(async () => (await card(page, "KITCHEN").count()) === 1);
    await eventually(async () => /No other PCs found yet/.test(await page.locator("#found").innerText()));
    await page.close();
  });

  it("tells the state of each PC by its card's dot and lines", async () => {
    srv.state.focus = "LAPTOP";
    srv.state.layout.push(
      remotePC("LAPTOP", 2, 1, { online: true, status: "Connected", ip: "192.168.1.31", version: "2.2.0", screen: "1920×1080" }),
      remotePC("STUDIO", 0, 1, { status: "Security key doesn't match", ip: "192.168.1.40" }),
      remotePC("ATTIC", 3, 1, { pinned: "10.1.1.1", ip: "192.168.1.77" }),
    );
    const page = await openPage(browser.context, srv.url);
    const cases = [
      { name: "DESK", dot: "green", lines: ["This PC", "192.168.1.20"], cls: "self" },
      { name: "LAPTOP", dot: "green pulse", lines: ["In control now", "192.168.1.31 · v2.2.0"], cls: "focus" },
      { name: "STUDIO", dot: "red", lines: ["Security key doesn't match", "192.168.1.40"], screen: "offline" },
      { name: "ATTIC", dot: "amber", lines: ["Searching…", "10.1.1.1"], screen: "offline" },
    ];
    for (const c of cases) {
      const el = card(page, c.name);
      assert.equal(await el.locator(".title .dot").getAttribute("class"), "dot " + c.dot, c.name);
      assert.deepEqual(await el.locator(".line").allInnerTexts(), c.lines, c.name);
      if (c.cls) assert.match(await el.getAttribute("class"), new RegExp("\\b" + c.cls + "\\b"), c.name);
      if (c.screen) assert.equal(await el.locator(".screen").innerText(), c.screen, c.name);
    }
    assert.match(await page.locator("#pill").innerText(), /Controlling\s+LAPTOP/);
    await page.close();
  });
});

describe("notice about the settings file", () => {
  const NOTICE = "Your settings file could not be read (line 5: syntax error while parsing object key - unexpected ','; " +
    "expected string literal). It is kept as config.json.bad; Tarnlink started with new settings.";

  it("shows no banner while the engine has nothing to say", async () => {
    const page = await openPage(browser.context, srv.url);
    const polls = trackPolls(page);
    await polls.waitMore(1);
    assert.equal(await page.locator("#notice").isVisible(), false);
    await assertClean(page);
    await page.close();
  });

  it("shows the engine's notice as a banner, as text, until the user dismisses it", async () => {
    srv.state.settingsNotice = NOTICE + " <b>x</b>";
    const page = await openPage(browser.context, srv.url);
    const banner = page.locator("#notice");
    await eventually(() => banner.isVisible(), { what: "the banner" });
    assert.equal((await page.locator("#noticeText").innerText()).trim(), NOTICE + " <b>x</b>");
    assert.equal(await page.locator("#notice b").count(), 0, "markup stays text");
    assert.equal(await banner.getAttribute("role"), "alert");
    await page.click("#noticeClose");
    assert.equal(await banner.isVisible(), false);
    // The next reads of the state leave it closed.
    const polls = trackPolls(page);
    await polls.waitMore(2);
    assert.equal(await banner.isVisible(), false);
    await assertClean(page);
    await page.close();
  });
});

describe("security key", () => {
  it("shows the key as dots with its dashes in place until Show is pressed", async () => {
    srv.state.securityKey = "AB12-CD34-EF56-GH78";
    const page = await openPage(browser.context, srv.url);
    assert.equal(await page.locator("#keyBox").innerText(), "••••-••••-••••-••••");
    await page.click("#keyShow");
    assert.equal(await page.locator("#keyBox").innerText(), "AB12-CD34-EF56-GH78");
    assert.equal(await page.locator("#keyShow").innerText(), "Hide");
    await trackPolls(page).waitMore(1);
    assert.equal(await page.locator("#keyBox").innerText(), "AB12-CD34-EF56-GH78", "stays shown across the refresh");
    await page.click("#keyShow");
    assert.equal(await page.locator("#keyBox").innerText(), "••••-••••-••••-••••");
    await page.close();
  });

  it("shows the engine's length message under the field for a short key, and clears it on success", async () => {
    const page = await openPage(browser.context, srv.url);
    await page.fill("#keyInput", "ABC-123");
    await page.click("#keyForm button");
    await eventually(async () => (await page.locator("#keyErr").innerText()) === "The security key must be at least 8 characters.",
      { what: "length message" });
    assert.equal(await page.inputValue("#keyInput"), "ABC-123", "a refused key stays in the field");
    assert.equal(srv.state.securityKey, "AB12-CD34-EF56-GH78");

    const body = await bodyOf(page, "/api/key", async () => {
      await page.fill("#keyInput", "wxyz-2345");
      await page.press("#keyInput", "Enter");
    });
    assert.deepEqual(body, { key: "wxyz-2345" });
    await eventually(async () => (await page.locator("#toast").innerText()) === "Security key updated");
    assert.equal(await page.locator("#keyErr").innerText(), "");
    assert.equal(await page.inputValue("#keyInput"), "");
    await page.close();
  });

  it("asks before making a new key, and shows the new key in clear", async () => {
    const page = await openPage(browser.context, srv.url);
    await page.click("#keyNew");
    const ask = page.locator("#ask");
    await ask.waitFor({ state: "visible" });
    assert.equal(await page.locator("#askText").innerText(),
      "Create a new security key? Your other PCs will disconnect until you give them the new key.");
    await page.keyboard.press("Escape");
    await ask.waitFor({ state: "hidden" });
    assert.equal(srv.apiCalls("/api/key").length, 0, "cancelled: nothing sent");

    await page.click("#keyNew");
    const body = await bodyOf(page, "/api/key", () => page.click("#askYes"));
    assert.deepEqual(body, { generate: true });
    await eventually(async () => (await page.locator("#keyBox").innerText()) === srv.state.securityKey, { what: "new key in clear" });
    assert.match(srv.state.securityKey, /^[A-Z0-9]{4}(-[A-Z0-9]{4}){3}$/);
    assert.equal(await page.locator("#toast").innerText(), "New key created");
    await page.close();
  });
});

describe("settings and fields", () => {
  it("does not overwrite what is being typed in the name field", async () => {
    const page = await openPage(browser.context, srv.url);
    const polls = trackPolls(page);
    assert.equal(await page.inputValue("#nameInput"), "DESK");
    await page.click("#nameInput");
    await page.keyboard.press("End");
    await page.keyboard.type("-NEW");
    srv.state.machineName = "RENAMED-ELSEWHERE";
    await polls.waitMore(2);
    assert.equal(await page.inputValue("#nameInput"), "DESK-NEW");
    // Once the field is left, the refresh shows the engine's name again.
    await page.locator("#nameInput").blur();
    await eventually(async () => (await page.inputValue("#nameInput")) === "RENAMED-ELSEWHERE", { what: "refresh after blur" });
    await page.close();
  });

  it("saves the name with its own toast", async () => {
    const page = await openPage(browser.context, srv.url);
    await page.fill("#nameInput", "study");
    const body = await bodyOf(page, "/api/settings", () => page.click("#nameForm button"));
    assert.deepEqual(body, { machineName: "study" });
    await eventually(async () => (await page.locator("#toast").innerText()) === "Name saved — update the layout on your other PCs");
    await eventually(async () => (await page.inputValue("#nameInput")) === "STUDY");
    await page.close();
  });

  it("says what the engine stored, or why it did not, for names, PCs and the update address", async () => {
    threePCs();
    const page = await openPage(browser.context, srv.url);
    const toastIs = (want) => eventually(textIs(page.locator("#toast"), want), { what: `toast "${want}"` });
    const saveName = async (typed) => {
      await page.fill("#nameInput", typed);
      await page.click("#nameForm button");
    };
    const cases = [
      { name: "über", toast: "Saved as BER — update the layout on your other PCs", stored: "BER" },
      { name: "my desk pc", toast: "Saved as MYDESKPC — update the layout on your other PCs", stored: "MYDESKPC" },
      { name: "", toast: "Name not saved: Type a name", stored: "MYDESKPC", keeps: true },
      { name: "¿¡", toast: "Name not saved: " + NOT_A_NAME, stored: "MYDESKPC", keeps: true },
    ];
    for (const c of cases) {
      await saveName(c.name);
      await toastIs(c.toast);
      assert.equal(srv.state.machineName, c.stored, c.name);
      if (c.keeps) {
        // A refused name stays in the field, which keeps the focus, through the next refreshes.
        await trackPolls(page).waitMore(2);
        assert.equal(await page.inputValue("#nameInput"), c.name);
        assert.equal(await page.evaluate(() => document.activeElement.id), "nameInput");
      }
    }
    await page.locator("#nameInput").blur();

    const add = async (name, addr = "") => {
      await page.fill("#addName", name);
      await page.fill("#addAddr", addr);
      await page.click("text=Add machine");
    };
    await add("laptop");
    await toastIs("LAPTOP not added: Already in the layout");
    assert.equal(await page.inputValue("#addName"), "laptop", "what was typed stays to be corrected");
    await add("Ärger", "10.0.0.7");
    await toastIs("RGER added");
    assert.equal(await page.inputValue("#addName"), "");
    for (const n of ["P4", "P5", "P6", "P7"]) await add(n);
    await eventually(async () => (await page.locator(".pc").count()) === 8, { what: "8 PCs on the grid" });
    await add("P9");
    await toastIs("P9 not added: 8 PCs at most");
    assert.equal(srv.state.layout.length, 8);

    await page.click('section[aria-labelledby="hUpdates"] summary');
    const urlBefore = srv.state.settings.updateURL;
    await page.fill("#urlInput", "ftp://releases.example.test/latest.json");
    await page.click("#urlForm button");
    await toastIs(NOT_WEB_ADDRESS);
    assert.equal(srv.state.settings.updateURL, urlBefore);
    await trackPolls(page).waitMore(2);
    assert.equal(await page.inputValue("#urlInput"), "ftp://releases.example.test/latest.json", "the refused address stays");
    await page.fill("#urlInput", " https://mirror.example.test/tarnlink/latest.json ");
    await page.click("#urlForm button");
    await toastIs("Update address saved");
    assert.equal(srv.state.settings.updateURL, "https://mirror.example.test/tarnlink/latest.json");
    await assertClean(page, { allowConsole: [/status of 400/] });
    await page.close();
  });

  it("sends only the one setting whose switch changed", async () => {
    const page = await openPage(browser.context, srv.url);
    const cases = [
      { key: "wrapAround", from: false },
      { key: "clipboardSync", from: true },
      { key: "autoUpdate", from: true },
    ];
    for (const c of cases) {
      const box = page.locator(`input[data-setting="${c.key}"]`);
      assert.equal(await box.isChecked(), c.from, c.key);
      const body = await bodyOf(page, "/api/settings", () => box.locator("xpath=..").click());
      assert.deepEqual(body, { [c.key]: !c.from });
      assert.equal(srv.state.settings[c.key], !c.from);
    }
    await eventually(async () => (await page.locator("#toast").innerText()) === "Saved");
    await page.close();
  });

  it("sends each action button's request with its body, with its toast", async () => {
    srv.state.gameLock = true;
    srv.state.update = { checking: false, installing: false, available: true, progress: 0, latest: { version: "2.2.0" } };
    const page = await openPage(browser.context, srv.url);
    const cases = [
      { click: "#releaseBtn", path: "/api/release", body: {}, toast: "Mouse is back on this PC" },
      { click: "#lockBtn", path: "/api/gamelock", body: { on: false } },
      { click: "#openRecv", path: "/api/open-received", body: {} },
      { click: "#updCheck", path: "/api/update/check", body: {} },
      { click: "#updInstall", path: "/api/update/install", body: {}, toast: "Installing — the app will restart" },
    ];
    for (const c of cases) {
      const body = await bodyOf(page, c.path, () => page.click(c.click));
      assert.deepEqual(body, c.body, c.path);
      if (c.toast) await eventually(textIs(page.locator("#toast"), c.toast), { what: c.toast });
    }
    await page.close();
  });

  it("follows service mode: no Start with Windows row, and the quit button reads Turn off", async () => {
    const page = await openPage(browser.context, srv.url);
    assert.equal(await page.locator("#autoStartRow").isVisible(), true);
    assert.equal(await page.locator("#quitBtn").innerText(), "Quit");
    srv.state.serviceMode = true;
    await eventually(async () => !(await page.locator("#autoStartRow").isVisible()), { what: "row hidden" });
    assert.equal(await page.locator("#quitBtn").innerText(), "Turn off");
    assert.equal(await page.locator("#quitBtn").getAttribute("title"), "Stop Tarnlink on this PC (start it again from the Start menu)");
    assert.match(await page.locator("#pcInstalled").innerText(), /^Yes, as a Windows service/);
    await page.close();
  });

  it("names only what this system has: the log file, the start entry, the Start menu, the send menu", async () => {
    const page = await openPage(browser.context, srv.url);
    const polls = trackPolls(page);
    const shown = (sel) => page.locator(sel).isVisible();
    const cases = [
      { system: { logFile: "C:\\Users\\ana\\AppData\\Roaming\\Tarnlink\\tarnlink.log", startAtSignIn: true, startMenu: true, sendMenu: true },
        log: "C:\\Users\\ana\\AppData\\Roaming\\Tarnlink\\tarnlink.log", autoStart: true, sendMenu: true,
        offline: "Start it from the Start menu, then refresh this page.",
        quitTitle: "Stop Tarnlink on this PC (start it again from the Start menu)",
        quitAsk: /until you open it again from the Start menu\.$/ },
      { system: { logFile: "/home/ana/.config/Tarnlink/tarnlink.log", startAtSignIn: false, startMenu: false, sendMenu: false },
        log: "/home/ana/.config/Tarnlink/tarnlink.log", autoStart: false, sendMenu: false,
        offline: "Start it again, then refresh this page.", quitTitle: "Stop Tarnlink on this PC",
        quitAsk: /file transfers stop until you start it again\.$/ },
      { system: { logFile: "", startAtSignIn: true, startMenu: false, sendMenu: true },
        log: null, autoStart: true, sendMenu: true, offline: "Start it again, then refresh this page.",
        quitTitle: "Stop Tarnlink on this PC", quitAsk: /until you start it again\.$/ },
    ];
    for (const c of cases) {
      const what = JSON.stringify(c.system);
      srv.state = { ...baseState("DESK"), serviceMode: true, system: c.system };
      await polls.waitMore(2);
      assert.equal(await page.locator("#quitBtn").getAttribute("title"), c.quitTitle, what);
      if (c.log === null) assert.equal(await shown("#logNote"), false, what);
      else assert.equal(await page.locator("#logNote").innerText(), "Full log: " + c.log, what);
      assert.equal(await page.locator("#offlineNote").textContent(), c.offline, what);
      assert.equal(await shown("#sendMenuNote"), c.sendMenu, what);
      assert.equal(await shown("#dragNote"), !c.sendMenu, what);
      assert.doesNotMatch(await page.locator("main").innerText(), /%APPDATA%/, what);
      // The start entry's row: only where there is one, and never for the service.
      assert.equal(await shown("#autoStartRow"), false, what + " in service mode");
      srv.state.serviceMode = false;
      await polls.waitMore(2);
      assert.equal(await shown("#autoStartRow"), c.autoStart, "start entry row " + what);
      srv.state.serviceMode = true;
      await polls.waitMore(2);
      await page.click("#quitBtn");
      assert.match(await page.locator("#askText").innerText(), c.quitAsk, what);
      await page.click("#askNo");
    }
    await page.close();
  });

  it("draws game lock, integrity and update states", async () => {
    const page = await openPage(browser.context, srv.url);
    const cases = [
      { set: (s) => { s.gameLock = true; },
        want: { "#lockBtn": "🔒 Game lock ON", "#pillText": "Locked on this PC" } },
      { set: (s) => { s.integrity = { status: "modified", detail: "", sha256: "", checked: "" }; },
        want: { "#pcIntegrity": "⚠ Modified — doesn't match the signed release" } },
      { set: (s) => { s.integrity = { status: "verified", detail: "checked at start", sha256: "", checked: "" }; },
        want: { "#pcIntegrity": "✓ Verified — matches the signed release" } },
      { set: (s) => { s.update = { checking: true, installing: false, available: false, progress: 0 }; },
        want: { "#updStatus": "Checking…" } },
      { set: (s) => { s.update = { checking: false, installing: false, available: true, progress: 0, lastCheck: "05:00",
                                   latest: { version: "2.2.0", notes: "Faster." } }; },
        want: { "#updStatus": "Version 2.2.0 is available.", "#updNotes": "Faster.", "#updLast": "05:00" } },
      { set: (s) => { s.update = { checking: false, installing: true, available: true, progress: 40, latest: { version: "2.2.0" } }; },
        want: { "#updStatus": "Downloading update…" } },
      // A failed check is never shown as up to date.
      { set: (s) => { s.update = { checking: false, installing: false, available: false, progress: 0, lastCheck: "05:01",
                                   error: "can't reach update server: http request timed out" }; },
        want: { "#updStatus": "The last update check failed.", "#updErr": "can't reach update server: http request timed out" } },
      { set: (s) => { s.update = { checking: false, installing: false, available: false, progress: 0, lastCheck: "05:01" }; },
        want: { "#updStatus": "You're up to date." } },
    ];
    for (const c of cases) {
      srv.state = baseState("DESK");
      c.set(srv.state);
      for (const [sel, text] of Object.entries(c.want)) {
        await eventually(async () => (await page.locator(sel).innerText()).trim() === text, { what: `${sel} = ${text}` });
      }
    }
    // The last case above: checked, nothing new. While installing, the bar shows the progress.
    srv.state.update = { checking: false, installing: true, available: true, progress: 40, latest: { version: "2.2.0" } };
    await eventually(() => page.locator("#updBar").isVisible());
    assert.equal(await page.locator("#updBar > i").evaluate((e) => e.style.width), "40%");
    assert.equal(await page.locator("#updCheck").isDisabled(), true);
    assert.equal(await page.locator("#updInstall").isVisible(), false);
    await page.close();
  });
});

describe("engine going away and coming back", () => {
  it("shows the overlay when the engine stops, and reloads with the new token after a restart", async () => {
    const page = await openPage(browser.context, srv.url);
    const oldToken = await page.evaluate("TOKEN");
    assert.equal(oldToken, srv.token);
    assert.equal(await page.locator("#offline").isVisible(), false);

    srv.down = true;
    const t0 = Date.now();
    await eventually(() => page.locator("#offline").isVisible(), { what: "offline overlay" });
    console.log(`overlay shown ${Date.now() - t0} ms after the engine stopped`);
    assert.equal(await page.locator("#offline h2").innerText(), "Tarnlink isn't running");
    assert.equal(await page.locator("#offline p").innerText(), "Start it from the Start menu, then refresh this page.");

    srv.newToken();
    srv.down = false;
    await page.waitForEvent("load", { timeout: 15000 });
    await eventually(async () => (await page.evaluate("TOKEN")) === srv.token, { what: "page with the new token" });
    await eventually(async () => !(await page.locator("#offline").isVisible()), { what: "overlay hidden" });
    // And it works: a switch reaches the restarted engine with the new token.
    const res = await bodyOf(page, "/api/settings", () => page.locator('input[data-setting="wrapAround"]').locator("xpath=..").click());
    assert.deepEqual(res, { wrapAround: true });
    await eventually(() => srv.state.settings.wrapAround === true);
    await assertClean(page, { allowConsole: [/Failed to load resource/, /ERR_/] });
    await page.close();
  });

  it("shows the overlay when the engine stops answering, and keeps polling", async () => {
    const page = await openPage(browser.context, srv.url);
    srv.hang = true;
    await eventually(() => page.locator("#offline").isVisible(), { timeout: 20000, what: "overlay for a frozen engine" });
    srv.hang = false;
    for (const res of srv.hung.splice(0)) res.destroy();
    await eventually(async () => !(await page.locator("#offline").isVisible()), { timeout: 20000, what: "overlay gone again" });
    await page.close();
  });

  it("shows the overlay half a second after Quit, once confirmed", async () => {
    const page = await openPage(browser.context, srv.url);
    await page.click("#quitBtn");
    assert.equal(await page.locator("#askText").innerText(), "Quit Tarnlink on this PC? Mouse sharing stops until you start it again.");
    await page.click("#askNo");
    assert.equal(srv.apiCalls("/api/quit").length, 0);
    await page.click("#quitBtn");
    await bodyOf(page, "/api/quit", () => page.click("#askYes"));
    // A real engine is gone after its reply; a fixture that kept answering would let the next poll
    // take the overlay away again before the check sees it.
    srv.hang = true;
    await eventually(() => page.locator("#offline").isVisible(), { what: "overlay after quit" });
    srv.hang = false;
    for (const res of srv.hung.splice(0)) res.destroy();
    await page.close();
  });
});

describe("file transfers", () => {
  it("shows a transfer's percentage and rate while it runs, then Done", async () => {
    const t = { id: "t1", send: true, peer: "LAPTOP", name: "holiday photos", files: 12, bytes: 5242880, total: 20971520,
                state: "sending", rate: 1572864 };
    srv.state.transfers = [t];
    const page = await openPage(browser.context, srv.url);
    const item = page.locator("#xfers .item");
    assert.equal(await item.locator(".name").innerText(), "holiday photos");
    assert.equal(await item.locator(".line").innerText(), "Sending to LAPTOP · 12 files · 20.0 MB");
    assert.equal(await item.locator(".state").innerText(), "25% · 1.5 MB/s");
    assert.equal(await item.locator(".bar > i").evaluate((e) => e.style.width), "25%");

    srv.state.transfers = [{ ...t, bytes: 15728640, rate: 2097152 }];
    await eventually(async () => (await item.locator(".state").innerText()) === "75% · 2.0 MB/s", { what: "75%" });
    srv.state.transfers = [{ ...t, bytes: t.total, state: "done", rate: 0 }];
    await eventually(async () => (await item.locator(".state").innerText()) === "Done", { what: "Done" });
    assert.equal(await item.locator(".bar > i").evaluate((e) => e.style.width), "100%");
    await page.close();
  });

  it("formats each kind of transfer as the list shows it", async () => {
    const base = { id: "x", send: false, peer: "STUDIO", name: "n", files: 1, bytes: 0, total: 0, state: "receiving", rate: 0 };
    const cases = [
      { t: { total: 512 }, line: "From STUDIO · 1 file · 512 B", state: "0%" },
      { t: { total: 2048, bytes: 1024, rate: 100 }, line: "From STUDIO · 1 file · 2 KB", state: "50% · 100 B/s" },
      { t: { total: 3 * 1073741824, files: 3, send: true }, line: "Sending to STUDIO · 3 files · 3.00 GB", state: "0%" },
      { t: { total: 0, state: "done" }, line: "From STUDIO · 1 file · 0 B", state: "Done", width: "100%" },
      { t: { total: 1000, bytes: 10, state: "failed", error: "The receiving PC ran out of disk space" },
        line: "From STUDIO · 1 file · 1000 B", state: "Failed", error: "The receiving PC ran out of disk space" },
    ];
    srv.state.transfers = cases.map((c, i) => ({ ...base, ...c.t, id: "x" + i }));
    const page = await openPage(browser.context, srv.url);
    const items = page.locator("#xfers .item");
    for (const [i, c] of cases.entries()) {
      const item = items.nth(i);
      assert.equal(await item.locator(".line").innerText(), c.line, `case ${i}`);
      assert.equal(await item.locator(".state").innerText(), c.state, `case ${i}`);
      if (c.width) assert.equal(await item.locator(".bar > i").evaluate((e) => e.style.width), c.width);
      assert.equal(await item.locator(".err").count(), c.error ? 1 : 0, `case ${i}`);
      if (c.error) assert.equal(await item.locator(".err").innerText(), c.error);
    }
    await page.close();
  });
});

describe("texts from outside", () => {
  it("shows markup from beacons, file names and status texts as text, never as markup", async () => {
    const evil = (tag) => `<img src=x onerror="window.__pwned='${tag}'">&amp;<b>${tag}</b>'"`;
    srv.state.discovered.push({ ...remotePC("BEACON", 0, 0), inLayout: false, online: true, ip: "192.168.1.9",
                                version: evil("version"), status: "" });
    srv.state.layout.push(remotePC("PINNED", 3, 1, { pinned: evil("pinned"), status: "Can't reach " + evil("status") }));
    srv.state.transfers = [{ id: "e", send: false, peer: "LAPTOP", name: evil("file"), files: 1, bytes: 1, total: 2,
                             state: "receiving", rate: 0, error: evil("error") }];
    srv.state.log.push(evil("log"));
    srv.state.focus = "";
    srv.state.controlledBy = evil("pill");
    srv.state.integrity = { status: "modified", detail: evil("integrity"), sha256: "", checked: "" };
    const page = await openPage(browser.context, srv.url);
    await trackPolls(page).waitMore(1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator("main img, header .pill img, main b:text-is('version')").count(), 0);
    const texts = [
      [page.locator("#found .item .line"), "192.168.1.9 · v" + evil("version")],
      [card(page, "PINNED").locator(".line.first"), "Can't reach " + evil("status")],
      [card(page, "PINNED").locator(".line").nth(1), evil("pinned")],
      [page.locator("#xfers .name"), evil("file")],
      [page.locator("#xfers .err"), evil("error")],
      [page.locator("#pillText b"), evil("pill")],
      [page.locator("#pcIntegrity"), "⚠ Modified — " + evil("integrity")],
    ];
    for (const [loc, want] of texts) assert.equal(await loc.innerText(), want);
    assert.match(await page.locator("#log").innerText(), /<img src=x onerror=/);
    // Not a single element came out of those texts.
    for (const tag of ["version", "status", "pinned", "file", "error", "pill", "integrity", "log"]) {
      assert.equal(await page.locator(`b:text-is("${tag}")`).count(), 0, tag);
    }
    await assertClean(page, { allowConsole: [/Failed to load resource/] });
    await page.close();
  });
});

describe("look", () => {
  function richState() {
    const s = baseState("DESK");
    s.layout.push(
      remotePC("LAPTOP", 2, 1, { online: true, status: "Connected", ip: "192.168.1.31", version: "2.1.5", screen: "1920×1080" }),
      remotePC("STUDIO", 0, 1, { status: "Security key doesn't match", ip: "192.168.1.40" }),
    );
    s.discovered.push({ ...remotePC("KITCHEN", 0, 0), inLayout: false, online: true, status: "", ip: "192.168.1.50", version: "2.1.5" });
    s.transfers = [
      { id: "a", send: true, peer: "LAPTOP", name: "photos", files: 12, bytes: 5242880, total: 20971520, state: "sending", rate: 1048576 },
      { id: "b", send: false, peer: "LAPTOP", name: "report.pdf", files: 1, bytes: 200000, total: 200000, state: "done", rate: 0 },
    ];
    s.focus = "LAPTOP";
    s.integrity = { status: "verified", detail: "", sha256: "", checked: "" };
    s.update = { checking: false, installing: false, available: true, progress: 0, lastCheck: "2026-12-31 04:00",
                 latest: { version: "2.2.0", notes: "Faster file transfers." } };
    for (let i = 0; i < 12; i++) s.log.push(`2026-12-31 05:0${i % 10}:00  Connected to LAPTOP (${i})`);
    return s;
  }

  // Left edges of the panels, rounded: one value means one column.
  const columns = (page) => page.evaluate(() => [...new Set([...document.querySelectorAll("main > .panel")]
    .map((p) => Math.round(p.getBoundingClientRect().left)))]);

  it("writes screenshots at 1280, 800 and 640 px, side by side when wide and one column when narrow", async () => {
    srv.state = richState();
    fs.mkdirSync(SHOTS_DIR, { recursive: true });
    const page = await openPage(browser.context, srv.url);
    await page.setViewportSize({ width: 1280, height: 900 });
    await trackPolls(page).waitMore(1);
    const wide = await columns(page);
    assert.ok(wide.length >= 2, `panels side by side at 1280 px (left edges ${wide})`);
    const mainBox = await page.locator("main").boundingBox();
    assert.ok(mainBox.width <= 1180, `content at most 1180 px wide, is ${mainBox.width}`);
    await page.screenshot({ path: path.join(SHOTS_DIR, "dashboard-1280.png"), fullPage: true });

    await page.setViewportSize({ width: 800, height: 900 });
    await eventually(async () => (await columns(page)).length === 1, { what: "one column at 800 px" });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0, "no sideways scrolling at 800 px");
    await page.screenshot({ path: path.join(SHOTS_DIR, "dashboard-800.png"), fullPage: true });

    // 1280 px at 200 % zoom: the page still fits, and short machine names are not cut.
    await page.setViewportSize({ width: 640, height: 450 });
    await eventually(async () => (await columns(page)).length === 1, { what: "one column at 640 px" });
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0,
      "no sideways scrolling at 200 % zoom");
    const cut = await page.evaluate(() => [...document.querySelectorAll(".pc .name")]
      .filter((e) => e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
    assert.deepEqual(cut, [], "machine names shown whole");
    await page.screenshot({ path: path.join(SHOTS_DIR, "dashboard-640.png") });
    for (const f of ["dashboard-1280.png", "dashboard-800.png", "dashboard-640.png"]) {
      assert.ok(fs.statSync(path.join(SHOTS_DIR, f)).size > 10000, f);
    }
    await page.close();
  });

  it("keeps machine names and card lines whole at 640 and 1280 px: wrapped between words, or cut with the whole text as tooltip", async () => {
    const s = baseState("OFFICE");
    s.layout.push(
      remotePC("STUDIO", 0, 1, { status: "Security key doesn't match", ip: "192.168.1.40" }),
      remotePC("LAPTOP", 2, 1, { online: true, status: "Connected", ip: "192.168.1.31", version: "2.1.5", screen: "1920×1080" }),
      remotePC("WORKSTATION-UPSTAIRS", 3, 1, { status: "Offline — can't reach 192.168.100.200", pinned: "192.168.100.200" }),
      remotePC("KITCHEN", 4, 1, { status: "Searching…", ip: "192.168.1.77", version: "2.1.5" }),
      remotePC("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 0, 0, { status: "Offline — can't reach abcdefghijklmnopqrstuvwxyz.example.lan" }),
    );
    s.focus = "LAPTOP";
    srv.state = s;
    fs.mkdirSync(SHOTS_DIR, { recursive: true });
    const page = await openPage(browser.context, srv.url);
    // Every card text: whether it shows whole, whether it carries its whole text as tooltip, and
    // the words that the browser broke across lines (a break after "-" or at a suggested break
    // point counts as between words).
    const measure = () => page.evaluate(() => [...document.querySelectorAll(".pc .name, .pc .line, .pc .screen")].map((el) => {
      const broken = [];
      let word = "", top = null, brokeInside = false, prev = "";
      const endWord = () => { if (brokeInside) broken.push(word); word = ""; top = null; brokeInside = false; };
      for (const node of [...el.childNodes]) {
        if (node.nodeType !== Node.TEXT_NODE) { top = null; continue; }  // <wbr>: a break is allowed here
        for (let i = 0; i < node.data.length; i++) {
          const ch = node.data[i];
          if (/\s/.test(ch)) { endWord(); prev = ch; continue; }
          const r = document.createRange();
          r.setStart(node, i);
          r.setEnd(node, i + 1);
          const t = Math.round(r.getBoundingClientRect().top);
          if (top !== null && t !== top && prev !== "-") brokeInside = true;
          top = t;
          word += ch;
          prev = ch;
        }
      }
      endWord();
      return { text: el.textContent, cls: el.className, title: el.getAttribute("title"), broken,
               whole: el.scrollWidth <= el.clientWidth + 1 && el.scrollHeight <= el.clientHeight + 1 };
    }));
    const mustBeWhole = {
      640: ["OFFICE", "STUDIO", "LAPTOP", "KITCHEN", "Security key doesn't match", "Offline — can't reach 192.168.100.200",
            "192.168.1.31 · v2.1.5", "This PC", "In control now", "2560×1440", "offline"],
      1280: ["OFFICE", "WORKSTATION-UPSTAIRS", "Security key doesn't match", "Offline — can't reach 192.168.100.200",
             "192.168.100.200", "192.168.1.77 · v2.1.5"],
    };
    for (const width of [1280, 640]) {
      await page.setViewportSize({ width, height: 900 });
      // The page fits its card texts in the frame after a resize.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const texts = await measure();
      for (const t of texts) {
        assert.deepEqual(t.broken, [], `${width} px: no word of "${t.text}" broken across lines`);
        assert.ok(t.whole || t.title === t.text, `${width} px: "${t.text}" is shown whole or has the whole text as tooltip`);
      }
      for (const want of mustBeWhole[width]) {
        const t = texts.find((x) => x.text === want);
        assert.ok(t, `${want} drawn`);
        assert.ok(t.whole, `${width} px: "${want}" shown whole (${t.cls})`);
      }
      const long = texts.find((x) => x.text === "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
      assert.equal(long.title, long.text, "a name too long for any card has its tooltip");
      await page.screenshot({ path: path.join(SHOTS_DIR, `cards-${width}.png`) });
    }
    await assertClean(page);
    await page.close();
  });

  it("keeps the header in view while scrolling", async () => {
    srv.state = richState();
    const page = await openPage(browser.context, srv.url);
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await eventually(() => page.evaluate(() => window.scrollY > 200), { what: "scrolled" });
    const top = await page.locator("header.top").boundingBox();
    assert.equal(Math.round(top.y), 0);
    await page.close();
  });

  it("does not move or redraw anything on a refresh that brings the same state", async () => {
    srv.state = richState();
    const page = await openPage(browser.context, srv.url);
    const polls = trackPolls(page);
    await polls.waitMore(1);
    const snap = () => page.evaluate(() => [...document.querySelectorAll("main > .panel, .pc, #xfers .item, #found .item")]
      .map((e) => { const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round).join(","); }));
    await page.evaluate(() => { for (const e of document.querySelectorAll(".pc, #xfers .item")) e.__mark = 1; });
    const before = await snap();
    await card(page, "LAPTOP").hover();
    await polls.waitMore(2);
    assert.deepEqual(await snap(), before);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll(".pc, #xfers .item")].every((e) => e.__mark === 1)), true,
      "cards and transfer rows are the same elements after the refresh");
    assert.equal(await card(page, "LAPTOP").locator(".ctl.rm").evaluate((b) => getComputedStyle(b).opacity), "1",
      "hover arrows stay shown across the refresh");
    await page.close();
  });

  it("can be used with the keyboard alone, with a visible focus ring", async () => {
    const page = await openPage(browser.context, srv.url);
    const seen = new Set();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      const info = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const cs = getComputedStyle(el);
        const track = el.matches("input[type=checkbox]") ? getComputedStyle(el.nextElementSibling) : null;
        return { id: el.id || el.dataset.setting || el.textContent.trim().slice(0, 20),
                 ring: cs.outlineStyle !== "none" || (track && track.outlineStyle !== "none") };
      });
      if (!info) continue;
      seen.add(info.id);
      assert.ok(info.ring, `focus ring on ${info.id}`);
    }
    for (const id of ["releaseBtn", "lockBtn", "quitBtn", "addName", "keyShow", "keyInput", "wrapAround", "nameInput"]) {
      assert.ok(seen.has(id), `reached ${id} with Tab (saw ${[...seen].join(", ")})`);
    }
    await page.close();
  });
});
