import { ArrowBigUp, ArrowBigUpDash, ChevronDown, Delete } from "lucide-react";
import {
  useLayoutEffect,
  useRef,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
  type TouchEvent as ReactTouchEvent,
} from "react";
import { cn } from "../lib/cn";
import { keyCaption, type KeySpec, type ShiftState } from "./keys";
import type { AccentStrip } from "./panel-model";

type PointerHandler = (event: ReactPointerEvent<HTMLElement>) => void;
type TouchHandler = (event: ReactTouchEvent<HTMLElement>) => void;

export interface KeyboardKeyProps {
  spec: KeySpec;
  caps: boolean;
  shift: ShiftState;
  deadPending: boolean;
  enterLabel: string;
  pressed: boolean;
  preview: boolean;
  strip: AccentStrip | null;
  onPointerDown: PointerHandler;
  onPointerMove: PointerHandler;
  onPointerUp: PointerHandler;
  onPointerCancel: PointerHandler;
  // For engines whose fingers produce touch events but no touch pointers.
  onTouchStart?: TouchHandler;
  onTouchMove?: TouchHandler;
  onTouchEnd?: TouchHandler;
  onTouchCancel?: TouchHandler;
}

const ICON = "size-6 shrink-0";
const EDGE_MARGIN = 4;

/** Centred over its key, but moved sideways when that would put it past the window's edge. */
function AccentOptions({ strip }: { strip: AccentStrip }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.transform = "";
    const rect = el.getBoundingClientRect();
    const width = el.ownerDocument.documentElement.clientWidth;
    let shift = 0;
    if (rect.left < EDGE_MARGIN) shift = EDGE_MARGIN - rect.left;
    else if (rect.right > width - EDGE_MARGIN) shift = width - EDGE_MARGIN - rect.right;
    if (shift !== 0) el.style.transform = `translateX(calc(-50% + ${Math.round(shift)}px))`;
  }, [strip.options]);
  return (
    <div ref={ref} className="osk-accents" role="listbox" aria-label="Acentos">
      {strip.options.map((option, index) => (
        <div
          key={option}
          className={cn("osk-accent", index === strip.selected && "osk-accent--selected")}
          role="option"
          aria-selected={index === strip.selected}
          data-accent-index={index}
        >
          {option}
        </div>
      ))}
    </div>
  );
}

function keyFace(spec: KeySpec, caps: boolean, shift: ShiftState, enterLabel: string) {
  switch (spec.kind) {
    case "char":
      return { caption: keyCaption(spec.value ?? "", caps) as ReactNode, name: keyCaption(spec.value ?? "", caps) };
    case "shift":
      return {
        caption:
          shift === "locked" ? (
            <ArrowBigUpDash className={ICON} aria-hidden="true" fill="currentColor" />
          ) : (
            <ArrowBigUp className={ICON} aria-hidden="true" fill={shift === "once" ? "currentColor" : "none"} />
          ),
        name: shift === "locked" ? "Mayúsculas fijas" : "Mayúsculas",
      };
    case "backspace":
      return { caption: <Delete className={ICON} aria-hidden="true" />, name: "Borrar" };
    case "enter":
      return { caption: enterLabel, name: enterLabel };
    case "space":
      return { caption: "espacio", name: "Espacio" };
    case "hide":
      return { caption: <ChevronDown className={ICON} aria-hidden="true" />, name: "Ocultar teclado" };
    case "dead-acute":
      return { caption: "´", name: "Acento" };
    case "page":
      return { caption: spec.label ?? "", name: spec.to === "symbols" ? "Números y símbolos" : "Letras" };
    default:
      return { caption: null, name: "" };
  }
}

/** One key of the on-screen keyboard. */
export function KeyboardKey({
  spec,
  caps,
  shift,
  deadPending,
  enterLabel,
  pressed,
  preview,
  strip,
  onPointerDown,
  onPointerMove,
  onPointerUp,
  onPointerCancel,
  onTouchStart,
  onTouchMove,
  onTouchEnd,
  onTouchCancel,
}: KeyboardKeyProps) {
  const grow = { flexGrow: spec.width ?? 1 };
  if (spec.kind === "gap") {
    return <div className="osk-gap" style={grow} aria-hidden="true" inert />;
  }
  const { caption, name } = keyFace(spec, caps, shift, enterLabel);
  const active = (spec.kind === "shift" && shift !== "off") || (spec.kind === "dead-acute" && deadPending);
  const announcesPressed = spec.kind === "shift" || spec.kind === "dead-acute";
  return (
    <button
      type="button"
      tabIndex={-1}
      data-key={spec.kind === "char" ? spec.value : spec.kind}
      aria-label={name}
      aria-pressed={announcesPressed ? active : undefined}
      className={cn(
        "osk-key",
        spec.kind !== "char" && spec.kind !== "space" && spec.kind !== "dead-acute" && "osk-key--fn",
        spec.kind === "enter" && "osk-key--enter",
        spec.kind === "char" && spec.prominent && "osk-key--prominent",
        active && "osk-key--active",
        pressed && "osk-key--pressed",
      )}
      style={grow}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerCancel}
      onTouchStart={onTouchStart}
      onTouchMove={onTouchMove}
      onTouchEnd={onTouchEnd}
      onTouchCancel={onTouchCancel}
      onContextMenu={(event) => event.preventDefault()}
    >
      {caption}
      {preview ? (
        <span className="osk-preview" data-osk-preview="" aria-hidden="true">
          {caption}
        </span>
      ) : null}
      {strip ? <AccentOptions strip={strip} /> : null}
    </button>
  );
}
