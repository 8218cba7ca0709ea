import { beforeEach, describe, expect, it } from "vitest";
import { chooseKeyboardLayout, type TextField } from "./layout";

function field(html: string): TextField {
  document.body.innerHTML = html;
  return document.querySelector<TextField>("[data-field]")!;
}

beforeEach(() => {
  document.body.innerHTML = "";
});

describe("chooseKeyboardLayout", () => {
  it.each([
    // pairing page fields
    ['<form><input data-field type="text" inputmode="numeric" autocomplete="one-time-code"></form>', "numeric", false, "done", "none"],
    ['<form><input data-field type="text" inputmode="text" autocapitalize="none"></form>', "text", false, "done", "none"],
    // types
    ['<input data-field>', "text", false, "enter", "none"],
    ['<input data-field type="bogus">', "text", false, "enter", "none"],
    ['<input data-field type="password">', "text", true, "enter", "none"],
    ['<input data-field type="password" inputmode="numeric">', "numeric", true, "enter", "none"],
    ['<input data-field type="number">', "numeric", false, "enter", "none"],
    ['<input data-field type="number" step="5">', "numeric", false, "enter", "none"],
    ['<input data-field type="number" step="0.01">', "decimal", false, "enter", "none"],
    ['<input data-field type="number" step="any">', "decimal", false, "enter", "none"],
    ['<input data-field type="number" inputmode="decimal">', "decimal", false, "enter", "none"],
    ['<input data-field type="email" autocapitalize="words">', "email", false, "enter", "none"],
    ['<input data-field type="url">', "url", false, "go", "none"],
    ['<input data-field type="tel">', "tel-intl", false, "enter", "none"],
    ['<input data-field type="tel" autocomplete="shipping tel-national">', "tel", false, "enter", "none"],
    ['<input data-field type="search">', "text", false, "search", "none"],
    // input modes and autocomplete tokens
    ['<input data-field inputmode="decimal">', "decimal", false, "enter", "none"],
    ['<input data-field inputmode="tel">', "tel-intl", false, "enter", "none"],
    ['<input data-field inputmode="EMAIL">', "email", false, "enter", "none"],
    ['<input data-field inputmode="search">', "text", false, "search", "none"],
    ['<input data-field autocomplete="postal-code">', "numeric", false, "enter", "none"],
    ['<input data-field autocomplete="email">', "email", false, "enter", "none"],
    ['<input data-field autocomplete="tel">', "tel-intl", false, "enter", "none"],
    ['<input data-field autocomplete="tel-national">', "tel", false, "enter", "none"],
    ['<input data-field enterkeyhint="search">', "text", false, "search", "none"],
    ['<input data-field enterkeyhint="Next">', "text", false, "next", "none"],
    // capitals
    ['<input data-field autocapitalize="on">', "text", false, "enter", "sentences"],
    ['<input data-field autocapitalize="sentences">', "text", false, "enter", "sentences"],
    ['<input data-field autocapitalize="WORDS">', "text", false, "enter", "words"],
    ['<input data-field autocapitalize="characters">', "text", false, "enter", "characters"],
    ['<input data-field autocapitalize="off">', "text", false, "enter", "none"],
    // textarea
    ['<form><textarea data-field enterkeyhint="send" autocapitalize="sentences"></textarea></form>', "text", false, "newline", "sentences"],
    // forcing
    ['<div data-keyboard="pin"><input data-field type="text"></div>', "numeric", true, "enter", "none"],
    ['<input data-field readonly data-keyboard="text">', "text", false, "enter", "none"],
    ['<input data-field data-keyboard="search">', "text", false, "search", "none"],
    ['<input data-field type="email" data-keyboard="bogus">', "email", false, "enter", "none"],
    ['<input data-field inputmode="none" data-osk-input-mode="__absent__">', "text", false, "enter", "none"],
    ['<input data-field inputmode="none" data-osk-input-mode="numeric">', "numeric", false, "enter", "none"],
  ])("%s gets %s", (html, kind, secret, action, capitalize) => {
    const layout = chooseKeyboardLayout(field(html));
    expect(layout).not.toBeNull();
    expect({ kind: layout!.kind, secret: layout!.secret, action: layout!.enter.action, capitalize: layout!.capitalize }).toEqual({
      kind,
      secret,
      action,
      capitalize,
    });
  });

  it.each([
    '<input data-field type="checkbox">',
    '<input data-field type="date">',
    '<input data-field type="hidden">',
    '<input data-field disabled>',
    '<input data-field readonly>',
    '<input data-field inputmode="none">',
    '<input data-field inputmode="text" data-osk-input-mode="none">',
    '<div data-keyboard="none"><input data-field type="email"></div>',
  ])("%s gets no keyboard", (html) => {
    expect(chooseKeyboardLayout(field(html))).toBeNull();
  });

  it("gives Enter labels and whether they close the keyboard", () => {
    const cases = {
      search: ["Buscar", true],
      go: ["Ir", true],
      next: ["Siguiente", false],
      done: ["Listo", true],
      send: ["Enviar", true],
      enter: ["Intro", false],
    } as const;
    for (const [hint, [label, closes]] of Object.entries(cases)) {
      const layout = chooseKeyboardLayout(field(`<input data-field enterkeyhint="${hint}">`))!;
      expect([layout.enter.label, layout.enter.closes]).toEqual([label, closes]);
    }
    expect(chooseKeyboardLayout(field("<textarea data-field></textarea>"))!.enter.label).toBe("Intro");
  });
});
