import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KeyboardControllerCore, type ControllerOptions, type ShownTarget } from "./controller-core";

let core: KeyboardControllerCore | null = null;
let changes: (ShownTarget | null)[] = [];

function mount(html: string, options: ControllerOptions = { show: "touch", hasTouch: true }) {
  document.body.innerHTML = html;
  changes = [];
  core = new KeyboardControllerCore(document, options, (t) => changes.push(t));
  core.mount();
  return core;
}

const $ = <T extends Element = HTMLInputElement>(sel: string) => document.querySelector<T>(sel)!;

function press(target: Element, pointerType: string, at = { x: 10, y: 10 }) {
  const event = new Event("pointerdown", { bubbles: true, cancelable: true }) as PointerEvent;
  Object.defineProperty(event, "pointerType", { value: pointerType });
  Object.defineProperty(event, "clientX", { value: at.x });
  Object.defineProperty(event, "clientY", { value: at.y });
  target.dispatchEvent(event);
}

// A finger as WebKitGTK reports it: touch events only (jsdom has no Touch constructor).
function finger(target: Element, type: "touchstart" | "touchend", at = { x: 10, y: 10 }) {
  const event = new Event(type, { bubbles: true, cancelable: true });
  const point = { identifier: 0, clientX: at.x, clientY: at.y, target };
  Object.defineProperty(event, "changedTouches", { value: [point] });
  Object.defineProperty(event, "touches", { value: type === "touchstart" ? [point] : [] });
  target.dispatchEvent(event);
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  core?.unmount();
  core = null;
  vi.useRealTimers();
  document.body.innerHTML = "";
});

describe("input-mode swap", () => {
  it("saves and restores the field's own input mode, absent included", () => {
    const c = mount('<input id="a" inputmode="numeric"><input id="b">');
    $("#a").focus();
    expect($("#a").getAttribute("inputmode")).toBe("none");
    expect($("#a").getAttribute("data-osk-input-mode")).toBe("numeric");
    expect(c.target?.layout.kind).toBe("numeric");
    $("#b").focus();
    expect($("#a").getAttribute("inputmode")).toBe("numeric");
    expect($("#a").hasAttribute("data-osk-input-mode")).toBe(false);
    expect($("#b").getAttribute("data-osk-input-mode")).toBe("__absent__");
    $("#b").blur();
    vi.runAllTimers();
    expect($("#b").hasAttribute("inputmode")).toBe(false);
    expect($("#b").hasAttribute("data-osk-input-mode")).toBe(false);
    expect(c.target).toBeNull();
  });

  it("keeps the field's input mode after a hide until it loses focus", () => {
    const c = mount('<input id="a">');
    $("#a").focus();
    c.hide();
    expect($("#a").getAttribute("inputmode")).toBe("none");
  });

  it("shows the panel at mount for a field that already has focus", () => {
    document.body.innerHTML = '<input id="a" inputmode="numeric">';
    $("#a").focus();
    core = new KeyboardControllerCore(document, { show: "touch", hasTouch: true }, () => {});
    core.mount();
    expect(core.target?.field).toBe($("#a"));
  });

  it("restores the tracked field and zeroes the height on unmount", () => {
    const c = mount('<input id="a" inputmode="text">');
    $("#a").focus();
    c.setHeight(301.6);
    expect(document.documentElement.style.getPropertyValue("--osk-height")).toBe("302px");
    c.unmount();
    core = null;
    expect($("#a").getAttribute("inputmode")).toBe("text");
    expect(document.documentElement.style.getPropertyValue("--osk-height")).toBe("0px");
  });
});

