import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SLUG_STORAGE_KEY, type PageEnvironment } from "./load";
import { PairingView } from "./PairingView";
import { PosTerminalPageView } from "./PosTerminalPage";
import type { PairingOutcome, PairingPorts } from "./tenant";

const tenant = {
  tenantId: "t1",
  slug: "mi-negocio",
  name: "Mi Negocio",
  brand: { logoUrl: "https://cdn.example/logo.png", primaryColor: "#ff0000" },
};
const good: PairingOutcome = { ok: true, tenant };

function setup(ports: Partial<PairingPorts> = {}) {
  const lookup = vi.fn<PairingPorts["lookup"]>().mockResolvedValue(good);
  const redeem = vi.fn<PairingPorts["redeem"]>().mockResolvedValue(good);
  const onConfirm = vi.fn();
  const user = userEvent.setup();
  render(
    <PairingView
      kind="pos"
      ports={{ lookup: ports.lookup ?? lookup, redeem: ports.redeem ?? redeem }}
      onConfirm={onConfirm}
      domain="tendalo.app"
      canScan={false}
    />,
  );
  return { lookup, redeem, onConfirm, user };
}

const codeField = () => screen.getByLabelText("Código de emparejamiento de seis dígitos") as HTMLInputElement;
const nameField = () => screen.getByLabelText("Subdominio o dirección del negocio") as HTMLInputElement;
const submitButton = () => screen.getByRole("button", { name: /Continuar|Buscando…/ });

