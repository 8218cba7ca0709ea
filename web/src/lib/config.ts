function domainSetting(value: string | undefined, fallback: string): string {
  const trimmed = value?.trim().toLowerCase();
  return trimmed ? trimmed : fallback;
}

/** Domain under which every tenant's point-of-sale site lives: https://<slug>.pos.<domain>/ */
export const SERVICE_DOMAIN = domainSetting(import.meta.env.VITE_SERVICE_DOMAIN, "tendalo.app");

/** Device word and address part of the point-of-sale surface. */
export const SURFACE = { kind: "pos", device: "caja", addressPart: ".pos." } as const;

export const PRODUCT_NAME = "Tendalo";
