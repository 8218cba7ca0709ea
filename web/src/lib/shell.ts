/** The fixed platform token of the desktop shell (get_shell_capabilities answers the same text). */
export const DESKTOP_PLATFORM = "kurlo-desktop";

export type InvokeFn = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
type Unlisten = () => void;

export interface ShellBridge {
  platform: string;
  invoke: InvokeFn;
  emit: (event: string, payload?: unknown) => Promise<void> | void;
  listen: (event: string, handler: (event: { event: string; payload: unknown }) => void) => Promise<Unlisten>;
}

interface DesktopGlobal {
  core?: { invoke?: unknown };
  event?: { emit?: unknown; listen?: unknown };
}

interface MobileGlobal {
  invoke?: unknown;
  emit?: unknown;
  listen?: unknown;
}

declare global {
  interface Window {
    __KURLO_DESKTOP__?: DesktopGlobal;
    __KURLO_SHELL__?: MobileGlobal;
    __KURLO_MONITOR_NUMBER__?: unknown;
  }
}

const noListen = async (): Promise<Unlisten> => () => {};

/** Recognises the host shell of the page, if any. */
export function detectShellBridge(win: Window | undefined = globalThis.window): ShellBridge | null {
  if (!win) return null;
  const desktop = win.__KURLO_DESKTOP__;
  if (desktop !== undefined && desktop !== null) {
    const invoke = desktop.core?.invoke;
    if (typeof invoke !== "function") return null;
    const events = desktop.event;
    return {
      platform: DESKTOP_PLATFORM,
      invoke: (command, args) => (invoke as InvokeFn).call(desktop.core, command, args ?? {}),
      emit: (name, payload) =>
        typeof events?.emit === "function" ? events.emit.call(events, name, payload) : undefined,
      listen: (name, handler) =>
        typeof events?.listen === "function" ? events.listen.call(events, name, handler) : noListen(),
    };
  }
  const mobile = win.__KURLO_SHELL__;
  if (mobile && typeof mobile.invoke === "function") {
    const invoke = mobile.invoke as InvokeFn;
    return {
      platform: "android",
      invoke: (command, args) => invoke.call(mobile, command, args ?? {}),
      emit: (name, payload) =>
        typeof mobile.emit === "function" ? mobile.emit.call(mobile, name, payload) : undefined,
      listen: (name, handler) =>
        typeof mobile.listen === "function" ? mobile.listen.call(mobile, name, handler) : noListen(),
    };
  }
  return null;
}

/** Calls a command of the desktop shell; rejects when the page does not run inside it. */
export const invokeShell: InvokeFn = async (command, args) => {
  const invoke = globalThis.window?.__KURLO_DESKTOP__?.core?.invoke;
  if (typeof invoke !== "function") throw new Error("shell unavailable");
  return (invoke as InvokeFn).call(globalThis.window.__KURLO_DESKTOP__!.core, command, args ?? {});
};
