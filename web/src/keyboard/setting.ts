import type { ShowSetting } from "./controller-core";

export const SETTING_KEY = "kurlo.pos.on-screen-keyboard";
export const COARSE_POINTER_QUERY = "(any-pointer: coarse)";

export interface OnScreenKeyboardSetting {
  enabled: boolean;
  show: ShowSetting;
}

export interface SettingsStore {
  get: (key: string) => string | null | undefined;
  subscribe?: (listener: (key: string | null) => void) => (() => void) | void;
}

export function defaultSetting(hasTouch: boolean): OnScreenKeyboardSetting {
  return hasTouch ? { enabled: true, show: "touch" } : { enabled: false, show: "always" };
}

/** The stored setting when it is well formed, else the default for the device. */
export function readKeyboardSetting(store: SettingsStore | null | undefined, hasTouch: boolean): OnScreenKeyboardSetting {
  let text: string | null | undefined;
  try {
    text = store?.get(SETTING_KEY);
  } catch {
    text = null;
  }
  if (typeof text === "string") {
    try {
      const parsed: unknown = JSON.parse(text);
      if (typeof parsed === "object" && parsed !== null) {
        const { enabled, show } = parsed as Record<string, unknown>;
        if (typeof enabled === "boolean" && (show === "touch" || show === "always")) return { enabled, show };
      }
    } catch {
      // Not JSON: the default applies.
    }
  }
  return defaultSetting(hasTouch);
}

export function detectTouch(win: Window | undefined = globalThis.window): boolean {
  if (!win) return false;
  const coarse = typeof win.matchMedia === "function" && win.matchMedia(COARSE_POINTER_QUERY).matches;
  return coarse || (win.navigator?.maxTouchPoints ?? 0) > 0;
}
