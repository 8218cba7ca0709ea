import type { Capitalize, LayoutKind } from "./layout";

export type KeyKind = "char" | "shift" | "backspace" | "page" | "dead-acute" | "space" | "enter" | "hide" | "gap";
export type KeyboardPage = "letters" | "symbols";
export type ShiftState = "off" | "once" | "locked";

export interface KeySpec {
  kind: KeyKind;
  value?: string;
  width?: number;
  label?: string;
  to?: KeyboardPage;
  prominent?: boolean;
}

const chars = (text: string): KeySpec[] => text.split(" ").map((value) => ({ kind: "char", value }));
const key = (kind: KeyKind, width?: number): KeySpec => (width === undefined ? { kind } : { kind, width });
const toSymbols = (width: number): KeySpec => ({ kind: "page", label: "?123", to: "symbols", width });
const toLetters = (width: number): KeySpec => ({ kind: "page", label: "ABC", to: "letters", width });
const quick = (value: string): KeySpec => ({
  kind: "char",
  value,
  prominent: true,
  width: value.length === 1 ? 1.5 : 2,
});

const DIGITS = chars("1 2 3 4 5 6 7 8 9 0");
const LETTER_ROWS: KeySpec[][] = [
  chars("q w e r t y u i o p"),
  chars("a s d f g h j k l ñ"),
  [key("shift", 1.5), ...chars("z x c v b n m"), key("backspace", 1.5)],
];

const TEXT_LETTERS: KeySpec[][] = [
  ...LETTER_ROWS,
  [
    toSymbols(1.5),
    { kind: "char", value: "," },
    key("dead-acute"),
    key("space", 4),
    { kind: "char", value: "." },
    key("enter", 2),
    key("hide"),
  ],
];

const TEXT_SYMBOLS: KeySpec[][] = [
  DIGITS,
  chars("@ # $ % & - _ ( ) /"),
  [...chars('¿ ? ¡ ! " \' : ; +'), key("backspace")],
  [toLetters(1.5), { kind: "char", value: "," }, key("space", 5), { kind: "char", value: "." }, key("enter", 2), key("hide")],
];

function addressLetters(quickKeys: string[]): KeySpec[][] {
  return [DIGITS, quickKeys.map(quick), ...LETTER_ROWS, [toSymbols(2), key("enter", 6), key("hide", 2)]];
}

const EMAIL_LETTERS = addressLetters(["@", ".", "-", "_", ".com", ".mx"]);
const URL_LETTERS = addressLetters(["/", ":", ".", "-", ".com", ".mx"]);

const ADDRESS_SYMBOLS: KeySpec[][] = [
  DIGITS,
  chars("@ . - _ + ! # $ % &"),
  [...chars("' * / = ? ^ ` { | }"), key("backspace")],
  [toLetters(2), { kind: "char", value: "~" }, { kind: "char", value: ":" }, key("enter", 4), key("hide", 2)],
];

function keypad(corner: KeySpec): KeySpec[][] {
  return [
    chars("1 2 3"),
    chars("4 5 6"),
    chars("7 8 9"),
    [corner, { kind: "char", value: "0" }, key("backspace")],
    [key("hide"), key("enter", 2)],
  ];
}

const KEYPADS: Record<"numeric" | "tel" | "decimal" | "tel-intl", KeySpec[][]> = {
  numeric: keypad(key("gap")),
  tel: keypad(key("gap")),
  decimal: keypad({ kind: "char", value: "." }),
  "tel-intl": keypad({ kind: "char", value: "+" }),
};

/** The key rows of a layout kind on a page; keypads have one page only. */
export function keyRows(kind: LayoutKind, page: KeyboardPage): KeySpec[][] {
  switch (kind) {
    case "text":
      return page === "letters" ? TEXT_LETTERS : TEXT_SYMBOLS;
    case "email":
      return page === "letters" ? EMAIL_LETTERS : ADDRESS_SYMBOLS;
    case "url":
      return page === "letters" ? URL_LETTERS : ADDRESS_SYMBOLS;
    default:
      return KEYPADS[kind];
  }
}

export function keyId(page: KeyboardPage, row: number, index: number): string {
  return `${page}-${row}-${index}`;
}

export const ACCENT_OPTIONS: Readonly<Record<string, readonly string[]>> = {
  a: ["á", "à", "ä", "â"],
  e: ["é", "è", "ë", "ê"],
  i: ["í", "ì", "ï", "î"],
  o: ["ó", "ò", "ö", "ô"],
  u: ["ú", "ü", "ù", "û"],
  n: ["ñ"],
};

const ACUTE: Readonly<Record<string, string>> = { a: "á", e: "é", i: "í", o: "ó", u: "ú" };
const LOCALE = "es-MX";
export const ACUTE_MARK = "´";

export function toUpper(text: string): string {
  return text.toLocaleUpperCase(LOCALE);
}

export function isCasedLetter(value: string): boolean {
  return value.length === 1 && value.toLocaleLowerCase(LOCALE) !== value.toLocaleUpperCase(LOCALE);
}

/** What a character key types with capitals on or off. */
export function keyCaption(value: string, caps: boolean): string {
  return caps && isCasedLetter(value) ? toUpper(value) : value;
}

/** A pending acute on a character: a vowel takes the accent, anything else follows a bare mark. */
export function composeAcute(text: string): string {
  const lowerForm = text.toLocaleLowerCase(LOCALE);
  const accented = ACUTE[lowerForm];
  if (accented !== undefined && text.length === 1) {
    return text === lowerForm ? accented : toUpper(accented);
  }
  return ACUTE_MARK + text;
}

const SENTENCE_END = /[.!?¡¿]\s+$/u;

/** The shift state that automatic capitals ask for, given the text before the caret. */
export function autoShift(mode: Capitalize, before: string): ShiftState {
  switch (mode) {
    case "characters":
      return "locked";
    case "words":
      return before === "" || /\s$/u.test(before) ? "once" : "off";
    case "sentences":
      return before.trim() === "" || SENTENCE_END.test(before) ? "once" : "off";
    default:
      return "off";
  }
}