describe("show rule", () => {
  it.each([
    [{ show: "touch", hasTouch: false }, false],
    [{ show: "touch", hasTouch: true }, true],
    [{ show: "always", hasTouch: false }, true],
  ] as const)("%j shows the panel: %s", (options, shown) => {
    const c = mount('<input id="a">', options);
    $("#a").focus();
    expect(c.target !== null).toBe(shown);
  });

  it("stays away after a mouse press and comes back on a tap on the field", () => {
    const c = mount('<input id="a"><button id="x">x</button>');
    press($("#x"), "mouse");
    $("#a").focus();
    expect(c.target).toBeNull();
    press($("#a"), "touch");
    vi.runAllTimers();
    expect(c.target?.field).toBe($("#a"));
  });

  // Each step: a finger down or up, or a mouse press, with the time since the previous step.
  type Step = [what: "finger down" | "finger up" | "mouse", on: "#a" | "#x", ms: number, at?: { x: number; y: number }];
  it.each<[string, Step[], "mouse" | "touch", boolean]>([
    ["a finger on the field with touch events only", [["finger down", "#a", 0], ["finger up", "#a", 80]], "touch", true],
    [
      "a finger followed by its mouse events",
      [["finger down", "#a", 0], ["finger up", "#a", 80], ["mouse", "#a", 5]],
      "touch",
      true,
    ],
    ["mouse events while the finger is down", [["finger down", "#a", 0], ["mouse", "#a", 5], ["finger up", "#a", 80]], "touch", true],
    [
      "a real mouse long after the finger",
      [["finger down", "#a", 0], ["finger up", "#a", 80], ["mouse", "#a", 1500]],
      "mouse",
      false,
    ],
    [
      "a real mouse elsewhere right after the finger",
      [["finger down", "#x", 0], ["finger up", "#x", 80], ["mouse", "#a", 100, { x: 300, y: 200 }]],
      "mouse",
      false,
    ],
  ])("after physical typing, %s (%j) gives modality %s, panel shown %s", (_, steps, modality, shown) => {
    const c = mount('<input id="a" inputmode="numeric"><button id="x">x</button>');
    $("#a").focus();
    vi.advanceTimersByTime(10_000);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "7" }));
    vi.advanceTimersByTime(200);
    expect(c.target).toBeNull();
    for (const [what, on, ms, at] of steps) {
      vi.advanceTimersByTime(ms);
      if (what === "mouse") press($(on), "mouse", at);
      else finger($(on), what === "finger down" ? "touchstart" : "touchend", at);
    }
    vi.runOnlyPendingTimers();
    expect(c.modality).toBe(modality);
    expect(c.target !== null).toBe(shown);
  });

  it("keeps a tap that takes the panel away from pressing the page beneath", () => {
    mount('<input id="a"><button id="x">x</button><div data-on-screen-keyboard><button id="k">k</button></div>');
    const clicks: string[] = [];
    $("#x").addEventListener("click", () => clicks.push("x"));
    $("#a").focus();
    finger($("#k"), "touchstart");
    finger($("#k"), "touchend");
    $("[data-on-screen-keyboard]").remove();
    vi.advanceTimersByTime(5);
    press($("#x"), "mouse");
    const ghost = new MouseEvent("click", { bubbles: true, cancelable: true, clientX: 10, clientY: 10 });
    $("#x").dispatchEvent(ghost);
    expect(ghost.defaultPrevented).toBe(true);
    expect(clicks).toEqual([]);
    expect(document.activeElement).toBe($("#a"));
    vi.advanceTimersByTime(1500);
    $("#x").dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
    expect(clicks).toEqual(["x"]);
  });

  it("ignores presses on the panel", () => {
    const c = mount('<input id="a"><div data-on-screen-keyboard><button id="k">k</button></div>');
    $("#a").focus();
    press($("#k"), "mouse");
    finger($("#k"), "touchstart");
    expect(c.modality).toBeNull();
  });

  it("does not serve a field whose own input mode is none", () => {
    const c = mount('<input id="a" inputmode="none"><input id="b" inputmode="none" data-keyboard="numeric">');
    $("#a").focus();
    expect(c.target).toBeNull();
    $("#b").focus();
    expect(c.target?.layout.kind).toBe("numeric");
  });
});

describe("physical typing", () => {
  const key = (init: KeyboardEventInit) => window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, ...init }));

  it("hides the panel 120 ms after one key, not for Control+V", () => {
    const c = mount('<input id="a">');
    $("#a").focus();
    key({ key: "v", ctrlKey: true });
    vi.advanceTimersByTime(500);
    expect(c.target).not.toBeNull();
    key({ key: "a" });
    vi.advanceTimersByTime(119);
    expect(c.target).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(c.target).toBeNull();
    expect(c.modality).toBe("keyboard");
  });

  it("leaves the panel up for a scanner", () => {
    const c = mount('<input id="a">');
    $("#a").focus();
    for (const ch of "7501234") {
      key({ key: ch });
      vi.advanceTimersByTime(20);
    }
    key({ key: "Enter" });
    vi.advanceTimersByTime(1000);
    expect(c.target).not.toBeNull();
  });
});

