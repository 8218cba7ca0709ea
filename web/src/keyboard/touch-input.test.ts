import { describe, expect, it } from "vitest";
import { CompatMouseFilter, COMPAT_MOUSE_MS } from "./touch-input";

type Step =
  | { finger: "down" | "up"; x: number; y: number; ms?: number }
  | { mouse: string; x: number; y: number; ms?: number; compat: boolean };

function touchEvent(type: string, x: number, y: number, down: number): TouchEvent {
  const point = { identifier: 0, clientX: x, clientY: y };
  return { type, changedTouches: [point], touches: Array(down).fill(point) } as unknown as TouchEvent;
}

describe("CompatMouseFilter", () => {
  const tap = (x: number, y: number, ms = 0): Step[] => [
    { finger: "down", x, y, ms },
    { finger: "up", x, y, ms: 60 },
  ];
  it.each<[string, Step[]]>([
    ["a mouse with no finger before it", [{ mouse: "mouse", x: 10, y: 10, compat: false }]],
    ["mouse events while a finger is down", [{ finger: "down", x: 10, y: 10 }, { mouse: "mouse", x: 400, y: 300, compat: true }]],
    ["the mouse events right after a tap", [...tap(10, 10), { mouse: "mouse", x: 12, y: 9, ms: 5, compat: true }]],
    [
      "a tap's mouse events arriving after the next tap elsewhere",
      [...tap(10, 10), ...tap(200, 10, 30), { mouse: "mouse", x: 10, y: 10, ms: 5, compat: true }],
    ],
    ["a mouse elsewhere right after a tap", [...tap(10, 10), { mouse: "mouse", x: 200, y: 10, ms: 5, compat: false }]],
    ["a mouse at the tap's point once the tap is long over", [...tap(10, 10), { mouse: "mouse", x: 10, y: 10, ms: COMPAT_MOUSE_MS + 1, compat: false }]],
    ["a pen or touch pointer is never a mouse", [{ finger: "down", x: 10, y: 10 }, { mouse: "touch", x: 10, y: 10, compat: false }, { mouse: "pen", x: 10, y: 10, compat: false }]],
  ])("%s", (_, steps) => {
    let now = 1_000;
    const filter = new CompatMouseFilter(() => now);
    let down = 0;
    for (const step of steps) {
      now += step.ms ?? 0;
      if ("finger" in step) {
        down += step.finger === "down" ? 1 : -1;
        filter.touch(touchEvent(step.finger === "down" ? "touchstart" : "touchend", step.x, step.y, down));
      } else {
        expect(filter.isCompat({ pointerType: step.mouse, clientX: step.x, clientY: step.y })).toBe(step.compat);
      }
    }
  });
});
