import { deleteBackward, insertIntoField, syntheticEvents, textBeforeCursor } from "./field";
import {
  ABSENT_INPUT_MODE,
  SAVED_INPUT_MODE_ATTR,
  chooseKeyboardLayout,
  isTextField,
  type KeyboardLayout,
  type TextField,
} from "./layout";
import { CompatMouseFilter } from "./touch-input";
import { createTypingDetector, type TypingDetector } from "./typing-detector";

export type ShowSetting = "touch" | "always";
export type Modality = "mouse" | "touch" | "keyboard";

export interface ShownTarget {
  field: TextField;
  layout: KeyboardLayout;
}

export interface ControllerOptions {
  show: ShowSetting;
  hasTouch: boolean;
}

export const PANEL_MARKER = "data-on-screen-keyboard";
const TOUCH_EVENTS = ["touchstart", "touchend", "touchcancel"] as const;
const MOUSE_EVENTS = ["pointerdown", "pointerup", "mousedown", "mouseup", "click"] as const;
const WATCHED_ATTRIBUTES = [
  "inputmode",
  "type",
  "readonly",
  "disabled",
  "data-keyboard",
  "autocomplete",
  "enterkeyhint",
  "autocapitalize",
];

/** Keeps the system's own touch keyboard away from a field while this one serves it. */
export function swapInputMode(field: Element): void {
  if (!field.hasAttribute(SAVED_INPUT_MODE_ATTR)) {
    field.setAttribute(SAVED_INPUT_MODE_ATTR, field.getAttribute("inputmode") ?? ABSENT_INPUT_MODE);
  }
  if (field.getAttribute("inputmode") !== "none") field.setAttribute("inputmode", "none");
}

export function restoreInputMode(field: Element): void {
  const saved = field.getAttribute(SAVED_INPUT_MODE_ATTR);
  if (saved === null) return;
  field.removeAttribute(SAVED_INPUT_MODE_ATTR);
  if (saved === ABSENT_INPUT_MODE) field.removeAttribute("inputmode");
  else if (field.getAttribute("inputmode") !== saved) field.setAttribute("inputmode", saved);
}

export function submitForm(form: HTMLFormElement): void {
  if (typeof form.requestSubmit === "function") {
    form.requestSubmit();
  } else {
    form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  }
}

/**
 * Follows the focused text field and decides when the on-screen keyboard serves it.
 * The view renders the panel for `target` and routes the panel's operations back here.
 */
export class KeyboardControllerCore {
  tracked: TextField | null = null;
  target: ShownTarget | null = null;
  modality: Modality | null = null;

  private mounted = false;
  private detector: TypingDetector | null = null;
  private observer: MutationObserver | null = null;
  private watched: TextField | null = null;
  private frame: number | null = null;
  private readonly compat = new CompatMouseFilter();
  // Fingers on the panel only: their mouse events may land on the page once the panel has gone.
  private readonly panelCompat = new CompatMouseFilter();

  constructor(
    private readonly doc: Document,
    private options: ControllerOptions,
    private readonly onChange: (target: ShownTarget | null) => void,
  ) {}

  private get win(): Window & typeof globalThis {
    return this.doc.defaultView as Window & typeof globalThis;
  }

  mount(): void {
    if (this.mounted) return;
    this.mounted = true;
    this.detector = createTypingDetector({
      onPhysicalTyping: () => {
        this.modality = "keyboard";
        this.hide();
      },
    });
    this.doc.addEventListener("focusin", this.onFocusIn);
    this.doc.addEventListener("focusout", this.onFocusOut);
    this.doc.addEventListener("pointerdown", this.onPointerDown, true);
    for (const type of TOUCH_EVENTS) this.doc.addEventListener(type, this.onTouch, { capture: true, passive: true });
    for (const type of MOUSE_EVENTS) this.win.addEventListener(type, this.onPanelMouse, true);
    this.win.addEventListener("keydown", this.onKeyDown, true);
    const active = this.doc.activeElement;
    if (isTextField(active)) {
      this.tracked = active;
      this.evaluate(active);
    }
  }

