import { ArrowLeft, Check, RotateCw } from "lucide-react";
import { useCallback, useLayoutEffect, useRef, useState } from "react";
import { Button } from "../components/Button";
import { cn } from "../lib/cn";
import { parseBusinessAddress } from "./address";
import { BusinessPanel } from "./BusinessPanel";
import { PAIRING_REASONS, RECOVERY_LABELS, type PairingReasonKey } from "./reasons";
import { ServiceLogo } from "./ServiceLogo";
import { tenantText, type PairingOutcome, type PairingPorts, type TenantRecord } from "./tenant";

export type PairingMode = "code" | "name";
export type PairingRequest = { kind: "code"; code: string } | { kind: "name"; input: string };

export interface PairingViewProps {
  kind: "pos";
  ports: PairingPorts;
  onConfirm: (tenant: TenantRecord) => void | Promise<void>;
  domain: string;
  canScan: boolean;
}

const SURFACES = { pos: { device: "caja", addressPart: ".pos." } } as const;

const CODE_PATTERN = /^[0-9]{6}$/;

export function cleanCode(text: string): string {
  return text.replace(/[^0-9]/g, "").slice(0, 6);
}

const FIELD =
  "w-full min-h-(--pos-touch) rounded-xl border-2 border-border bg-surface-elevated px-4 text-foreground " +
  "placeholder:text-muted-foreground outline-none shadow-none focus:border-primary focus:outline-none " +
  "focus:ring-0 disabled:opacity-50";

const BIG_BUTTON = "w-full min-h-(--pos-touch) rounded-xl";

async function runRequest(ports: PairingPorts, request: PairingRequest): Promise<PairingOutcome> {
  try {
    if (request.kind === "code") return await ports.redeem(request.code);
    const address = parseBusinessAddress(request.input);
    if (!address) return { ok: false, reason: "invalid_input" };
    return await ports.lookup(address);
  } catch {
    return { ok: false, reason: "offline" };
  }
}

