import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ENTER_KEYS, type KeyboardLayout } from "./layout";
import { OnScreenKeyboard } from "./OnScreenKeyboard";

const layout = (kind: KeyboardLayout["kind"], capitalize: KeyboardLayout["capitalize"] = "sentences"): KeyboardLayout => ({
  kind,
  secret: false,
  enter: ENTER_KEYS.done,
  capitalize,
});

function draw(l: KeyboardLayout) {
  const props = {
    onInsert: vi.fn(),
    onDelete: vi.fn(),
    onEnter: vi.fn(),
    onHide: vi.fn(),
    onHeightChange: vi.fn(),
  };
  const view = render(<OnScreenKeyboard layout={l} {...props} getTextBeforeCursor={() => ""} />);
  return { ...props, view, root: document.querySelector<HTMLElement>("[data-on-screen-keyboard]")! };
}

describe("OnScreenKeyboard", () => {
  it("draws the text letters page with its names, attributes and classes", () => {
    const { root } = draw(layout("text"));
    expect(root.getAttribute("role")).toBe("group");
    expect(root.getAttribute("aria-label")).toBe("Teclado en pantalla");
    expect(root.getAttribute("data-layout")).toBe("text");
    expect(root.className).toBe("osk-root");
    expect(root.querySelector(".osk-rows")!.className).toBe("osk-rows");
    expect(root.querySelectorAll(".osk-row").length).toBe(4);
    const q = root.querySelector('[data-key="q"]') as HTMLButtonElement;
    expect(q.textContent).toBe("Q");
    expect(q.type).toBe("button");
    expect(q.tabIndex).toBe(-1);
    expect(q.className).toBe("osk-key");
    const shift = screen.getByRole("button", { name: "Mayúsculas" });
    expect(shift.getAttribute("aria-pressed")).toBe("true");
    expect(shift.className).toBe("osk-key osk-key--fn osk-key--active");
    expect(shift.querySelector("svg")!.getAttribute("aria-hidden")).toBe("true");
    expect(screen.getByRole("button", { name: "Acento" }).getAttribute("aria-pressed")).toBe("false");
    expect(screen.getByRole("button", { name: "Espacio" }).textContent).toBe("espacio");
    expect(screen.getByRole("button", { name: "Borrar" }).getAttribute("data-key")).toBe("backspace");
    expect(screen.getByRole("button", { name: "Ocultar teclado" })).toBeTruthy();
    const enter = screen.getByRole("button", { name: "Listo" });
    expect(enter.className).toBe("osk-key osk-key--fn osk-key--enter");
    expect(screen.getByRole("button", { name: "Números y símbolos" }).textContent).toBe("?123");
    expect((screen.getByRole("button", { name: "Espacio" }) as HTMLElement).style.flexGrow).toBe("4");
  });

  it("draws the keypad with an inert gap", () => {
    const { root } = draw(layout("numeric", "none"));
    expect(root.querySelector(".osk-rows")!.className).toBe("osk-rows osk-rows--keypad");
    const gap = root.querySelector(".osk-gap")!;
    expect(gap.getAttribute("aria-hidden")).toBe("true");
    expect(gap.hasAttribute("inert")).toBe(true);
    expect(root.querySelectorAll("button").length).toBe(13);
  });

  it("marks the prominent quick keys of the email layout", () => {
    const { root } = draw(layout("email", "none"));
    expect(root.querySelector('[data-key=".com"]')!.className).toBe("osk-key osk-key--prominent");
    expect(root.querySelectorAll(".osk-row").length).toBe(6);
  });

  it("types on release, shows a preview while pressed and keeps focus in the page", () => {
    const { root, onInsert } = draw(layout("text", "none"));
    const w = root.querySelector('[data-key="w"]') as HTMLElement;
    const down = fireEvent.pointerDown(w, { pointerId: 1, clientX: 0, clientY: 0 });
    expect(down).toBe(false);
    expect(w.classList.contains("osk-key--pressed")).toBe(true);
    expect(w.querySelector("[data-osk-preview]")!.textContent).toBe("w");
    expect(fireEvent.mouseDown(w)).toBe(false);
    fireEvent.pointerUp(w, { pointerId: 1, clientX: 0, clientY: 0 });
    expect(onInsert).toHaveBeenCalledWith("w");
    expect(w.querySelector("[data-osk-preview]")).toBeNull();
  });

  it("reports its height and 0 when it goes away", () => {
    const { onHeightChange, view } = draw(layout("text"));
    expect(onHeightChange).toHaveBeenCalled();
    view.unmount();
    expect(onHeightChange).toHaveBeenLastCalledWith(0);
  });
});

