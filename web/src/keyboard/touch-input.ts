/**
 * Engines differ in what a finger produces: Chromium sends pointer events of type "touch" before the
 * touch events, while WebKitGTK sends touch events only and, once a tap ends, pointer and mouse
 * events of type "mouse" at the same point, even when the touch start was cancelled. This tells
 * those mouse events apart from a real mouse.
 */

/** How long after a finger lifts its compatibility mouse events may still arrive. */
export const COMPAT_MOUSE_MS = 1000;
/** How far from the finger they may land, in CSS pixels. */
export const COMPAT_MOUSE_PX = 24;

export class CompatMouseFilter {
  private touching = false;
  // Where fingers went down and lifted lately: under quick taps the mouse events of one finger
  // may come after the next finger.
  private recent: { x: number; y: number; at: number }[] = [];

  constructor(private readonly now: () => number = Date.now) {}

  /** Follows touchstart, touchend and touchcancel. */
  touch(event: TouchEvent): void {
    const at = this.now();
    this.recent = this.recent.filter((p) => at - p.at <= COMPAT_MOUSE_MS);
    for (const t of Array.from(event.changedTouches ?? [])) this.recent.push({ x: t.clientX, y: t.clientY, at });
    // The whole list of fingers still down, so a lost end cannot leave a finger down for ever.
    this.touching = (event.touches?.length ?? 0) > 0;
  }

  /** True for a mouse press that a finger caused rather than a mouse. */
  isCompat(event: { pointerType?: string; clientX: number; clientY: number }): boolean {
    if (event.pointerType !== undefined && event.pointerType !== "mouse") return false;
    if (this.touching) return true;
    const at = this.now();
    return this.recent.some(
      (p) =>
        at - p.at <= COMPAT_MOUSE_MS &&
        Math.abs(event.clientX - p.x) <= COMPAT_MOUSE_PX &&
        Math.abs(event.clientY - p.y) <= COMPAT_MOUSE_PX,
    );
  }
}