  unmount(): void {
    if (!this.mounted) return;
    this.mounted = false;
    this.detector?.dispose();
    this.detector = null;
    this.doc.removeEventListener("focusin", this.onFocusIn);
    this.doc.removeEventListener("focusout", this.onFocusOut);
    this.doc.removeEventListener("pointerdown", this.onPointerDown, true);
    for (const type of TOUCH_EVENTS) this.doc.removeEventListener(type, this.onTouch, true);
    for (const type of MOUSE_EVENTS) this.win.removeEventListener(type, this.onPanelMouse, true);
    this.win.removeEventListener("keydown", this.onKeyDown, true);
    if (this.tracked) restoreInputMode(this.tracked);
    this.tracked = null;
    this.target = null;
    this.unwatch();
    this.cancelFrame();
    this.setHeight(0);
  }

  setOptions(options: ControllerOptions): void {
    this.options = options;
  }

  mayShow(): boolean {
    return (
      this.options.show === "always" ||
      this.modality === "touch" ||
      (this.modality === null && this.options.hasTouch)
    );
  }

  hide(): void {
    this.setTarget(null);
  }

  insert(text: string): boolean {
    return this.target ? insertIntoField(this.target.field, text) : false;
  }

  deleteBack(): boolean {
    return this.target ? deleteBackward(this.target.field) : false;
  }

  textBeforeCursor(): string {
    return this.target ? textBeforeCursor(this.target.field) : "";
  }

  setHeight(px: number): void {
    this.doc.documentElement.style.setProperty("--osk-height", `${Math.round(px)}px`);
  }

  /** The panel's Enter key: announce it like a real key, then carry out the layout's action. */
  enter(): void {
    const shown = this.target;
    if (!shown) return;
    const { field, layout } = shown;
    const proceed = field.dispatchEvent(this.enterEvent("keydown"));
    field.dispatchEvent(this.enterEvent("keyup"));
    if (proceed) {
      switch (layout.enter.action) {
        case "newline":
          insertIntoField(field, "\n");
          break;
        case "next":
          this.focusNext(field);
          break;
        default:
          if (field.form) submitForm(field.form);
      }
    }
    if (layout.enter.closes) this.hide();
  }

  private enterEvent(type: "keydown" | "keyup"): KeyboardEvent {
    const event = new this.win.KeyboardEvent(type, { key: "Enter", code: "Enter", bubbles: true, cancelable: true });
    syntheticEvents.add(event);
    return event;
  }

  private focusNext(field: TextField): void {
    const scope: ParentNode = field.closest('[role="dialog"]') ?? this.doc;
    const candidates = Array.from(scope.querySelectorAll<TextField>("input, textarea")).filter(
      (el) => el.tabIndex >= 0 && chooseKeyboardLayout(el) !== null,
    );
    const index = candidates.indexOf(field);
    if (index >= 0 && index < candidates.length - 1) {
      candidates[index + 1]!.focus();
    } else if (field.form) {
      submitForm(field.form);
    } else {
      this.hide();
    }
  }

  private evaluate(field: TextField): void {
    const layout = chooseKeyboardLayout(field);
    if (!layout) {
      this.hide();
      return;
    }
    swapInputMode(field);
    if (this.watched === field) this.observer?.takeRecords();
    this.setTarget(this.mayShow() ? { field, layout } : null);
  }

  private release(field: TextField): void {
    if (this.tracked === field) this.tracked = null;
    restoreInputMode(field);
    if (this.target?.field === field) this.hide();
    else this.syncWatch();
  }

  private setTarget(next: ShownTarget | null): void {
    const previous = this.target;
    this.target = next;
    this.syncWatch();
    if (next && (previous?.field !== next.field || previous?.layout.kind !== next.layout.kind)) {
      this.scrollIntoView(next.field);
    }
    if (previous !== next && this.mounted) this.onChange(next);
  }

