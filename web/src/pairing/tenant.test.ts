import { describe, expect, it, vi } from "vitest";
import { PAIRING_REASONS, RECOVERY_LABELS } from "./reasons";
import { mapTenantResponse, outcomeFromReply, shellPairingPorts } from "./tenant";

const tenant = { tenantId: "t1", slug: "mi-negocio", name: "Mi Negocio" };

describe("outcomeFromReply", () => {
  it.each([
    [{ status: 200, body: { data: tenant } }, { ok: true, tenant }],
    [{ status: 201, body: { data: tenant } }, { ok: true, tenant }],
    [{ status: 200, body: { data: { tenantId: "t1", slug: "" } } }, { ok: false, reason: "no_slug" }],
    [{ status: 200, body: { data: { tenantId: "t1" } } }, { ok: false, reason: "no_slug" }],
    [{ status: 200, body: { data: { tenantId: 0, slug: "x" } } }, { ok: false, reason: "server_error" }],
    [{ status: 200, body: {} }, { ok: false, reason: "server_error" }],
    [{ status: 200, body: null }, { ok: false, reason: "server_error" }],
    [{ status: 200, body: "texto" }, { ok: false, reason: "server_error" }],
    [{ status: 403, body: { code: "capability_inactive" } }, { ok: false, reason: "no_capability" }],
    [{ status: 403, body: { code: "forbidden" } }, { ok: false, reason: "server_error" }],
    [{ status: 404, body: { code: "code_unknown" } }, { ok: false, reason: "code_unknown" }],
    [{ status: 404, body: null }, { ok: false, reason: "not_found" }],
    [{ status: 409, body: { code: "code_used" } }, { ok: false, reason: "code_used" }],
    [{ status: 409, body: {} }, { ok: false, reason: "code_unknown" }],
    [{ status: 410, body: null }, { ok: false, reason: "code_expired" }],
    [{ status: 429, body: null }, { ok: false, reason: "rate_limited" }],
    [{ status: 502, body: null }, { ok: false, reason: "updating" }],
    [{ status: 503, body: null }, { ok: false, reason: "updating" }],
    [{ status: 504, body: null }, { ok: false, reason: "updating" }],
    [{ status: 500, body: null }, { ok: false, reason: "server_error" }],
    [{ status: 302, body: null }, { ok: false, reason: "server_error" }],
    [null, { ok: false, reason: "offline" }],
    [undefined, { ok: false, reason: "offline" }],
  ])("%j maps to %j", (reply, expected) => {
    expect(outcomeFromReply(reply)).toEqual(expected);
  });
});

describe("mapTenantResponse", () => {
  it("turns a rejected call into offline and never rejects itself", async () => {
    const invoke = vi.fn().mockRejectedValue("No se pudo conectar con https://api: timeout");
    await expect(mapTenantResponse("redeem_terminal_code", { code: "123456" }, invoke)).resolves.toEqual({
      ok: false,
      reason: "offline",
    });
  });

  it("is offline when no shell is present", async () => {
    await expect(mapTenantResponse("fetch_terminal_tenant", { kind: "slug", value: "x" })).resolves.toEqual({
      ok: false,
      reason: "offline",
    });
  });

  it("sends the parsed address and the code as the commands' arguments", async () => {
    const invoke = vi.fn().mockResolvedValue({ body: { data: tenant }, status: 200 });
    const ports = shellPairingPorts(invoke);
    await ports.lookup({ kind: "hostname", value: "tienda.example" });
    await ports.redeem("012345");
    expect(invoke.mock.calls).toEqual([
      ["fetch_terminal_tenant", { kind: "hostname", value: "tienda.example" }],
      ["redeem_terminal_code", { code: "012345" }],
    ]);
  });

  it("has a label for every recovery that a reason names", () => {
    for (const reason of Object.values(PAIRING_REASONS)) expect(RECOVERY_LABELS[reason.recovery]).toBeTruthy();
  });
});
