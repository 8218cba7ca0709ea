import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  launchTouchBrowser,
  screenshotPath,
  serviceDomain,
  shellStandIn,
  startStaticServer,
  violationRecorder,
} from "./support.mjs";

const tenant = { tenantId: "t-1", slug: "la-esquina", name: "La Esquina", brand: { primaryColor: "#e4572e" } };
const replies = {
  redeem_terminal_code: { body: { data: tenant }, status: 200 },
  fetch_terminal_tenant: { body: { data: tenant }, status: 200 },
  apply_update: false,
};

const PANEL = "[data-on-screen-keyboard]";

let server;
let browser;

before(async () => {
  server = await startStaticServer();
  browser = await launchTouchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** Opens the pairing page; "#olvidar" by default, so no pairing stored by another test is used. */
async function openPairingPage(path = "/#olvidar") {
  const page = await browser.context.newPage();
  page.shellCalls = [];
  await page.exposeFunction("__recordCall", (command, args) => page.shellCalls.push([command, args]));
  await page.addInitScript(violationRecorder());
  await page.addInitScript(shellStandIn(replies));
  // Nothing may leave loopback: the tenant site is answered here.
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: "<title>tenant</title>" }),
  );
  await page.goto(`${server.origin}${path}`);
  return page;
}

const activeLabel = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? null);
const oskHeight = (page) =>
  page.evaluate(() => document.documentElement.style.getPropertyValue("--osk-height") || "0px");