/** Links this terminal to a business, by a code from the panel or by the business's address. */
export function PairingView({ kind, ports, onConfirm, domain }: PairingViewProps) {
  const surface = SURFACES[kind];
  const [mode, setMode] = useState<PairingMode>("code");
  const [code, setCode] = useState("");
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [saving, setSaving] = useState(false);
  const [reason, setReason] = useState<PairingReasonKey | null>(null);
  const [found, setFound] = useState<TenantRecord | null>(null);
  const lastRequest = useRef<PairingRequest | null>(null);
  const busyRef = useRef(false);
  const savingRef = useRef(false);
  const fieldRef = useRef<HTMLInputElement | null>(null);
  const confirmRef = useRef<HTMLButtonElement | null>(null);

  const focusFieldSoon = useCallback(() => {
    requestAnimationFrame(() => fieldRef.current?.focus());
  }, []);

  // The field of the current mode takes the focus whenever it is shown, before the view is drawn:
  // keys typed as soon as it shows must not land elsewhere.
  useLayoutEffect(() => {
    if (!found) fieldRef.current?.focus();
  }, [mode, found]);

  const send = useCallback(
    async (request: PairingRequest) => {
      lastRequest.current = request;
      busyRef.current = true;
      setBusy(true);
      setReason(null);
      const outcome = await runRequest(ports, request);
      busyRef.current = false;
      setBusy(false);
      if (outcome.ok) setFound(outcome.tenant);
      else setReason(outcome.reason);
    },
    [ports],
  );

  const parsedName = parseBusinessAddress(name);
  const canSubmit = !busy && (mode === "code" ? CODE_PATTERN.test(code) : parsedName !== null);

  const submit = () => {
    if (busyRef.current) return;
    if (mode === "code") {
      if (CODE_PATTERN.test(code)) void send({ kind: "code", code });
    } else if (parseBusinessAddress(name)) {
      void send({ kind: "name", input: name });
    }
  };

  const recover = () => {
    if (!reason) return;
    switch (PAIRING_REASONS[reason].recovery) {
      case "retry":
      case "wait":
        if (lastRequest.current && !busyRef.current) void send(lastRequest.current);
        break;
      case "search_again":
        setReason(null);
        focusFieldSoon();
        break;
      case "new_code":
        setCode("");
        setReason(null);
        focusFieldSoon();
        break;
    }
  };

  const switchMode = () => {
    setMode((current) => (current === "code" ? "name" : "code"));
    setReason(null);
    focusFieldSoon();
  };

  const goBack = useCallback(() => {
    setFound(null);
    setReason(null);
    setCode("");
    focusFieldSoon();
  }, [focusFieldSoon]);

  const confirm = async () => {
    if (!found || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    try {
      await onConfirm(found);
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  useLayoutEffect(() => {
    if (!found) return;
    confirmRef.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") goBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [found, goBack]);

  const foundName = found ? tenantText(found.name) : "";
  const preview =
    parsedName?.kind === "hostname" ? (
      <span className="font-semibold text-foreground">{parsedName.value}</span>
    ) : (
      <>
        <span className="font-semibold text-foreground">{parsedName?.value ?? "mi-negocio"}</span>
        {surface.addressPart}
        {domain}
      </>
    );

  return (
    <div className="fixed inset-0 overflow-y-auto bg-background">
      <div className="mx-auto grid min-h-full w-full max-w-[64rem] content-center items-center gap-8 px-6 py-10 lg:grid-cols-2 lg:gap-16">
        <BusinessPanel tenant={found} domain={domain} className={found ? undefined : "hidden lg:flex"} />

        <div className="mx-auto flex w-full max-w-[32rem] flex-col gap-6">
          {found ? null : <ServiceLogo className="h-10 w-40 lg:hidden" />}

          {found ? (
            <div className="flex flex-col gap-6">
              <div className="flex flex-col gap-2">
                <h1 className="text-pos-xl font-bold text-foreground">¿Es {foundName}?</h1>
                <p className="text-pos-base text-muted-foreground">
                  Al confirmar, esta {surface.device} queda guardada para {foundName} y el equipo entra con su NIP.
                </p>
              </div>
              <div className="flex flex-col gap-3">
                <Button ref={confirmRef} className={cn(BIG_BUTTON, "text-pos-lg")} disabled={saving} onClick={confirm}>
                  <Check aria-hidden="true" />
                  {saving ? "Guardando…" : "Sí, es mi negocio"}
                </Button>
                <Button variant="outline" className={cn(BIG_BUTTON, "text-pos-base")} disabled={saving} onClick={goBack}>
                  <ArrowLeft aria-hidden="true" />
                  No, buscar otro
                </Button>
              </div>
            </div>
          ) : (
            <form
              noValidate
              className="flex flex-col gap-6"
              onSubmit={(event) => {
                event.preventDefault();
                submit();
              }}
            >
              <div className="flex flex-col gap-2">
                <h1 className="text-pos-xl font-bold text-foreground">
                  {mode === "code" ? `Empareja esta ${surface.device}` : "¿Cuál es tu negocio?"}
                </h1>
                <p className="text-pos-base text-muted-foreground">
                  {mode === "code"
                    ? "En el panel, abre Ajustes › Punto de venta › Cajas y pulsa «Emparejar una caja». Escribe aquí los seis dígitos."
                    : "Escribe el subdominio con el que entras al panel, o la dirección de tu sitio."}
                </p>
              </div>

              {mode === "code" ? (
                <input
                  key="code"
                  ref={fieldRef}
                  type="text"
                  inputMode="numeric"
                  autoComplete="one-time-code"
                  pattern="[0-9]*"
                  maxLength={6}
                  placeholder="000000"
                  aria-label="Código de emparejamiento de seis dígitos"
                  className={cn(FIELD, "text-center font-mono tracking-[0.5em] text-pos-xl")}
                  value={code}
                  disabled={busy}
                  onChange={(event) => setCode(cleanCode(event.target.value))}
                />
              ) : (
                <div className="flex flex-col gap-2">
                  <input
                    key="name"
                    ref={fieldRef}
                    type="text"
                    inputMode="text"
                    autoCapitalize="none"
                    autoCorrect="off"
                    spellCheck={false}
                    placeholder="mi-negocio"
                    aria-label="Subdominio o dirección del negocio"
                    className={cn(FIELD, "text-pos-lg")}
                    value={name}
                    disabled={busy}
                    onChange={(event) => setName(event.target.value)}
                  />
                  <p className="text-pos-sm text-muted-foreground" data-testid="address-preview">
                    {preview}
                  </p>
                </div>
              )}

              {reason ? <ErrorBox reason={reason} onRecover={recover} /> : null}

              <div className="flex flex-col gap-3">
                <Button type="submit" className={cn(BIG_BUTTON, "text-pos-lg")} disabled={!canSubmit}>
                  {busy ? "Buscando…" : "Continuar"}
                </Button>
                <Button variant="link" size="link" className="self-center text-pos-sm" disabled={busy} onClick={switchMode}>
                  {mode === "code" ? "Usar el nombre del negocio" : "Usar un código del panel"}
                </Button>
              </div>
            </form>
          )}
        </div>
      </div>
    </div>
  );
}

function ErrorBox({ reason, onRecover }: { reason: PairingReasonKey; onRecover: () => void }) {
  const { title, body, recovery } = PAIRING_REASONS[reason];
  return (
    <div role="alert" className="rounded-xl border-2 border-destructive/40 bg-destructive/10 px-4 py-3">
      <p className="text-pos-base font-semibold text-destructive">{title}</p>
      <p className="text-pos-sm text-foreground">{body}</p>
      <Button variant="outline" size="sm" className="mt-3" onClick={onRecover}>
        {recovery === "retry" || recovery === "wait" ? <RotateCw aria-hidden="true" /> : null}
        {RECOVERY_LABELS[recovery]}
      </Button>
    </div>
  );
}
