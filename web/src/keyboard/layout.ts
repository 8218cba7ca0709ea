export type LayoutKind = "text" | "email" | "url" | "numeric" | "decimal" | "tel" | "tel-intl";
export type Capitalize = "characters" | "words" | "sentences" | "none";
export type EnterAction = "search" | "go" | "next" | "done" | "send" | "enter" | "newline";

export interface EnterKey {
  action: EnterAction;
  label: string;
  closes: boolean;
}

export interface KeyboardLayout {
  kind: LayoutKind;
  secret: boolean;
  enter: EnterKey;
  capitalize: Capitalize;
}

export type TextField = HTMLInputElement | HTMLTextAreaElement;

export const ENTER_KEYS: Record<EnterAction, EnterKey> = {
  search: { action: "search", label: "Buscar", closes: true },
  go: { action: "go", label: "Ir", closes: true },
  next: { action: "next", label: "Siguiente", closes: false },
  done: { action: "done", label: "Listo", closes: true },
  send: { action: "send", label: "Enviar", closes: true },
  enter: { action: "enter", label: "Intro", closes: false },
  newline: { action: "newline", label: "Intro", closes: false },
};

export const SAVED_INPUT_MODE_ATTR = "data-osk-input-mode";
export const ABSENT_INPUT_MODE = "__absent__";

const TYPES_WITHOUT_KEYBOARD = new Set([
  "checkbox",
  "radio",
  "range",
  "color",
  "file",
  "date",
  "time",
  "datetime-local",
  "month",
  "week",
  "button",
  "submit",
  "reset",
  "hidden",
  "image",
]);

const FORCED_KEYBOARDS = new Set([
  "none",
  "numeric",
  "decimal",
  "tel",
  "tel-intl",
  "email",
  "url",
  "text",
  "pin",
  "search",
]);

const ENTER_HINTS = new Set<EnterAction>(["search", "go", "next", "done", "send", "enter"]);

export function isTextField(target: unknown): target is TextField {
  const view = (target as Node | null)?.ownerDocument?.defaultView;
  if (!view) return false;
  return target instanceof view.HTMLInputElement || target instanceof view.HTMLTextAreaElement;
}

function lower(value: string | null | undefined): string {
  return (value ?? "").toLowerCase();
}

/** The field's own input mode, even while the keyboard has set it to "none". */
export function ownInputMode(field: Element): string {
  const saved = field.getAttribute(SAVED_INPUT_MODE_ATTR);
  if (saved !== null) return saved === ABSENT_INPUT_MODE ? "" : lower(saved);
  return lower(field.getAttribute("inputmode"));
}

function forcedKeyboard(field: Element): string | null {
  const holder = field.closest("[data-keyboard]");
  if (!holder) return null;
  const value = lower(holder.getAttribute("data-keyboard"));
  return FORCED_KEYBOARDS.has(value) ? value : null;
}

function isWholeStep(step: string | null): boolean {
  if (step === null || step.trim() === "") return true;
  const value = Number(step.trim());
  return Number.isFinite(value) && Number.isInteger(value);
}

function telKind(token: string): LayoutKind {
  return token === "tel-national" ? "tel" : "tel-intl";
}

interface KindChoice {
  kind: LayoutKind;
  secret?: boolean;
  search?: boolean;
}

function chooseKind(field: TextField): KindChoice | null {
  const keyboard = forcedKeyboard(field);
  if (keyboard === "none") return null;
  if (keyboard === "pin") return { kind: "numeric", secret: true };
  if (keyboard === "search") return { kind: "text", search: true };
  if (keyboard !== null) return { kind: keyboard as LayoutKind };

  if (field.readOnly || field.disabled) return null;
  if (field.tagName.toLowerCase() === "textarea") return { kind: "text" };

  const type = lower((field as HTMLInputElement).type) || "text";
  const inputMode = ownInputMode(field);
  const words = (field.getAttribute("autocomplete") ?? "").trim().split(/\s+/);
  const token = lower(words[words.length - 1]?.trim());

  if (TYPES_WITHOUT_KEYBOARD.has(type) || inputMode === "none") return null;

  switch (type) {
    case "password":
      return { kind: inputMode === "numeric" ? "numeric" : "text", secret: true };
    case "number":
      return {
        kind: inputMode === "decimal" || !isWholeStep(field.getAttribute("step")) ? "decimal" : "numeric",
      };
    case "email":
      return { kind: "email" };
    case "url":
      return { kind: "url" };
    case "tel":
      return { kind: telKind(token) };
    case "search":
      return { kind: "text", search: true };
  }

  switch (inputMode) {
    case "numeric":
      return { kind: "numeric" };
    case "decimal":
      return { kind: "decimal" };
    case "tel":
      return { kind: telKind(token) };
    case "email":
      return { kind: "email" };
    case "url":
      return { kind: "url" };
    case "search":
      return { kind: "text", search: true };
  }

  switch (token) {
    case "postal-code":
    case "one-time-code":
      return { kind: "numeric" };
    case "email":
      return { kind: "email" };
    case "tel-national":
      return { kind: "tel" };
    case "tel":
      return { kind: "tel-intl" };
  }

  return { kind: "text", search: lower(field.getAttribute("enterkeyhint")) === "search" };
}

function chooseEnter(field: TextField, choice: KindChoice): EnterKey {
  if (field.tagName.toLowerCase() === "textarea") return ENTER_KEYS.newline;
  const hint = lower(field.getAttribute("enterkeyhint")) as EnterAction;
  if (ENTER_HINTS.has(hint)) return ENTER_KEYS[hint];
  if (choice.search) return ENTER_KEYS.search;
  if (choice.kind === "url") return ENTER_KEYS.go;
  if (field.form) return ENTER_KEYS.done;
  return ENTER_KEYS.enter;
}

function chooseCapitalize(field: TextField, choice: KindChoice): Capitalize {
  if (choice.kind !== "text" || choice.secret) return "none";
  switch (lower(field.getAttribute("autocapitalize"))) {
    case "characters":
      return "characters";
    case "words":
      return "words";
    case "on":
    case "sentences":
      return "sentences";
    default:
      return "none";
  }
}

/** Which on-screen keyboard, if any, serves a text field. Reads the field only. */
export function chooseKeyboardLayout(field: TextField): KeyboardLayout | null {
  const choice = chooseKind(field);
  if (!choice) return null;
  return {
    kind: choice.kind,
    secret: choice.secret === true,
    enter: chooseEnter(field, choice),
    capitalize: chooseCapitalize(field, choice),
  };
}

export const KEYPAD_KINDS: ReadonlySet<LayoutKind> = new Set(["numeric", "tel", "decimal", "tel-intl"]);
