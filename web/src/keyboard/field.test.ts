import { beforeEach, describe, expect, it } from "vitest";
import { deleteBackward, insertIntoField, isSyntheticEvent, lastGraphemeLength } from "./field";

function input(html: string) {
  document.body.innerHTML = html;
  const el = document.querySelector<HTMLInputElement | HTMLTextAreaElement>("input, textarea")!;
  const events: { type: string; inputType: string; data: string | null; synthetic: boolean }[] = [];
  for (const type of ["beforeinput", "input"]) {
    el.addEventListener(type, (e) => {
      const ie = e as InputEvent;
      events.push({ type, inputType: ie.inputType, data: ie.data, synthetic: isSyntheticEvent(e) });
    });
  }
  return { el, events };
}

beforeEach(() => {
  document.body.innerHTML = "";
});

describe("insertIntoField", () => {
  it("replaces the selection and announces the edit like typing", () => {
    const { el, events } = input('<input value="hola mundo">');
    el.setSelectionRange(5, 10);
    expect(insertIntoField(el, "gente")).toBe(true);
    expect(el.value).toBe("hola gente");
    expect(el.selectionStart).toBe(10);
    expect(events).toEqual([
      { type: "beforeinput", inputType: "insertText", data: "gente", synthetic: true },
      { type: "input", inputType: "insertText", data: "gente", synthetic: true },
    ]);
  });

  it("cuts to the room left by maxlength", () => {
    const { el } = input('<input type="email" maxlength="6" value="ab@d">');
    expect(el.selectionStart).toBeNull();
    expect(insertIntoField(el, ".com")).toBe(true);
    expect(el.value).toBe("ab@d.c");
  });

  it("counts the selection as room", () => {
    const { el } = input('<input maxlength="6" value="123456">');
    el.setSelectionRange(4, 6);
    expect(insertIntoField(el, "789")).toBe(true);
    expect(el.value).toBe("123478");
  });

  it("does nothing and sends no events without room", () => {
    const { el, events } = input('<input maxlength="6" value="123456">');
    el.setSelectionRange(6, 6);
    expect(insertIntoField(el, "7")).toBe(false);
    expect(el.value).toBe("123456");
    expect(events).toEqual([]);
  });

  it("keeps the value when the page cancels beforeinput", () => {
    const { el, events } = input('<input value="abc">');
    el.setSelectionRange(3, 3);
    el.addEventListener("beforeinput", (e) => e.preventDefault());
    expect(insertIntoField(el, "d")).toBe(false);
    expect(deleteBackward(el)).toBe(false);
    expect(el.value).toBe("abc");
    expect(events.map((e) => e.type)).toEqual(["beforeinput", "beforeinput"]);
  });

  it("inserts a line break with its own input type", () => {
    const { el, events } = input("<textarea>a</textarea>");
    el.setSelectionRange(1, 1);
    insertIntoField(el, "\n");
    expect(el.value).toBe("a\n");
    expect(events[0]!.inputType).toBe("insertLineBreak");
  });

  it("appends through the prototype's setter when the field has no selection", () => {
    const { el, events } = input('<input type="email" value="a@b">');
    let overridden = false;
    Object.defineProperty(el, "value", {
      configurable: true,
      get: () => Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.get!.call(el),
      set: () => {
        overridden = true;
      },
    });
    expect(insertIntoField(el, ".mx")).toBe(true);
    expect(el.value).toBe("a@b.mx");
    expect(overridden).toBe(false);
    expect(events.map((e) => e.type)).toEqual(["beforeinput", "input"]);
  });

  it("ignores an empty text", () => {
    const { el, events } = input("<input>");
    expect(insertIntoField(el, "")).toBe(false);
    expect(events).toEqual([]);
  });
});

describe("deleteBackward", () => {
  it.each([
    ["a🇲🇽", 5, "a"],
    ["cafe\u0301", 6, "caf"],
    ["ab", 2, "a"],
    ["👍🏽x", 4, "x"],
  ])("removes the whole cluster before the caret in %j", (value, caret, expected) => {
    const { el, events } = input("<input>");
    el.value = value;
    el.setSelectionRange(caret, caret);
    expect(deleteBackward(el)).toBe(true);
    expect(el.value).toBe(expected);
    expect(events[0]).toMatchObject({ inputType: "deleteContentBackward", data: null });
  });

  it("removes the selection, and nothing at the start", () => {
    const { el } = input('<input value="hola">');
    el.setSelectionRange(1, 3);
    expect(deleteBackward(el)).toBe(true);
    expect(el.value).toBe("ha");
    el.setSelectionRange(0, 0);
    expect(deleteBackward(el)).toBe(false);
    expect(el.value).toBe("ha");
  });

  it("removes the last grapheme of a field without a selection", () => {
    const { el } = input('<input type="email" value="a🇲🇽">');
    expect(el.selectionStart).toBeNull();
    expect(deleteBackward(el)).toBe(true);
    expect(el.value).toBe("a");
    el.value = "";
    expect(deleteBackward(el)).toBe(false);
  });

  it("measures grapheme clusters", () => {
    expect(lastGraphemeLength("")).toBe(0);
    expect(lastGraphemeLength("🇲🇽")).toBe(4);
    expect(lastGraphemeLength("e\u0301")).toBe(2);
  });
});
