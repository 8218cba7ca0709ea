export interface ParsedAddress {
  kind: "slug" | "hostname";
  value: string;
}

/** Words that are never a tenant slug: service hosts, surfaces and the verticals' own sites. */
export const RESERVED_SUBDOMAINS: ReadonlySet<string> = new Set([
  "www",
  "api",
  "backend",
  "admin",
  "app",
  "panel",
  "connect",
  "pos",
  "kds",
  // business verticals and their hub sites
  "restaurantes",
  "comida",
  "belleza",
  "salud",
  "comercios",
  "directorio",
  "hub",
]);

const HOSTNAME = /^[a-z0-9-]+(\.[a-z0-9-]+)*\.[a-z]{2,}$/;
const SLUG = /^[a-z0-9-]+$/;

/** Turns what the cashier typed (a sub-domain, a site address) into a tenant lookup. */
export function parseBusinessAddress(text: string): ParsedAddress | null {
  let rest = text.toLowerCase().trim().replace(/^[a-z]+:\/\//, "");
  rest = rest.split("/")[0]!.split("?")[0]!.split(":")[0]!;
  if (rest === "") return null;

  if (rest.includes(".")) {
    if (!HOSTNAME.test(rest) || rest.startsWith("-")) return null;
    return { kind: "hostname", value: rest };
  }

  const slug = rest
    .trim()
    .replace(/[\s_]+/g, "-")
    .replace(/-{2,}/g, "-");
  if (!SLUG.test(slug) || slug.startsWith("-") || slug.endsWith("-")) return null;
  if (RESERVED_SUBDOMAINS.has(slug)) return null;
  return { kind: "slug", value: slug };
}

export function tenantSiteAddress(slug: string, domain: string): string {
  return `https://${slug}.pos.${domain}/`;
}
