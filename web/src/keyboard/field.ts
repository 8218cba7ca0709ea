import type { TextField } from "./layout";

/** Events this keyboard dispatched itself, so the physical-typing detector can skip them. */
export const syntheticEvents = new WeakSet<Event>();

export function isSyntheticEvent(event: Event): boolean {
  return syntheticEvents.has(event);
}

interface Selection {
  start: number;
  end: number;
}

function readSelection(field: TextField): Selection | null {
  try {
    const start = field.selectionStart;
    const end = field.selectionEnd;
    if (start === null || end === null) return null;
    return { start, end };
  } catch {
    return null;
  }
}

let segmenter: Intl.Segmenter | null | undefined;

function graphemeSegmenter(): Intl.Segmenter | null {
  if (segmenter === undefined) {
    segmenter = typeof Intl !== "undefined" && typeof Intl.Segmenter === "function"
      ? new Intl.Segmenter("es", { granularity: "grapheme" })
      : null;
  }
  return segmenter;
}

/** Length in code units of the last user-perceived character of a text. */
export function lastGraphemeLength(text: string): number {
  if (text === "") return 0;
  const seg = graphemeSegmenter();
  if (seg) {
    let last = "";
    for (const part of seg.segment(text)) last = part.segment;
    return last.length;
  }
  const points = Array.from(text);
  return points[points.length - 1]!.length;
}

function valueSetter(field: TextField): ((value: string) => void) | undefined {
  const view = field.ownerDocument.defaultView;
  const proto =
    view && field instanceof view.HTMLTextAreaElement
      ? view.HTMLTextAreaElement.prototype
      : view?.HTMLInputElement.prototype ?? Object.getPrototypeOf(field);
  return Object.getOwnPropertyDescriptor(proto, "value")?.set;
}

function makeInputEvent(field: TextField, type: string, init: InputEventInit): Event {
  const view = field.ownerDocument.defaultView as (Window & typeof globalThis) | null;
  const event =
    view && typeof view.InputEvent === "function"
      ? new view.InputEvent(type, init)
      : new (view?.Event ?? Event)(type, init);
  syntheticEvents.add(event);
  return event;
}

type Edit =
  | { kind: "range"; text: string; start: number; end: number }
  | { kind: "value"; value: string };

function applyEdit(field: TextField, edit: Edit, inputType: string, data: string | null): boolean {
  const before = makeInputEvent(field, "beforeinput", { bubbles: true, cancelable: true, inputType, data });
  if (!field.dispatchEvent(before)) return false;

  if (edit.kind === "range") {
    field.setRangeText(edit.text, edit.start, edit.end, "end");
  } else {
    const set = valueSetter(field);
    if (set) set.call(field, edit.value);
    else field.value = edit.value;
  }

  field.dispatchEvent(makeInputEvent(field, "input", { bubbles: true, cancelable: false, inputType, data }));
  return true;
}

/** Types a text into the field as the user would, within its maximum length. */
export function insertIntoField(field: TextField, text: string): boolean {
  const selection = readSelection(field);
  const value = field.value;
  if (field.maxLength >= 0) {
    const selected = selection ? selection.end - selection.start : 0;
    const room = field.maxLength - (value.length - selected);
    if (room <= 0) return false;
    text = Array.from(text).slice(0, room).join("");
  }
  if (text === "") return false;

  const inputType = text === "\n" ? "insertLineBreak" : "insertText";
  const edit: Edit = selection
    ? { kind: "range", text, start: selection.start, end: selection.end }
    : { kind: "value", value: value + text };
  return applyEdit(field, edit, inputType, text);
}

/** Deletes the selection, or the whole character before the caret. */
export function deleteBackward(field: TextField): boolean {
  const selection = readSelection(field);
  const value = field.value;
  const inputType = "deleteContentBackward";

  if (!selection) {
    if (value === "") return false;
    return applyEdit(field, { kind: "value", value: value.slice(0, value.length - lastGraphemeLength(value)) }, inputType, null);
  }
  if (selection.end > selection.start) {
    return applyEdit(field, { kind: "range", text: "", start: selection.start, end: selection.end }, inputType, null);
  }
  if (selection.start === 0) return false;
  const start = selection.start - lastGraphemeLength(value.slice(0, selection.start));
  return applyEdit(field, { kind: "range", text: "", start, end: selection.start }, inputType, null);
}

/** The field's text up to the caret (all of it when the caret cannot be read). */
export function textBeforeCursor(field: TextField): string {
  try {
    const start = field.selectionStart;
    return start === null ? field.value : field.value.slice(0, start);
  } catch {
    return field.value;
  }
}
