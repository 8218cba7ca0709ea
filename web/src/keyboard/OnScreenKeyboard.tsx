import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type TouchEvent as ReactTouchEvent,
} from "react";
import { cn } from "../lib/cn";
import { KeyboardKey } from "./KeyboardKey";
import { KEYPAD_KINDS, type KeyboardLayout } from "./layout";
import { keyId, keyRows, type KeySpec } from "./keys";
import { KeyboardPanelModel, type PanelCallbacks } from "./panel-model";
import { CompatMouseFilter } from "./touch-input";

/** What holds the pressed key down: a pointer, or a finger known only through touch events. */
type PressOwner = { pointerId: number; finger: boolean } | { touchId: number };

function touchOf(event: ReactTouchEvent, owner: PressOwner | null): { clientX: number; clientY: number } | null {
  if (!owner || !("touchId" in owner)) return null;
  return Array.from(event.changedTouches).find((t) => t.identifier === owner.touchId) ?? null;
}

export interface OnScreenKeyboardProps {
  layout: KeyboardLayout;
  onInsert: (text: string) => void;
  onDelete: () => void;
  onEnter: () => void;
  onHide: () => void;
  getTextBeforeCursor?: () => string;
  onHeightChange?: (px: number) => void;
  className?: string;
}

function accentIndexAt(doc: Document, x: number, y: number): number | null {
  if (typeof doc.elementFromPoint !== "function") return null;
  const option = doc.elementFromPoint(x, y)?.closest("[data-accent-index]");
  if (!option) return null;
  const index = Number(option.getAttribute("data-accent-index"));
  return Number.isInteger(index) ? index : null;
}

function pointInside(element: Element, x: number, y: number): boolean {
  const rect = element.getBoundingClientRect();
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}