describe("pairing page on a touch screen", () => {
  it("shows the numeric keypad for the focused code field and types taps into it", async () => {
    const page = await openPairingPage();
    const code = page.getByLabel("Código de emparejamiento de seis dígitos");
    await code.waitFor();
    const panel = page.locator(PANEL);
    await panel.waitFor();
    assert.equal(await panel.getAttribute("data-layout"), "numeric");
    assert.equal(await code.getAttribute("inputmode"), "none");
    await page.waitForTimeout(300); // the panel's rise animation
    await page.screenshot({ path: screenshotPath("pairing-keypad.png") });

    for (const digit of "204816") await panel.locator(`[data-key="${digit}"]`).tap();
    assert.equal(await code.inputValue(), "204816");
    assert.equal(await activeLabel(page), "Código de emparejamiento de seis dígitos");

    await panel.locator('[data-key="backspace"]').tap();
    assert.equal(await code.inputValue(), "20481");
    assert.equal(await activeLabel(page), "Código de emparejamiento de seis dígitos");

    const height = await panel.evaluate((el) => Math.round(el.getBoundingClientRect().height));
    assert.ok(height > 200, `panel height ${height}`);
    assert.equal(await oskHeight(page), `${height}px`);

    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    await page.close();
  });

  it("steps aside for a physical key and comes back on a tap on the field", async () => {
    const page = await openPairingPage();
    const code = page.getByLabel("Código de emparejamiento de seis dígitos");
    const panel = page.locator(PANEL);
    await panel.waitFor();
    await page.keyboard.press("7");
    await panel.waitFor({ state: "detached" });
    assert.equal(await oskHeight(page), "0px");
    assert.equal(await code.inputValue(), "7");
    assert.equal(await code.getAttribute("inputmode"), "none");

    await code.tap();
    await panel.waitFor();
    assert.equal(await panel.getAttribute("data-layout"), "numeric");
    await page.close();
  });

  it("types a business name on the letters page and confirms it", async () => {
    const page = await openPairingPage();
    // The pairing page leaves the keypad over its lower part; the cashier puts it away first.
    await page.locator(PANEL).waitFor();
    await page.getByRole("button", { name: "Ocultar teclado" }).tap();
    await page.locator(PANEL).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Usar el nombre del negocio" }).tap();
    const name = page.getByLabel("Subdominio o dirección del negocio");
    const panel = page.locator(PANEL);
    await page.waitForFunction((sel) => document.querySelector(sel)?.getAttribute("data-layout") === "text", PANEL);
    assert.equal(await activeLabel(page), "Subdominio o dirección del negocio");

    for (const letter of "la") await panel.locator(`[data-key="${letter}"]`).tap();
    await panel.getByRole("button", { name: "Espacio" }).tap();
    for (const letter of "esquina") await panel.locator(`[data-key="${letter}"]`).tap();
    assert.equal(await name.inputValue(), "la esquina");
    assert.equal(
      await page.getByTestId("address-preview").textContent(),
      `la-esquina.pos.${serviceDomain()}`,
    );
    await page.waitForTimeout(300);
    await page.screenshot({ path: screenshotPath("pairing-letters.png") });

    await panel.getByRole("button", { name: "Listo" }).tap();
    await panel.waitFor({ state: "detached" });
    const yes = page.getByRole("button", { name: "Sí, es mi negocio" });
    await yes.waitFor();
    assert.deepEqual(await page.evaluate(() => window.__calls), [
      ["fetch_terminal_tenant", { kind: "slug", value: "la-esquina" }],
    ]);
    await page.screenshot({ path: screenshotPath("pairing-confirmation.png") });

    await Promise.all([page.waitForURL(`https://la-esquina.pos.${serviceDomain()}/`), yes.tap()]);
    await page.close();
  });

  it("offers accents on a long press and types the one slid to", async () => {
    const page = await openPairingPage();
    const panel = page.locator(PANEL);
    await panel.waitFor();
    await page.getByRole("button", { name: "Ocultar teclado" }).tap();
    await panel.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Usar el nombre del negocio" }).tap();
    await page.waitForFunction((sel) => document.querySelector(sel)?.getAttribute("data-layout") === "text", PANEL);
    // The panel rises into place; measure the key once it stands still.
    await panel.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));

    const center = async (locator) => {
      const box = await locator.boundingBox();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    const cdp = await page.context().newCDPSession(page);
    const touch = (type, point) =>
      cdp.send("Input.dispatchTouchEvent", { type, touchPoints: point ? [{ ...point, id: 1 }] : [] });

    const a = await center(panel.locator('[data-key="a"]'));
    await touch("touchStart", a);
    const strip = panel.getByRole("listbox", { name: "Acentos" });
    await strip.waitFor();
    assert.deepEqual(await strip.getByRole("option").allTextContents(), ["á", "à", "ä", "â"]);
    const stripBox = await strip.boundingBox();
    assert.ok(stripBox.x >= 0, `accent strip starts at ${stripBox.x}`);
    await page.screenshot({ path: screenshotPath("pairing-accents.png") });
    const umlaut = await center(strip.getByRole("option", { name: "ä" }));
    await touch("touchMove", umlaut);
    await page.waitForFunction(() => document.querySelector('[data-accent-index="2"]')?.getAttribute("aria-selected") === "true");
    await touch("touchEnd");
    await strip.waitFor({ state: "detached" });
    assert.equal(await page.getByLabel("Subdominio o dirección del negocio").inputValue(), "ä");
    await page.close();
  });

  it("updates and opens the stored business's site on the next load", async () => {
    const page = await openPairingPage();
    await page.getByLabel("Código de emparejamiento de seis dígitos").waitFor();
    await page.evaluate(() => localStorage.setItem("pos_terminal_slug", "la-esquina"));
    await Promise.all([page.waitForURL(`https://la-esquina.pos.${serviceDomain()}/`), page.reload()]);
    assert.deepEqual(page.shellCalls, [["apply_update", {}]]);
    await page.close();

    const forget = await openPairingPage("/index.html#olvidar");
    await forget.getByLabel("Código de emparejamiento de seis dígitos").waitFor();
    assert.equal(await forget.evaluate(() => localStorage.getItem("pos_terminal_slug")), null);
    assert.equal(new URL(forget.url()).hash, "");
    await forget.close();
  });

  it("draws the pairing view on a wide screen without the keyboard", async () => {
    const page = await openPairingPage();
    await page.locator(PANEL).waitFor();
    await page.getByRole("button", { name: "Ocultar teclado" }).tap();
    await page.locator(PANEL).waitFor({ state: "detached" });
    const fontFamily = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.match(fontFamily, /Inter Variable/);
    await page.evaluate(() => document.fonts.ready);
    assert.ok(await page.evaluate(() => document.fonts.check("16px 'Inter Variable'")));
    await page.screenshot({ path: screenshotPath("pairing-view.png") });
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    await page.close();
  });
});

describe("identification page", () => {
  it("shows the monitor number in big white digits", async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(violationRecorder());
    await page.addInitScript("window.__KURLO_MONITOR_NUMBER__ = 2;");
    await page.goto(`${server.origin}/identificar`);
    const number = page.locator("#number");
    await page.waitForFunction(() => document.getElementById("number")?.textContent === "2");
    const style = await number.evaluate((el) => {
      const s = getComputedStyle(el);
      return { size: s.fontSize, weight: s.fontWeight, color: s.color };
    });
    assert.deepEqual(style, { size: "180px", weight: "700", color: "rgb(255, 255, 255)" });
    assert.equal(await page.title(), "Identificar monitor");
    await page.screenshot({ path: screenshotPath("identificar.png") });
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    await page.close();
  });
});