describe("PairingView code mode", () => {
  it("keeps only six ASCII digits and enables Continuar at six", async () => {
    const { user, redeem } = setup();
    expect(codeField()).toHaveProperty("ownerDocument.activeElement", codeField());
    await user.type(codeField(), "1a2٣3 4-5");
    expect(codeField().value).toBe("12345");
    expect(submitButton()).toHaveProperty("disabled", true);
    await user.type(codeField(), "{Enter}");
    expect(redeem).not.toHaveBeenCalled();
    await user.type(codeField(), "6789");
    expect(codeField().value).toBe("123456");
    expect(submitButton()).toHaveProperty("disabled", false);
  });

  it("redeems the code, confirms the business and hands it on", async () => {
    const { user, redeem, onConfirm } = setup();
    await user.type(codeField(), "012345{Enter}");
    expect(redeem).toHaveBeenCalledWith("012345");
    const confirm = await screen.findByRole("button", { name: /Sí, es mi negocio/ });
    expect(screen.getByRole("heading", { name: "¿Es Mi Negocio?" })).toBeTruthy();
    expect(
      screen.getByText("Al confirmar, esta caja queda guardada para Mi Negocio y el equipo entra con su NIP."),
    ).toBeTruthy();
    expect(document.activeElement).toBe(confirm);
    expect(screen.getByText("mi-negocio.pos.tendalo.app")).toBeTruthy();
    const aside = document.querySelector("aside")!;
    expect(aside.getAttribute("aria-hidden")).toBeNull();
    expect(aside.style.borderColor).toBe("rgb(255, 0, 0)");
    expect(aside.querySelector("img")?.getAttribute("alt")).toBe("");
    await user.click(confirm);
    expect(onConfirm).toHaveBeenCalledWith(tenant);
  });

  it("shows the reason and sends the earlier code again on Reintentar", async () => {
    const redeem = vi
      .fn<PairingPorts["redeem"]>()
      .mockResolvedValueOnce({ ok: false, reason: "offline" })
      .mockResolvedValueOnce({ ok: false, reason: "code_unknown" });
    const { user } = setup({ redeem });
    await user.type(codeField(), "111111{Enter}");
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Sin conexión");
    expect(alert.textContent).toContain("Este aparato no alcanza el servidor. Revisa el wifi o el cable y reintenta.");
    await user.clear(codeField());
    await user.type(codeField(), "222222");
    await user.click(screen.getByRole("button", { name: "Reintentar" }));
    expect(redeem).toHaveBeenLastCalledWith("111111");
    await screen.findByText("Ese código no existe");
    await user.click(screen.getByRole("button", { name: "Escribir otro código" }));
    expect(codeField().value).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("disables the form while a request is out", async () => {
    let resolve!: (outcome: PairingOutcome) => void;
    const redeem = vi.fn(() => new Promise<PairingOutcome>((r) => (resolve = r)));
    const { user } = setup({ redeem });
    await user.type(codeField(), "123456{Enter}");
    expect(submitButton().textContent).toBe("Buscando…");
    expect(submitButton()).toHaveProperty("disabled", true);
    expect(codeField().disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Usar el nombre del negocio" })).toHaveProperty("disabled", true);
    fireEvent.submit(codeField().form!);
    expect(redeem).toHaveBeenCalledTimes(1);
    await act(async () => resolve({ ok: false, reason: "rate_limited" }));
    expect(screen.getByRole("alert").textContent).toContain("Demasiados intentos");
  });

  it("goes back on Escape with the code emptied and the name kept", async () => {
    const { user } = setup();
    await user.click(screen.getByRole("button", { name: "Usar el nombre del negocio" }));
    await user.type(nameField(), "Mi Negocio");
    await user.click(screen.getByRole("button", { name: "Usar un código del panel" }));
    await user.type(codeField(), "123456{Enter}");
    await screen.findByRole("button", { name: /Sí, es mi negocio/ });
    await user.keyboard("{Escape}");
    expect(codeField().value).toBe("");
    await user.click(screen.getByRole("button", { name: "Usar el nombre del negocio" }));
    expect(nameField().value).toBe("Mi Negocio");
    await user.keyboard("{Escape}");
    expect(nameField()).toBeTruthy();
  });
});

describe("PairingView name mode", () => {
  it("previews the address and looks the business up by slug or host name", async () => {
    const { user, lookup } = setup();
    await user.click(screen.getByRole("button", { name: "Usar el nombre del negocio" }));
    expect(screen.getByRole("heading").textContent).toBe("¿Cuál es tu negocio?");
    const preview = screen.getByTestId("address-preview");
    expect(preview.textContent).toBe("mi-negocio.pos.tendalo.app");
    expect(submitButton()).toHaveProperty("disabled", true);
    await user.type(nameField(), "Panadería");
    expect(preview.textContent).toBe("mi-negocio.pos.tendalo.app");
    expect(submitButton()).toHaveProperty("disabled", true);
    await user.clear(nameField());
    await user.type(nameField(), "https://Tienda.Example/caja");
    expect(preview.textContent).toBe("tienda.example");
    await user.clear(nameField());
    await user.type(nameField(), "La Esquina{Enter}");
    expect(lookup).toHaveBeenCalledWith({ kind: "slug", value: "la-esquina" });
  });

  it("shows not found with a Buscar otro that keeps the text", async () => {
    const lookup = vi.fn<PairingPorts["lookup"]>().mockResolvedValue({ ok: false, reason: "not_found" });
    const { user } = setup({ lookup });
    await user.click(screen.getByRole("button", { name: "Usar el nombre del negocio" }));
    await user.type(nameField(), "nadie{Enter}");
    await screen.findByText("No encontramos ese negocio");
    await user.click(screen.getByRole("button", { name: "Buscar otro" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(nameField().value).toBe("nadie");
  });
});

function fakeTouchScreen() {
  Object.defineProperty(navigator, "maxTouchPoints", { configurable: true, get: () => 5 });
  return { mockRestore: () => delete (navigator as unknown as Record<string, unknown>).maxTouchPoints };
}

describe("PosTerminalPage", () => {
  afterEach(() => {
    delete window.__KURLO_DESKTOP__;
    localStorage.clear();
  });

  function env(invoke: PageEnvironment["invoke"]): PageEnvironment {
    return {
      location: { hash: "", pathname: "/", replace: vi.fn() },
      history: window.history,
      storage: localStorage,
      invoke,
      domain: "tendalo.app",
    };
  }

  it("says it looks for updates while apply_update runs", async () => {
    localStorage.setItem(SLUG_STORAGE_KEY, "mi-negocio");
    const invoke = vi.fn(() => new Promise(() => {}));
    render(<PosTerminalPageView environment={env(invoke)} />);
    await screen.findByText("Buscando actualizaciones…");
    expect(invoke).toHaveBeenCalledWith("apply_update", {});
  });

  it("pairs through the shell commands and stores the slug", async () => {
    const invoke = vi.fn(async (command: string) =>
      command === "redeem_terminal_code" ? { body: { data: tenant }, status: 200 } : null,
    );
    const environment = env(invoke);
    const user = userEvent.setup();
    render(<PosTerminalPageView environment={environment} />);
    await user.type(await screen.findByLabelText("Código de emparejamiento de seis dígitos"), "654321{Enter}");
    await user.click(await screen.findByRole("button", { name: /Sí, es mi negocio/ }));
    expect(invoke.mock.calls).toEqual([["redeem_terminal_code", { code: "654321" }]]);
    expect(localStorage.getItem(SLUG_STORAGE_KEY)).toBe("mi-negocio");
    expect(environment.location.replace).toHaveBeenCalledWith("https://mi-negocio.pos.tendalo.app/");
  });

  it("shows the numeric keypad at once inside the shell on a touch device", async () => {
    window.__KURLO_DESKTOP__ = { core: { invoke: vi.fn() } };
    const touch = fakeTouchScreen();
    try {
      render(<PosTerminalPageView environment={env(vi.fn())} />);
      await waitFor(() => expect(document.querySelector("[data-on-screen-keyboard]")).not.toBeNull());
      const panel = document.querySelector("[data-on-screen-keyboard]")!;
      expect(panel.getAttribute("data-layout")).toBe("numeric");
      expect(screen.getByRole("button", { name: "Listo" })).toBeTruthy();
      expect(codeField().getAttribute("inputmode")).toBe("none");
      expect(codeField().getAttribute("data-osk-input-mode")).toBe("numeric");
    } finally {
      touch.mockRestore();
    }
  });

  it("shows no on-screen keyboard outside the shell", async () => {
    const touch = fakeTouchScreen();
    try {
      render(<PosTerminalPageView environment={env(vi.fn())} />);
      await screen.findByLabelText("Código de emparejamiento de seis dígitos");
      await waitFor(() => expect(document.activeElement).toBe(codeField()));
      expect(document.querySelector("[data-on-screen-keyboard]")).toBeNull();
      expect(codeField().getAttribute("inputmode")).toBe("numeric");
    } finally {
      touch.mockRestore();
    }
  });
});
