export const SCANNER_GAP_MS = 50;
export const SCANNER_MIN_RUN = 6;
export const QUIET_MS = 120;

export interface TypingDetectorOptions {
  onPhysicalTyping: () => void;
  now?: () => number;
  schedule?: (callback: () => void, delayMs: number) => unknown;
  cancel?: (handle: unknown) => void;
}

export interface TypingDetector {
  handleKey: (key: string) => void;
  dispose: () => void;
}

/**
 * Tells a cashier on a physical keyboard from a barcode scanner: a scanner types six or more
 * characters at most 50 ms apart and ends with Enter; anything slower or shorter is a person.
 */
export function createTypingDetector({
  onPhysicalTyping,
  now = () => Date.now(),
  schedule = (callback, delayMs) => globalThis.setTimeout(callback, delayMs),
  cancel = (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
}: TypingDetectorOptions): TypingDetector {
  let count = 0;
  let lastKeyAt = 0;
  let timer: unknown = null;

  const stopTimer = () => {
    if (timer !== null) cancel(timer);
    timer = null;
  };

  const handleKey = (key: string) => {
    const at = now();
    if (key === "Enter") {
      const fromScanner = count >= SCANNER_MIN_RUN && at - lastKeyAt <= SCANNER_GAP_MS;
      count = 0;
      stopTimer();
      lastKeyAt = at;
      if (!fromScanner) onPhysicalTyping();
      return;
    }
    if (key.length !== 1 && key !== "Backspace") return;

    if (count > 0 && at - lastKeyAt > SCANNER_GAP_MS) {
      count = 0;
      stopTimer();
      onPhysicalTyping();
    }
    count += 1;
    lastKeyAt = at;
    stopTimer();
    timer = schedule(() => {
      timer = null;
      const run = count;
      count = 0;
      if (run >= 1 && run < SCANNER_MIN_RUN) onPhysicalTyping();
    }, QUIET_MS);
  };

  return {
    handleKey,
    dispose: () => {
      stopTimer();
      count = 0;
      lastKeyAt = 0;
    },
  };
}
