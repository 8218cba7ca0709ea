export type Recovery = "retry" | "wait" | "search_again" | "new_code";

export interface PairingReason {
  title: string;
  body: string;
  recovery: Recovery;
}

export const PAIRING_REASONS = {
  offline: {
    title: "Sin conexión",
    body: "Este aparato no alcanza el servidor. Revisa el wifi o el cable y reintenta.",
    recovery: "retry",
  },
  invalid_input: {
    title: "Esa dirección no es válida",
    body: "Escribe el subdominio con el que entras al panel (mi-negocio) o la dirección de tu sitio.",
    recovery: "search_again",
  },
  not_found: {
    title: "No encontramos ese negocio",
    body: "Revisa cómo se escribe, o empareja con un código desde el panel.",
    recovery: "search_again",
  },
  no_slug: {
    title: "Ese negocio no tiene dirección de caja",
    body: "Escribe el subdominio que usas para entrar al panel.",
    recovery: "search_again",
  },
  no_capability: {
    title: "Ese negocio no tiene esta terminal contratada",
    body: "Quien administra el negocio puede encenderla desde el panel.",
    recovery: "search_again",
  },
  code_unknown: {
    title: "Ese código no existe",
    body: "Revisa los seis dígitos, o pide uno nuevo en el panel.",
    recovery: "new_code",
  },
  code_expired: {
    title: "El código caducó",
    body: "Pide otro en el panel: cada código dura diez minutos.",
    recovery: "new_code",
  },
  code_used: {
    title: "Este código ya se usó",
    body: "Cada código empareja un solo aparato. Pide otro en el panel.",
    recovery: "new_code",
  },
  rate_limited: {
    title: "Demasiados intentos",
    body: "Espera un minuto y vuelve a intentarlo.",
    recovery: "wait",
  },
  updating: {
    title: "Estamos actualizando",
    body: "El servidor vuelve en un momento. Reintenta en un minuto.",
    recovery: "wait",
  },
  server_error: {
    title: "El servidor no pudo contestar",
    body: "No es un problema de este aparato. Reintenta; si sigue, avisa a soporte.",
    recovery: "retry",
  },
} as const satisfies Record<string, PairingReason>;

export type PairingReasonKey = keyof typeof PAIRING_REASONS;

export const RECOVERY_LABELS: Record<Recovery, string> = {
  retry: "Reintentar",
  wait: "Reintentar",
  search_again: "Buscar otro",
  new_code: "Escribir otro código",
};
