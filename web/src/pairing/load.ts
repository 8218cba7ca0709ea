import type { InvokeFn } from "../lib/shell";
import { tenantSiteAddress } from "./address";

export const SLUG_STORAGE_KEY = "pos_terminal_slug";
export const FORGET_FRAGMENT = "#olvidar";

export interface PageEnvironment {
  location: Pick<Location, "hash" | "pathname" | "replace">;
  history: Pick<History, "replaceState" | "state">;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  invoke: InvokeFn;
  domain: string;
}

export type LoadRoad = "pairing" | "updating";

function readSlug(storage: PageEnvironment["storage"]): string {
  try {
    return storage?.getItem(SLUG_STORAGE_KEY) ?? "";
  } catch {
    return "";
  }
}

/**
 * Decides what one load of the pairing page does. On the "updating" road it asks the shell to
 * update itself and then leaves for the stored tenant's site, whatever the update answered.
 */
export function startPairingPage(
  env: PageEnvironment,
  onUpdating: () => void = () => {},
): LoadRoad {
  if (env.location.hash === FORGET_FRAGMENT) {
    try {
      env.storage?.removeItem(SLUG_STORAGE_KEY);
    } catch {
      // A storage that cannot be written leaves nothing to forget.
    }
    env.history.replaceState(env.history.state, "", env.location.pathname);
    return "pairing";
  }

  const slug = readSlug(env.storage);
  if (slug === "") return "pairing";

  onUpdating();
  const leave = () => env.location.replace(tenantSiteAddress(slug, env.domain));
  let settled: Promise<unknown>;
  try {
    settled = Promise.resolve(env.invoke("apply_update", {}));
  } catch (error) {
    settled = Promise.reject(error);
  }
  settled.then(leave, leave);
  return "updating";
}

/** Stores the confirmed tenant and opens its site; the next load checks for updates. */
export function confirmTenant(env: Pick<PageEnvironment, "location" | "storage" | "domain">, slug: unknown): void {
  if (typeof slug !== "string" || slug === "") return;
  env.storage?.setItem(SLUG_STORAGE_KEY, slug);
  env.location.replace(tenantSiteAddress(slug, env.domain));
}

export function browserEnvironment(invoke: InvokeFn, domain: string): PageEnvironment {
  let storage: Storage | null = null;
  try {
    storage = window.localStorage;
  } catch {
    storage = null;
  }
  return { location: window.location, history: window.history, storage, invoke, domain };
}
