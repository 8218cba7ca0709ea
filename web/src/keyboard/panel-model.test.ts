import { describe, expect, it } from "vitest";
import { ENTER_KEYS, type KeyboardLayout } from "./layout";
import { keyRows, type KeySpec } from "./keys";
import { KeyboardPanelModel, type PanelClock } from "./panel-model";

const textLayout = (capitalize: KeyboardLayout["capitalize"] = "sentences", secret = false): KeyboardLayout => ({
  kind: "text",
  secret,
  enter: ENTER_KEYS.done,
  capitalize,
});

function fakeClock() {
  let now = 1_000_000;
  let id = 0;
  const timers = new Map<number, { due: number; every: number | null; fn: () => void }>();
  const clock: PanelClock = {
    now: () => now,
    setTimeout: (fn, ms) => (timers.set(++id, { due: now + ms, every: null, fn }), id),
    clearTimeout: (h) => void timers.delete(h as number),
    setInterval: (fn, ms) => (timers.set(++id, { due: now + ms, every: ms, fn }), id),
    clearInterval: (h) => void timers.delete(h as number),
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const next = [...timers.entries()].sort((a, b) => a[1].due - b[1].due)[0];
      if (!next || next[1].due > end) break;
      now = next[1].due;
      if (next[1].every === null) timers.delete(next[0]);
      else next[1].due += next[1].every;
      next[1].fn();
    }
    now = end;
  };
  return { clock, advance };
}

/** A model typing into a plain string, like a field with the caret at the end. */
function panel(layout = textLayout(), initial = "") {
  const { clock, advance } = fakeClock();
  const log: string[] = [];
  let text = initial;
  const model = new KeyboardPanelModel(
    layout,
    {
      onInsert: (t) => {
        text += t;
        log.push(`insert:${t}`);
      },
      onDelete: () => {
        text = text.slice(0, -1);
        log.push("delete");
      },
      onEnter: () => log.push("enter"),
      onHide: () => log.push("hide"),
      getTextBeforeCursor: () => text,
    },
    clock,
  );
  const find = (kind: KeySpec["kind"], value?: string) => {
    const rows = keyRows(model.getLayout().kind, model.getState().page);
    for (const [r, row] of rows.entries()) {
      const i = row.findIndex((k) => k.kind === kind && (value === undefined || k.value === value));
      if (i >= 0) return { id: `${model.getState().page}-${r}-${i}`, spec: row[i]! };
    }
    throw new Error(`no key ${kind} ${value ?? ""}`);
  };
  const tap = (kind: KeySpec["kind"], value?: string) => {
    const k = find(kind, value);
    model.press(k.id, k.spec);
    model.release(k.spec, { inside: true });
  };
  return { model, tap, find, advance, log, text: () => text };
}

describe("automatic capitals", () => {
  it("follows sentences: capital first, then lower, again after a full stop and a blank", () => {
    const p = panel();
    expect(p.model.getState().shift).toBe("once");
    p.tap("char", "h");
    expect(p.text()).toBe("H");
    expect(p.model.getState().shift).toBe("off");
    p.tap("char", "o");
    p.tap("char", ".");
    expect(p.model.getState().shift).toBe("off");
    p.tap("space");
    expect(p.model.getState().shift).toBe("once");
    p.tap("char", "y");
    expect(p.text()).toBe("Ho. Y");
  });

  it.each([
    ["words", "", "once"],
    ["words", "hola ", "once"],
    ["words", "hola", "off"],
    ["characters", "hola", "locked"],
    ["sentences", "   ", "once"],
    ["sentences", "¿Qué? ", "once"],
    ["sentences", "Hola.", "off"],
    ["none", "", "off"],
  ] as const)("%s with %j before the caret starts %s", (mode, before, shift) => {
    expect(panel(textLayout(mode), before).model.getState().shift).toBe(shift);
  });
});

describe("shift", () => {
  it("locks on two releases 200 ms apart and unlocks on the next", () => {
    const p = panel(textLayout("none"));
    p.tap("shift");
    expect(p.model.getState().shift).toBe("once");
    p.advance(200);
    p.tap("shift");
    expect(p.model.getState().shift).toBe("locked");
    p.tap("char", "a");
    p.tap("char", "b");
    expect(p.text()).toBe("AB");
    p.tap("shift");
    expect(p.model.getState().shift).toBe("off");
  });

  it("turns off on a second release 500 ms later", () => {
    const p = panel(textLayout("none"));
    p.tap("shift");
    p.advance(500);
    p.tap("shift");
    expect(p.model.getState().shift).toBe("off");
  });
});