  private scrollIntoView(field: TextField): void {
    this.cancelFrame();
    const raf = this.win.requestAnimationFrame?.bind(this.win);
    if (!raf) return;
    this.frame = raf(() => {
      this.frame = raf(() => {
        this.frame = null;
        if (typeof field.scrollIntoView === "function") field.scrollIntoView({ block: "nearest" });
      });
    });
  }

  private cancelFrame(): void {
    if (this.frame !== null) this.win.cancelAnimationFrame?.(this.frame);
    this.frame = null;
  }

  private syncWatch(): void {
    if (this.target) this.watch(this.target.field);
    else if (this.watched && this.watched !== this.tracked) this.unwatch();
  }

  private watch(field: TextField): void {
    if (this.watched === field) return;
    this.unwatch();
    const Observer = this.win.MutationObserver;
    if (typeof Observer !== "function") return;
    this.watched = field;
    this.observer = new Observer((records) => this.onAttributes(field, records));
    this.observer.observe(field, { attributes: true, attributeFilter: WATCHED_ATTRIBUTES });
  }

  private unwatch(): void {
    this.observer?.disconnect();
    this.observer = null;
    this.watched = null;
  }

  private onAttributes(field: TextField, records: MutationRecord[]): void {
    if (!this.mounted || field !== this.tracked) return;
    for (const record of records) {
      if (record.attributeName !== "inputmode") continue;
      const mode = field.getAttribute("inputmode");
      if (mode !== "none") field.setAttribute(SAVED_INPUT_MODE_ATTR, mode ?? ABSENT_INPUT_MODE);
    }
    const layout = chooseKeyboardLayout(field);
    if (!layout) {
      restoreInputMode(field);
    } else {
      swapInputMode(field);
    }
    // Our own writes above would come back as changes made by the page.
    this.observer?.takeRecords();
    if (!layout) {
      if (this.target?.field === field) this.hide();
    } else if (this.target?.field === field) {
      this.setTarget({ field, layout });
    }
  }

  private readonly onFocusIn = (event: FocusEvent) => {
    const field = event.target;
    if (!isTextField(field)) return;
    const previous = this.tracked;
    this.tracked = field;
    if (previous && previous !== field) restoreInputMode(previous);
    this.evaluate(field);
  };

  private readonly onFocusOut = (event: FocusEvent) => {
    const field = event.target;
    if (!isTextField(field)) return;
    this.win.setTimeout(() => {
      if (!this.mounted) return;
      if (field.ownerDocument.activeElement !== field) this.release(field);
    }, 0);
  };

  private onPanel(target: EventTarget | null): boolean {
    const el = target as Element | null;
    return !!el && typeof el.closest === "function" && el.closest(`[${PANEL_MARKER}]`) !== null;
  }

  // Engines without touch pointers (WebKitGTK) announce a finger only through touch events.
  private readonly onTouch = (event: TouchEvent) => {
    this.compat.touch(event);
    if (this.onPanel(event.target)) this.panelCompat.touch(event);
    if (event.type === "touchstart") this.pressed(event.target, "touch");
  };

  // A key such as Enter or hide takes the panel away under the finger; the mouse events of that
  // tap would then press whatever lies beneath.
  private readonly onPanelMouse = (event: MouseEvent) => {
    if (this.onPanel(event.target) || !this.panelCompat.isCompat(event as PointerEvent)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };

  private readonly onPointerDown = (event: PointerEvent) => {
    // The mouse events a finger leaves behind keep the finger's modality.
    const mouse = event.pointerType === "mouse" && !this.compat.isCompat(event);
    this.pressed(event.target, mouse ? "mouse" : "touch");
  };

  private pressed(target: EventTarget | null, modality: Modality): void {
    if (this.onPanel(target)) return;
    this.modality = modality;
    const field = this.tracked;
    if (field && target instanceof this.win.Node && (target === field || field.contains(target))) {
      this.win.setTimeout(() => {
        if (this.mounted && this.tracked === field && this.doc.activeElement === field) this.evaluate(field);
      }, 0);
    }
  }

  private readonly onKeyDown = (event: KeyboardEvent) => {
    if (syntheticEvents.has(event)) return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    this.detector?.handleKey(event.key);
  };
}
