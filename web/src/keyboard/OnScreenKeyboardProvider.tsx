import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { DESKTOP_PLATFORM, detectShellBridge } from "../lib/shell";
import { KeyboardController } from "./KeyboardController";
import { COARSE_POINTER_QUERY, SETTING_KEY, detectTouch, readKeyboardSetting, type SettingsStore } from "./setting";

function subscribeTouch(onChange: () => void): () => void {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return () => {};
  const query = window.matchMedia(COARSE_POINTER_QUERY);
  query.addEventListener?.("change", onChange);
  return () => query.removeEventListener?.("change", onChange);
}

function useHasTouch(): boolean {
  return useSyncExternalStore(subscribeTouch, () => detectTouch(), () => false);
}

function useStoreVersion(store: SettingsStore | undefined): number {
  const [version, setVersion] = useState(0);
  useEffect(() => {
    if (!store?.subscribe) return;
    const unsubscribe = store.subscribe((key) => {
      if (key === null || key === SETTING_KEY) setVersion((v) => v + 1);
    });
    return typeof unsubscribe === "function" ? unsubscribe : undefined;
  }, [store]);
  return version;
}

export interface OnScreenKeyboardProviderProps {
  children: ReactNode;
  store?: SettingsStore;
  forceShell?: boolean;
}

/** Runs the on-screen keyboard around a page, inside the desktop shell and when enabled. */
export function OnScreenKeyboardProvider({ children, store, forceShell = false }: OnScreenKeyboardProviderProps) {
  const hasTouch = useHasTouch();
  useStoreVersion(store);
  const setting = readKeyboardSetting(store, hasTouch);
  const inShell = typeof window !== "undefined" && detectShellBridge(window)?.platform === DESKTOP_PLATFORM;
  const active = (inShell || forceShell) && setting.enabled;
  return (
    <>
      {children}
      {active ? <KeyboardController show={setting.show} hasTouch={hasTouch} /> : null}
    </>
  );
}