describe("acute", () => {
  it.each([
    [["e"], false, "é"],
    [["e"], true, "É"],
    [["n"], false, "´n"],
    [["space"], false, "´"],
    [["acute"], false, "´"],
  ])("acute then %j (caps %s) inserts %j", (keys, caps, expected) => {
    const p = panel(textLayout("none"));
    if (caps) p.tap("shift");
    p.tap("dead-acute");
    expect(p.model.getState().acutePending).toBe(true);
    for (const k of keys) {
      if (k === "space") p.tap("space");
      else if (k === "acute") p.tap("dead-acute");
      else p.tap("char", k);
    }
    expect(p.text()).toBe(expected);
    expect(p.model.getState().acutePending).toBe(false);
  });
});

describe("long-press accents", () => {
  it("opens the options after 400 ms and inserts the one slid to", () => {
    const p = panel(textLayout("none"));
    const a = p.find("char", "a");
    p.model.press(a.id, a.spec);
    p.advance(399);
    expect(p.model.getState().strip).toBeNull();
    p.advance(1);
    expect(p.model.getState().strip).toEqual({ keyId: a.id, base: "a", options: ["á", "à", "ä", "â"], selected: -1 });
    p.model.hover(2);
    p.model.hover(null);
    p.model.release(a.spec, { inside: false, optionIndex: null });
    expect(p.text()).toBe("ä");
    expect(p.model.getState().strip).toBeNull();
  });

  it("types the base letter, upper-cased with capitals, when no option was chosen", () => {
    const p = panel(textLayout("sentences"));
    const a = p.find("char", "a");
    p.model.press(a.id, a.spec);
    p.advance(400);
    expect(p.model.getState().strip?.options).toEqual(["Á", "À", "Ä", "Â"]);
    p.model.release(a.spec, { inside: true, optionIndex: null });
    expect(p.text()).toBe("A");
  });

  it("offers only ñ on n, nothing on ñ, nothing in a secret layout", () => {
    const p = panel(textLayout("none"));
    const n = p.find("char", "n");
    p.model.press(n.id, n.spec);
    p.advance(400);
    expect(p.model.getState().strip?.options).toEqual(["ñ"]);
    p.model.cancel();
    expect(p.text()).toBe("");
    const enye = p.find("char", "ñ");
    p.model.press(enye.id, enye.spec);
    p.advance(400);
    expect(p.model.getState().strip).toBeNull();

    const s = panel(textLayout("none", true));
    const a = s.find("char", "a");
    s.model.press(a.id, a.spec);
    s.advance(1000);
    expect(s.model.getState().strip).toBeNull();
  });
});

describe("presses", () => {
  it("repeats backspace every 60 ms from 400 ms on", () => {
    const p = panel(textLayout("none"), "abcdefghij");
    const bs = p.find("backspace");
    p.model.press(bs.id, bs.spec);
    expect(p.log).toEqual(["delete"]);
    p.advance(399);
    expect(p.log.length).toBe(1);
    p.advance(61);
    expect(p.log.length).toBe(2);
    p.advance(120);
    expect(p.log.length).toBe(4);
    p.model.release(bs.spec, { inside: false });
    p.advance(1000);
    expect(p.log.length).toBe(4);
  });

  it("types nothing when released off the key", () => {
    const p = panel(textLayout("none"));
    const q = p.find("char", "q");
    p.model.press(q.id, q.spec);
    p.model.release(q.spec, { inside: false });
    expect(p.log).toEqual([]);
  });

  it("switches pages, keeps shift, and calls Enter and hide", () => {
    const p = panel(textLayout("none"));
    p.tap("shift");
    p.tap("dead-acute");
    p.tap("page");
    expect(p.model.getState()).toMatchObject({ page: "symbols", shift: "once", acutePending: true });
    p.tap("enter");
    expect(p.model.getState().acutePending).toBe(false);
    p.tap("hide");
    expect(p.log).toEqual(["enter", "hide"]);
  });

  it("types . on the decimal keypad corner and nothing on the numeric gap", () => {
    const d = panel({ ...textLayout("none"), kind: "decimal" });
    d.tap("char", ".");
    expect(d.text()).toBe(".");
    const rows = keyRows("numeric", "letters");
    expect(rows[3]![0]!.kind).toBe("gap");
    expect(keyRows("tel-intl", "letters")[3]![0]!.value).toBe("+");
  });

  it("inserts .com as one key in the email layout", () => {
    const p = panel({ ...textLayout("none"), kind: "email" });
    p.tap("char", ".com");
    expect(p.log).toEqual(["insert:.com"]);
  });

  it("resets page and shift when the layout's shape changes, not otherwise", () => {
    const p = panel(textLayout("none"));
    p.tap("page");
    p.model.setLayout({ ...textLayout("none"), enter: ENTER_KEYS.next });
    expect(p.model.getState().page).toBe("symbols");
    p.model.setLayout(textLayout("words"));
    expect(p.model.getState()).toMatchObject({ page: "letters", shift: "once" });
  });
});
