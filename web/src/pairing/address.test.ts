import { describe, expect, it } from "vitest";
import { RESERVED_SUBDOMAINS, parseBusinessAddress, tenantSiteAddress } from "./address";

describe("parseBusinessAddress", () => {
  it.each([
    ["Mi Negocio", { kind: "slug", value: "mi-negocio" }],
    [" HTTPS://Mi_Negocio/caja?x=1", { kind: "slug", value: "mi-negocio" }],
    ["mi - negocio", { kind: "slug", value: "mi-negocio" }],
    ["a--b", { kind: "slug", value: "a-b" }],
    ["mi__negocio", { kind: "slug", value: "mi-negocio" }],
    ["localhost", { kind: "slug", value: "localhost" }],
    ["tienda.example:8080/ruta", { kind: "hostname", value: "tienda.example" }],
    ["https://Caja.Tienda.com.mx/", { kind: "hostname", value: "caja.tienda.com.mx" }],
    ["tienda?x=1", { kind: "slug", value: "tienda" }],
    ["admin", null],
    ["pos", null],
    ["kds", null],
    ["www", null],
    ["-tienda", null],
    ["tienda-", null],
    ["panadería", null],
    ["tienda.x", null],
    ["10.0.0.5", null],
    ["-tienda.example", null],
    ["", null],
    ["   ", null],
    ["https://", null],
    ["mi negocio!", null],
  ])("%j gives %j", (text, expected) => {
    expect(parseBusinessAddress(text)).toEqual(expected);
  });

  it("refuses every reserved word as a slug but not as part of a host name", () => {
    for (const word of RESERVED_SUBDOMAINS) expect(parseBusinessAddress(word)).toBeNull();
    expect(parseBusinessAddress("admin.example.com")).toEqual({ kind: "hostname", value: "admin.example.com" });
  });

  it("builds the tenant site address from the slug and the service domain", () => {
    expect(tenantSiteAddress("mi-negocio", "tendalo.app")).toBe("https://mi-negocio.pos.tendalo.app/");
  });
});