describe("Enter", () => {
  it("moves to the next field within the dialog, then submits on the last", () => {
    const c = mount(`
      <input id="outside">
      <form id="f" role="dialog">
        <input id="a" enterkeyhint="next">
        <input id="skip" tabindex="-1">
        <input id="cb" type="checkbox">
        <input id="b" enterkeyhint="next">
      </form>`);
    const submitted = vi.fn((e: Event) => e.preventDefault());
    $("#f").addEventListener("submit", submitted);
    $("#a").focus();
    c.enter();
    expect(document.activeElement).toBe($("#b"));
    expect(c.target?.field).toBe($("#b"));
    c.enter();
    expect(submitted).toHaveBeenCalledOnce();
    expect(c.target?.field).toBe($("#b"));
  });

  it("hides on next without a following field or a form", () => {
    const c = mount('<input id="a" enterkeyhint="next">');
    $("#a").focus();
    c.enter();
    expect(c.target).toBeNull();
  });

  it("submits the form on done and closes the panel", () => {
    const c = mount('<form id="f"><input id="a"></form>');
    const submitted = vi.fn((e: Event) => e.preventDefault());
    $("#f").addEventListener("submit", submitted);
    const keys: string[] = [];
    $("#a").addEventListener("keydown", (e) => keys.push(`down:${e.key}:${e.code}`));
    $("#a").addEventListener("keyup", (e) => keys.push(`up:${e.key}`));
    $("#a").focus();
    expect(c.target?.layout.enter.action).toBe("done");
    c.enter();
    expect(keys).toEqual(["down:Enter:Enter", "up:Enter"]);
    expect(submitted).toHaveBeenCalledOnce();
    expect(c.target).toBeNull();
  });

  it("does not submit when the page cancels the keydown, but still closes", () => {
    const c = mount('<form id="f"><input id="a"></form>');
    const submitted = vi.fn((e: Event) => e.preventDefault());
    $("#f").addEventListener("submit", submitted);
    $("#a").addEventListener("keydown", (e) => e.preventDefault());
    $("#a").focus();
    c.enter();
    expect(submitted).not.toHaveBeenCalled();
    expect(c.target).toBeNull();
  });

  it("inserts a line break in a textarea and keeps the panel", () => {
    const c = mount("<textarea id=t>a</textarea>");
    const t = $<HTMLTextAreaElement>("#t");
    t.focus();
    t.setSelectionRange(1, 1);
    c.enter();
    expect(t.value).toBe("a\n");
    expect(c.target).not.toBeNull();
  });
});

describe("attribute watch", () => {
  it("follows the page changing the field", async () => {
    const c = mount('<input id="a">');
    $("#a").focus();
    $("#a").setAttribute("inputmode", "decimal");
    await Promise.resolve();
    expect($("#a").getAttribute("data-osk-input-mode")).toBe("decimal");
    expect($("#a").getAttribute("inputmode")).toBe("none");
    expect(c.target?.layout.kind).toBe("decimal");
    $("#a").setAttribute("type", "checkbox");
    await Promise.resolve();
    expect(c.target).toBeNull();
    expect($("#a").getAttribute("inputmode")).toBe("decimal");
  });

  it("settles when the page disables the field it serves", async () => {
    const c = mount('<input id="a" inputmode="text">');
    $("#a").focus();
    $("#a").disabled = true;
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(c.target).toBeNull();
    expect($("#a").getAttribute("inputmode")).toBe("text");
    expect($("#a").hasAttribute("data-osk-input-mode")).toBe(false);
    $("#a").disabled = false;
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(c.target).toBeNull();
    expect($("#a").getAttribute("inputmode")).toBe("none");
    expect($("#a").getAttribute("data-osk-input-mode")).toBe("text");
  });

  it("keeps a hidden panel hidden on a change", async () => {
    const c = mount('<input id="a">');
    $("#a").focus();
    c.hide();
    $("#a").setAttribute("type", "email");
    await Promise.resolve();
    expect(c.target).toBeNull();
    expect(changes.at(-1)).toBeNull();
  });
});
