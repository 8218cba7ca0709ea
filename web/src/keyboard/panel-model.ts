import type { KeyboardLayout } from "./layout";
import {
  ACCENT_OPTIONS,
  ACUTE_MARK,
  autoShift,
  composeAcute,
  keyCaption,
  toUpper,
  type KeyboardPage,
  type KeySpec,
  type ShiftState,
} from "./keys";

export const LONG_PRESS_MS = 400;
export const REPEAT_INTERVAL_MS = 60;
export const DOUBLE_SHIFT_MS = 350;

export interface AccentStrip {
  keyId: string;
  base: string;
  options: string[];
  selected: number;
}

export interface PanelState {
  page: KeyboardPage;
  shift: ShiftState;
  acutePending: boolean;
  pressedKey: string | null;
  strip: AccentStrip | null;
}

export interface PanelCallbacks {
  onInsert: (text: string) => void;
  onDelete: () => void;
  onEnter: () => void;
  onHide: () => void;
  getTextBeforeCursor?: () => string;
}

export interface PanelClock {
  now: () => number;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export const systemClock: PanelClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
};

export interface ReleaseInfo {
  /** The release point lies on the pressed key. */
  inside: boolean;
  /** Index of the accent option under the release point, if any. */
  optionIndex?: number | null;
}

function sameLayoutShape(a: KeyboardLayout, b: KeyboardLayout): boolean {
  return a.kind === b.kind && a.capitalize === b.capitalize && a.secret === b.secret;
}

/**
 * Everything the on-screen keyboard remembers between presses: page, shift, pending acute,
 * pressed key, accent strip and timers. Keys only report presses; this turns them into edits.
 */
export class KeyboardPanelModel {
  private state: PanelState;
  private readonly listeners = new Set<() => void>();
  private delayTimer: unknown = null;
  private repeatTimer: unknown = null;
  private lastShiftRelease = 0;
  private capsAtPress = false;

  constructor(
    private layout: KeyboardLayout,
    private callbacks: PanelCallbacks,
    private readonly clock: PanelClock = systemClock,
  ) {
    this.state = this.freshState();
  }

  getState(): PanelState {
    return this.state;
  }

  getLayout(): KeyboardLayout {
    return this.layout;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  setCallbacks(callbacks: PanelCallbacks): void {
    this.callbacks = callbacks;
  }

  /** A new layout keeps page and shift only when kind, capitals and secrecy stay the same. */
  setLayout(layout: KeyboardLayout): void {
    const reset = !sameLayoutShape(this.layout, layout);
    this.layout = layout;
    if (reset) {
      this.clearTimers();
      this.update(this.freshState());
    }
  }

  caps(): boolean {
    return this.state.shift !== "off";
  }

  press(id: string, spec: KeySpec): void {
    if (spec.kind === "gap") return;
    this.clearTimers();
    this.update({ pressedKey: id });
    if (spec.kind === "backspace") {
      this.callbacks.onDelete();
      this.delayTimer = this.clock.setTimeout(() => {
        this.delayTimer = null;
        this.repeatTimer = this.clock.setInterval(() => this.callbacks.onDelete(), REPEAT_INTERVAL_MS);
      }, LONG_PRESS_MS);
      return;
    }
    const options = spec.kind === "char" && spec.value ? ACCENT_OPTIONS[spec.value] : undefined;
    if (options && !this.layout.secret) {
      this.capsAtPress = this.caps();
      const base = spec.value!;
      this.delayTimer = this.clock.setTimeout(() => {
        this.delayTimer = null;
        if (this.state.pressedKey !== id) return;
        const shown = this.capsAtPress ? options.map(toUpper) : [...options];
        this.update({ strip: { keyId: id, base, options: shown, selected: -1 } });
      }, LONG_PRESS_MS);
    }
  }

  /** The pointer moved over an accent option (or elsewhere: null keeps the selection). */
  hover(optionIndex: number | null): void {
    const strip = this.state.strip;
    if (!strip || optionIndex === null || optionIndex === strip.selected) return;
    if (optionIndex < 0 || optionIndex >= strip.options.length) return;
    this.update({ strip: { ...strip, selected: optionIndex } });
  }

  release(spec: KeySpec, info: ReleaseInfo): void {
    if (spec.kind === "gap") return;
    this.clearTimers();
    const strip = this.state.strip;
    this.update({ pressedKey: null, strip: null });

    if (strip) {
      const under = info.optionIndex ?? null;
      const chosen = under !== null && under >= 0 && under < strip.options.length ? under : strip.selected;
      if (chosen >= 0) {
        this.update({ acutePending: false });
        this.callbacks.onInsert(strip.options[chosen]!);
        this.applyAutoCapitals();
      } else {
        this.typeCharacter(strip.base);
      }
      return;
    }

    if (spec.kind === "backspace") {
      this.applyAutoCapitals();
      return;
    }
    if (!info.inside) return;

    switch (spec.kind) {
      case "char":
        this.typeCharacter(spec.value ?? "");
        break;
      case "space":
        if (this.state.acutePending) {
          this.update({ acutePending: false });
          this.callbacks.onInsert(ACUTE_MARK);
        } else {
          this.callbacks.onInsert(" ");
        }
        this.applyAutoCapitals();
        break;
      case "dead-acute":
        if (this.state.acutePending) {
          this.update({ acutePending: false });
          this.callbacks.onInsert(ACUTE_MARK);
        } else {
          this.update({ acutePending: true });
        }
        break;
      case "shift": {
        const now = this.clock.now();
        const since = now - this.lastShiftRelease;
        this.lastShiftRelease = now;
        const next: ShiftState =
          this.state.shift === "off" ? "once" : this.state.shift === "once" && since < DOUBLE_SHIFT_MS ? "locked" : "off";
        this.update({ shift: next });
        break;
      }
      case "page":
        if (spec.to) this.update({ page: spec.to });
        break;
      case "enter":
        this.update({ acutePending: false });
        this.callbacks.onEnter();
        break;
      case "hide":
        this.callbacks.onHide();
        break;
    }
  }

  cancel(): void {
    this.clearTimers();
    this.update({ pressedKey: null, strip: null });
  }

  dispose(): void {
    this.clearTimers();
    this.listeners.clear();
  }

  private typeCharacter(value: string): void {
    let text = keyCaption(value, this.caps());
    if (this.state.acutePending) text = composeAcute(text);
    this.update({ acutePending: false });
    this.callbacks.onInsert(text);
    this.applyAutoCapitals();
  }

  private applyAutoCapitals(): void {
    if (this.state.shift === "locked") return;
    this.update({ shift: autoShift(this.layout.capitalize, this.textBeforeCursor()) });
  }

  private textBeforeCursor(): string {
    try {
      return this.callbacks.getTextBeforeCursor?.() ?? "";
    } catch {
      return "";
    }
  }

  private freshState(): PanelState {
    return {
      page: "letters",
      shift: autoShift(this.layout.capitalize, this.textBeforeCursor()),
      acutePending: false,
      pressedKey: null,
      strip: null,
    };
  }

  private clearTimers(): void {
    if (this.delayTimer !== null) this.clock.clearTimeout(this.delayTimer);
    if (this.repeatTimer !== null) this.clock.clearInterval(this.repeatTimer);
    this.delayTimer = null;
    this.repeatTimer = null;
  }

  private update(patch: Partial<PanelState>): void {
    const next = { ...this.state, ...patch };
    const changed = (Object.keys(patch) as (keyof PanelState)[]).some((k) => next[k] !== this.state[k]);
    if (!changed) return;
    this.state = next;
    for (const listener of this.listeners) listener();
  }
}
