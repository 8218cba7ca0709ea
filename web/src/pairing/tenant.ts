import { invokeShell, type InvokeFn } from "../lib/shell";
import type { ParsedAddress } from "./address";
import type { PairingReasonKey } from "./reasons";

export interface TenantBrand {
  logoUrl?: unknown;
  primaryColor?: unknown;
}

/** The `data` member of a tenant API answer; other members are carried but not read. */
export interface TenantRecord {
  tenantId?: unknown;
  slug?: unknown;
  name?: unknown;
  brand?: TenantBrand | null;
  [member: string]: unknown;
}

export type PairingOutcome =
  | { ok: true; tenant: TenantRecord }
  | { ok: false; reason: PairingReasonKey };

export interface PairingPorts {
  lookup: (address: ParsedAddress) => Promise<PairingOutcome>;
  redeem: (code: string) => Promise<PairingOutcome>;
}

/** Present and not null, false, 0 or an empty text. */
function isSet(value: unknown): boolean {
  return value !== undefined && value !== null && value !== false && value !== 0 && value !== "";
}

function asObject(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
}

const fail = (reason: PairingReasonKey): PairingOutcome => ({ ok: false, reason });

/** Reads an ApiReply ({status, body}) as the page's outcome. */
export function outcomeFromReply(reply: unknown): PairingOutcome {
  if (reply === undefined || reply === null) return fail("offline");
  const { status, body: rawBody } = asObject(reply);
  const body = asObject(rawBody);

  if (typeof status === "number" && status >= 200 && status <= 299) {
    const data = body.data;
    if (isSet(data) && isSet(asObject(data).tenantId)) {
      const tenant = data as TenantRecord;
      return isSet(tenant.slug) ? { ok: true, tenant } : fail("no_slug");
    }
    return fail("server_error");
  }

  const code = body.code;
  switch (status) {
    case 403:
      return fail(code === "capability_inactive" ? "no_capability" : "server_error");
    case 404:
      return fail(code === "code_unknown" ? "code_unknown" : "not_found");
    case 409:
      return fail(code === "code_used" ? "code_used" : "code_unknown");
    case 410:
      return fail("code_expired");
    case 429:
      return fail("rate_limited");
    case 502:
    case 503:
    case 504:
      return fail("updating");
    default:
      return fail("server_error");
  }
}

/** Calls a tenant command of the shell and maps its reply; never rejects. */
export async function mapTenantResponse(
  command: string,
  args: Record<string, unknown>,
  invoke: InvokeFn = invokeShell,
): Promise<PairingOutcome> {
  let reply: unknown;
  try {
    reply = await invoke(command, args);
  } catch {
    return fail("offline");
  }
  return outcomeFromReply(reply);
}

export function shellPairingPorts(invoke: InvokeFn = invokeShell): PairingPorts {
  return {
    lookup: (address) =>
      mapTenantResponse("fetch_terminal_tenant", { kind: address.kind, value: address.value }, invoke),
    redeem: (code) => mapTenantResponse("redeem_terminal_code", { code }, invoke),
  };
}

export function tenantText(value: unknown): string {
  return typeof value === "string" ? value : isSet(value) ? String(value) : "";
}
