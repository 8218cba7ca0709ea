/**
 * Engines differ in what a finger produces: Chromium sends pointer events of type "touch" before the
 * touch events, while WebKitGTK sends touch events only, followed (when the touch start was not
 * cancelled, or by the X server's pointer emulation) by mouse events at the same point. This tells
 * those mouse events apart from a real mouse.
 */

/** How long after a finger lifts its compatibility mouse events may still arrive. */
export const COMPAT_MOUSE_MS = 1000;
/** How far from the finger they may land, in CSS pixels. */
export const COMPAT_MOUSE_PX = 24;

export class CompatMouseFilter {
  private touching = false;
  private lastX = Number.NaN;
  private lastY = Number.NaN;
  private lastEnd = Number.NEGATIVE_INFINITY;

  constructor(private readonly now: () => number = Date.now) {}

  /** Follows touchstart, touchend and touchcancel. */
  touch(event: TouchEvent): void {
    const touch = event.changedTouches?.[0];
    if (touch) {
      this.lastX = touch.clientX;
      this.lastY = touch.clientY;
    }
    // The whole list of fingers still down, so a lost end cannot leave a finger down for ever.
    this.touching = (event.touches?.length ?? 0) > 0;
    if (event.type !== "touchstart") this.lastEnd = this.now();
  }

  /** True for a mouse press that a finger caused rather than a mouse. */
  isCompat(event: { pointerType?: string; clientX: number; clientY: number }): boolean {
    if (event.pointerType !== undefined && event.pointerType !== "mouse") return false;
    if (this.touching) return true;
    if (this.now() - this.lastEnd > COMPAT_MOUSE_MS) return false;
    const dx = Math.abs(event.clientX - this.lastX);
    const dy = Math.abs(event.clientY - this.lastY);
    return dx <= COMPAT_MOUSE_PX && dy <= COMPAT_MOUSE_PX;
  }
}
