import { describe, expect, it, vi } from "vitest";
import { SLUG_STORAGE_KEY, confirmTenant, startPairingPage, type PageEnvironment } from "./load";

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (key: string) => data.get(key) ?? null,
    setItem: (key: string, value: string) => void data.set(key, value),
    removeItem: (key: string) => void data.delete(key),
  };
}

function fakeEnv(hash: string, stored: Record<string, string>, invoke = vi.fn().mockResolvedValue(false)) {
  const storage = memoryStorage(stored);
  const env: PageEnvironment = {
    location: { hash, pathname: "/index.html", replace: vi.fn() },
    history: { state: null, replaceState: vi.fn() },
    storage,
    invoke,
    domain: "tendalo.app",
  };
  return { env, storage, invoke };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("startPairingPage", () => {
  it("updates and then opens the stored tenant's site", async () => {
    let settle!: (value: unknown) => void;
    const invoke = vi.fn(() => new Promise((resolve) => (settle = resolve)));
    const { env } = fakeEnv("", { [SLUG_STORAGE_KEY]: "mi-negocio" }, invoke);
    const onUpdating = vi.fn();
    expect(startPairingPage(env, onUpdating)).toBe("updating");
    expect(onUpdating).toHaveBeenCalledOnce();
    expect(invoke).toHaveBeenCalledWith("apply_update", {});
    await flush();
    expect(env.location.replace).not.toHaveBeenCalled();
    settle(false);
    await flush();
    expect(env.location.replace).toHaveBeenCalledWith("https://mi-negocio.pos.tendalo.app/");
  });

  it("opens the tenant site even when the update call is rejected", async () => {
    const { env } = fakeEnv("", { [SLUG_STORAGE_KEY]: "x" }, vi.fn().mockRejectedValue("Command apply_update not allowed by ACL"));
    startPairingPage(env);
    await flush();
    expect(env.location.replace).toHaveBeenCalledWith("https://x.pos.tendalo.app/");
  });

  it("forgets the slug on #olvidar and cleans the address", () => {
    const { env, storage, invoke } = fakeEnv("#olvidar", { [SLUG_STORAGE_KEY]: "mi-negocio" });
    expect(startPairingPage(env)).toBe("pairing");
    expect(storage.data.has(SLUG_STORAGE_KEY)).toBe(false);
    expect(env.history.replaceState).toHaveBeenCalledWith(null, "", "/index.html");
    expect(invoke).not.toHaveBeenCalled();
    expect(env.location.replace).not.toHaveBeenCalled();
  });

  it.each([[{}], [{ [SLUG_STORAGE_KEY]: "" }]])("shows the pairing view without a stored tenant (%j)", (stored) => {
    const { env, invoke } = fakeEnv("", stored);
    expect(startPairingPage(env)).toBe("pairing");
    expect(invoke).not.toHaveBeenCalled();
  });

  it("treats another fragment like none", () => {
    const { env } = fakeEnv("#olvidarlo", { [SLUG_STORAGE_KEY]: "x" });
    expect(startPairingPage(env)).toBe("updating");
  });
});

describe("confirmTenant", () => {
  it("stores the slug and opens the site without an update check", () => {
    const { env, storage, invoke } = fakeEnv("", {});
    confirmTenant(env, "mi-negocio");
    expect(storage.data.get(SLUG_STORAGE_KEY)).toBe("mi-negocio");
    expect(env.location.replace).toHaveBeenCalledWith("https://mi-negocio.pos.tendalo.app/");
    expect(invoke).not.toHaveBeenCalled();
  });

  it.each([[undefined], [""], [null]])("does nothing without a slug (%j)", (slug) => {
    const { env, storage } = fakeEnv("", {});
    confirmTenant(env, slug);
    expect(storage.data.size).toBe(0);
    expect(env.location.replace).not.toHaveBeenCalled();
  });
});