/** The keyboard drawn by the page itself; it never takes focus from the field. */
export function OnScreenKeyboard({
  layout,
  onInsert,
  onDelete,
  onEnter,
  onHide,
  getTextBeforeCursor,
  onHeightChange,
  className,
}: OnScreenKeyboardProps) {
  const callbacks: PanelCallbacks = {
    onInsert,
    onDelete,
    onEnter,
    onHide,
    getTextBeforeCursor: getTextBeforeCursor ?? (() => ""),
  };
  const [model] = useState(() => new KeyboardPanelModel(layout, callbacks));
  model.setCallbacks(callbacks);
  useLayoutEffect(() => {
    model.setLayout(layout);
  }, [model, layout]);
  useEffect(() => () => model.dispose(), [model]);

  const state = useSyncExternalStore(
    (listener) => model.subscribe(listener),
    () => model.getState(),
  );

  const rootRef = useRef<HTMLDivElement | null>(null);
  const ownerRef = useRef<PressOwner | null>(null);
  const [compat] = useState(() => new CompatMouseFilter());
  const heightRef = useRef(onHeightChange);
  heightRef.current = onHeightChange;

  useLayoutEffect(() => {
    const root = rootRef.current;
    if (!root) return;
    const report = () => heightRef.current?.(root.getBoundingClientRect().height);
    report();
    let observer: ResizeObserver | null = null;
    if (typeof ResizeObserver === "function") {
      observer = new ResizeObserver(report);
      observer.observe(root);
    }
    // Touch starts must be cancelled by a non-passive listener, which React does not attach.
    const stopTouch = (event: TouchEvent) => {
      if (event.cancelable) event.preventDefault();
    };
    root.addEventListener("touchstart", stopTouch, { passive: false });
    return () => {
      observer?.disconnect();
      root.removeEventListener("touchstart", stopTouch);
      heightRef.current?.(0);
    };
  }, []);

  const keepFocus = (event: ReactPointerEvent | ReactMouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
  };

  const rows = keyRows(layout.kind, state.page);
  const caps = state.shift !== "off";
  const keypad = KEYPAD_KINDS.has(layout.kind);

  const release = (id: string, spec: KeySpec, key: Element, x: number, y: number) => {
    const current = model.getState();
    ownerRef.current = null;
    if (current.pressedKey !== id) return;
    model.release(spec, {
      inside: pointInside(key, x, y),
      optionIndex: current.strip ? accentIndexAt(document, x, y) : null,
    });
  };
  const hover = (x: number, y: number) => {
    if (model.getState().strip) model.hover(accentIndexAt(document, x, y));
  };
  const ownedBy = (event: ReactPointerEvent) => {
    const owner = ownerRef.current;
    return owner !== null && "pointerId" in owner && owner.pointerId === event.pointerId;
  };
  const cancel = () => {
    ownerRef.current = null;
    model.cancel();
  };

  // A finger arrives as pointer events where the engine has touch pointers (they come first), and
  // only as touch events elsewhere; each finger is taken from one of the two, never both, and the
  // mouse events that follow a finger are not a second press.
  const handlers = (id: string, spec: KeySpec) => ({
    onPointerDown: (event: ReactPointerEvent<HTMLElement>) => {
      event.preventDefault();
      if (compat.isCompat(event)) return;
      try {
        event.currentTarget.setPointerCapture(event.pointerId);
      } catch {
        // Capture is a convenience; release still reaches the key without it.
      }
      ownerRef.current = { pointerId: event.pointerId, finger: event.pointerType !== "mouse" };
      model.press(id, spec);
    },
    onPointerMove: (event: ReactPointerEvent<HTMLElement>) => {
      if (ownedBy(event)) hover(event.clientX, event.clientY);
    },
    onPointerUp: (event: ReactPointerEvent<HTMLElement>) => {
      if (ownedBy(event)) release(id, spec, event.currentTarget, event.clientX, event.clientY);
    },
    onPointerCancel: (event: ReactPointerEvent<HTMLElement>) => {
      if (ownedBy(event)) cancel();
    },
    onTouchStart: (event: ReactTouchEvent<HTMLElement>) => {
      compat.touch(event.nativeEvent);
      const owner = ownerRef.current;
      if (owner && "finger" in owner && owner.finger) return;
      const touch = event.changedTouches[0];
      if (!touch) return;
      ownerRef.current = { touchId: touch.identifier };
      model.press(id, spec);
    },
    onTouchMove: (event: ReactTouchEvent<HTMLElement>) => {
      const touch = touchOf(event, ownerRef.current);
      if (touch) hover(touch.clientX, touch.clientY);
    },
    onTouchEnd: (event: ReactTouchEvent<HTMLElement>) => {
      compat.touch(event.nativeEvent);
      const touch = touchOf(event, ownerRef.current);
      if (touch) release(id, spec, event.currentTarget, touch.clientX, touch.clientY);
    },
    onTouchCancel: (event: ReactTouchEvent<HTMLElement>) => {
      compat.touch(event.nativeEvent);
      if (touchOf(event, ownerRef.current)) cancel();
    },
  });

  return (
    <div
      ref={rootRef}
      data-on-screen-keyboard=""
      role="group"
      aria-label="Teclado en pantalla"
      data-layout={layout.kind}
      className={cn("osk-root", className)}
      onPointerDown={keepFocus}
      onMouseDown={keepFocus}
    >
      <div className={cn("osk-rows", keypad && "osk-rows--keypad")}>
        {rows.map((row, r) => (
          <div className="osk-row" key={`${state.page}-${r}`}>
            {row.map((spec, i) => {
              const id = keyId(state.page, r, i);
              const pressed = state.pressedKey === id;
              const preview =
                pressed && spec.kind === "char" && !spec.prominent && !layout.secret && state.strip === null;
              return (
                <KeyboardKey
                  key={id}
                  spec={spec}
                  caps={caps}
                  shift={state.shift}
                  deadPending={state.acutePending}
                  enterLabel={layout.enter.label}
                  pressed={pressed}
                  preview={preview}
                  strip={state.strip?.keyId === id ? state.strip : null}
                  {...handlers(id, spec)}
                />
              );
            })}
          </div>
        ))}
      </div>
    </div>
  );
}