// jsdom has no Touch constructor: a finger's events carry plain touch points. jsdom's boxes are all
// empty at 0,0, so every point here lies on the key pressed.
function touch(target: Element, type: "touchstart" | "touchmove" | "touchend" | "touchcancel") {
  const event = new Event(type, { bubbles: true, cancelable: true });
  const point = { identifier: 3, clientX: 0, clientY: 0, target };
  Object.defineProperty(event, "changedTouches", { value: [point] });
  Object.defineProperty(event, "touches", { value: type === "touchstart" || type === "touchmove" ? [point] : [] });
  act(() => void target.dispatchEvent(event));
  return event;
}

type Input = "touchstart" | "touchend" | "mouse down" | "mouse up" | "finger down" | "finger up";
function send(target: Element, input: Input) {
  if (input === "touchstart" || input === "touchend") return touch(target, input);
  const [device, phase] = input.split(" ");
  const pointerType = device === "mouse" ? "mouse" : "touch";
  const init = { pointerId: pointerType === "mouse" ? 1 : 2, pointerType, clientX: 0, clientY: 0 };
  if (phase === "down") {
    fireEvent.pointerDown(target, init);
    if (pointerType === "mouse") fireEvent.mouseDown(target);
  } else {
    fireEvent.pointerUp(target, init);
    if (pointerType === "mouse") fireEvent.mouseUp(target);
  }
}

describe("OnScreenKeyboard under a finger", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  // What each engine sends for one tap: one key press in every case.
  it.each<[string, Input[]]>([
    ["touch events only", ["touchstart", "touchend"]],
    ["touch events, then the mouse events they leave", ["touchstart", "touchend", "mouse down", "mouse up"]],
    ["mouse events while the finger is down", ["touchstart", "mouse down", "mouse up", "touchend"]],
    ["touch pointers before touch events", ["finger down", "touchstart", "finger up", "touchend"]],
    ["a mouse", ["mouse down", "mouse up"]],
  ])("%s type one character and delete once", (_, inputs) => {
    const { root, onInsert, onDelete } = draw(layout("text", "none"));
    const w = root.querySelector('[data-key="w"]')!;
    for (const input of inputs) send(w, input);
    expect(onInsert.mock.calls).toEqual([["w"]]);
    const backspace = root.querySelector('[data-key="backspace"]')!;
    for (const input of inputs) send(backspace, input);
    expect(onDelete).toHaveBeenCalledTimes(1);
  });

  it("presses on touch start, cancels the touch start and keeps the key pressed until the finger lifts", () => {
    const { root, onDelete, onInsert } = draw(layout("text", "none"));
    const backspace = root.querySelector('[data-key="backspace"]')!;
    expect(touch(backspace, "touchstart").defaultPrevented).toBe(true);
    expect(onDelete).toHaveBeenCalledTimes(1);
    touch(backspace, "touchend");
    const w = root.querySelector('[data-key="w"]')!;
    touch(w, "touchstart");
    expect(w.classList.contains("osk-key--pressed")).toBe(true);
    expect(onInsert).not.toHaveBeenCalled();
    touch(w, "touchcancel");
    expect(w.classList.contains("osk-key--pressed")).toBe(false);
    expect(onInsert).not.toHaveBeenCalled();
  });

  it("repeats backspace and opens the accents while a finger holds the key", () => {
    vi.useFakeTimers();
    const { root, onDelete, onInsert } = draw(layout("text", "none"));
    const backspace = root.querySelector('[data-key="backspace"]')!;
    touch(backspace, "touchstart");
    act(() => vi.advanceTimersByTime(580));
    touch(backspace, "touchend");
    act(() => vi.advanceTimersByTime(1000));
    expect(onDelete).toHaveBeenCalledTimes(4);

    const a = root.querySelector('[data-key="a"]')!;
    touch(a, "touchstart");
    act(() => vi.advanceTimersByTime(400));
    expect(screen.getByRole("listbox", { name: "Acentos" }).textContent).toBe("áàäâ");
    touch(a, "touchmove");
    touch(a, "touchend");
    expect(onInsert.mock.calls).toEqual([["a"]]);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("takes a real mouse press once the finger's mouse events are over", () => {
    vi.useFakeTimers();
    const { root, onInsert } = draw(layout("text", "none"));
    const w = root.querySelector('[data-key="w"]')!;
    send(w, "touchstart");
    send(w, "touchend");
    act(() => vi.advanceTimersByTime(1500));
    send(w, "mouse down");
    send(w, "mouse up");
    expect(onInsert.mock.calls).toEqual([["w"], ["w"]]);
  });
});

describe("identificar.js", () => {
  it.each([
    [2, "2"],
    [undefined, ""],
    [0, ""],
    [null, ""],
  ])("shows %j as %j", async (value, text) => {
    const { readFileSync } = await import("node:fs");
    const source = readFileSync(`${process.cwd()}/public/identificar.js`, "utf8");
    document.body.innerHTML = '<div id="number" aria-live="polite"></div>';
    window.__KURLO_MONITOR_NUMBER__ = value;
    new Function(source)();
    expect(document.getElementById("number")!.textContent).toBe(text);
    delete window.__KURLO_MONITOR_NUMBER__;
  });
});
