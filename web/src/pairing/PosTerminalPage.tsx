import { useEffect, useMemo, useRef, useState } from "react";
import { OnScreenKeyboardProvider } from "../keyboard/OnScreenKeyboardProvider";
import { SERVICE_DOMAIN } from "../lib/config";
import { invokeShell } from "../lib/shell";
import { browserEnvironment, confirmTenant, startPairingPage, type PageEnvironment } from "./load";
import { PairingView } from "./PairingView";
import { shellPairingPorts, type TenantRecord } from "./tenant";

export const WAITING_TEXT = "Abriendo el punto de venta…";
export const UPDATING_TEXT = "Buscando actualizaciones…";

export function WaitingScreen({ updating }: { updating: boolean }) {
  return (
    <div className="flex min-h-dvh items-center justify-center bg-background p-8 text-center text-pos-sm text-muted-foreground">
      {updating ? UPDATING_TEXT : WAITING_TEXT}
    </div>
  );
}

export function PosTerminalPageView({ environment }: { environment: PageEnvironment }) {
  const [showPairing, setShowPairing] = useState(false);
  const [updating, setUpdating] = useState(false);
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    if (startPairingPage(environment, () => setUpdating(true)) === "pairing") setShowPairing(true);
  }, [environment]);

  const ports = useMemo(() => shellPairingPorts(environment.invoke), [environment]);

  if (!showPairing) return <WaitingScreen updating={updating} />;
  return (
    <OnScreenKeyboardProvider>
      <PairingView
        kind="pos"
        ports={ports}
        onConfirm={(tenant: TenantRecord) => confirmTenant(environment, tenant.slug)}
        domain={environment.domain}
        canScan={false}
      />
    </OnScreenKeyboardProvider>
  );
}

/** The pairing page: opens the stored business's site, or pairs the terminal with one. */
export function PosTerminalPage() {
  const environment = useMemo(() => browserEnvironment(invokeShell, SERVICE_DOMAIN), []);
  return <PosTerminalPageView environment={environment} />;
}
