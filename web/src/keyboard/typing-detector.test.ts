import { describe, expect, it } from "vitest";
import { createTypingDetector } from "./typing-detector";

/** A detector on a hand-driven clock; `at` moves time forward and fires due timers. */
function harness() {
  let now = 0;
  const timers = new Map<number, { due: number; fn: () => void }>();
  let nextId = 1;
  let reports: number[] = [];
  const detector = createTypingDetector({
    onPhysicalTyping: () => reports.push(now),
    now: () => now,
    schedule: (fn, delay) => {
      const id = nextId++;
      timers.set(id, { due: now + delay, fn });
      return id;
    },
    cancel: (id) => void timers.delete(id as number),
  });
  const advance = (to: number) => {
    for (;;) {
      const due = [...timers.entries()].filter(([, t]) => t.due <= to).sort((a, b) => a[1].due - b[1].due)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = due[1].due;
      due[1].fn();
    }
    now = to;
  };
  const key = (at: number, name: string) => {
    advance(at);
    detector.handleKey(name);
  };
  return { key, advance, detector, reports: () => reports, reset: () => (reports = []) };
}

describe("createTypingDetector", () => {
  it("lets a scanner of six characters 20 ms apart ending in Enter pass", () => {
    const h = harness();
    "123456".split("").forEach((c, i) => h.key(i * 20, c));
    h.key(120, "Enter");
    h.advance(1000);
    expect(h.reports()).toEqual([]);
  });

  it("reports five fast digits when Enter arrives", () => {
    const h = harness();
    "12345".split("").forEach((c, i) => h.key(i * 20, c));
    h.key(100, "Enter");
    expect(h.reports()).toEqual([100]);
    h.advance(1000);
    expect(h.reports()).toEqual([100]);
  });

  it("reports a run at its first gap over 50 ms", () => {
    const h = harness();
    [0, 20, 40, 100, 120, 140, 160].forEach((at, i) => h.key(at, String(i)));
    expect(h.reports()).toEqual([100]);
  });

  it("reports one key press 120 ms later", () => {
    const h = harness();
    h.key(0, "a");
    h.advance(119);
    expect(h.reports()).toEqual([]);
    h.advance(120);
    expect(h.reports()).toEqual([120]);
  });

  it("counts Enter alone and Backspace as typing, ignores other keys", () => {
    const h = harness();
    h.key(0, "Enter");
    expect(h.reports()).toEqual([0]);
    h.key(500, "Shift");
    h.key(510, "ArrowLeft");
    h.key(520, "Tab");
    h.advance(2000);
    expect(h.reports()).toEqual([0]);
    h.key(3000, "Backspace");
    h.advance(4000);
    expect(h.reports()).toEqual([0, 3120]);
  });

  it("does not report a fast run of six that ends in silence, and dispose cancels the timer", () => {
    const h = harness();
    "abcdef".split("").forEach((c, i) => h.key(i * 10, c));
    h.advance(1000);
    expect(h.reports()).toEqual([]);
    h.key(2000, "x");
    h.detector.dispose();
    h.advance(5000);
    expect(h.reports()).toEqual([]);
  });
});
