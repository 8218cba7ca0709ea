import { Store } from "lucide-react";
import type { CSSProperties } from "react";
import { cn } from "../lib/cn";
import { ServiceLogo } from "./ServiceLogo";
import { tenantText, type TenantRecord } from "./tenant";

export function brandOf(tenant: TenantRecord | null): { logoUrl: string; color: string } {
  const brand = tenant?.brand;
  const read = (value: unknown) => (typeof value === "string" ? value.trim() : "");
  if (typeof brand !== "object" || brand === null) return { logoUrl: "", color: "" };
  return { logoUrl: read(brand.logoUrl), color: read(brand.primaryColor) };
}

export interface BusinessPanelProps {
  tenant: TenantRecord | null;
  domain: string;
  className?: string;
}

/** Shows the business that was found, or what will appear here once it is. */
export function BusinessPanel({ tenant, domain, className }: BusinessPanelProps) {
  const { logoUrl, color } = brandOf(tenant);
  const panelStyle: CSSProperties | undefined = tenant && color ? { borderColor: color } : undefined;

  let picture;
  if (!tenant) {
    picture = (
      <div className="flex h-28 items-center justify-center">
        <ServiceLogo className="h-12 w-48" />
      </div>
    );
  } else if (logoUrl) {
    picture = <img src={logoUrl} alt="" className="size-28 rounded-2xl object-contain" />;
  } else {
    picture = (
      <div
        className={cn(
          "flex size-28 items-center justify-center rounded-2xl",
          color ? "text-primary-foreground" : "bg-muted text-muted-foreground",
        )}
        style={color ? { backgroundColor: color } : undefined}
      >
        <Store className="size-12" aria-hidden="true" />
      </div>
    );
  }

  return (
    <aside
      aria-hidden={tenant ? undefined : true}
      className={cn(
        "flex flex-col items-center gap-4 rounded-2xl border-2 border-border bg-surface-elevated p-10 text-center",
        className,
      )}
      style={panelStyle}
    >
      {picture}
      <p className="text-pos-xl font-bold text-foreground">{tenant ? tenantText(tenant.name) : "Tu negocio"}</p>
      <p className="text-pos-sm text-muted-foreground">
        {tenant
          ? `${tenantText(tenant.slug)}.pos.${domain}`
          : "Aquí verás el logo y el nombre del negocio antes de guardarlo."}
      </p>
    </aside>
  );
}
