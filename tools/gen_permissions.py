#!/usr/bin/env python3
"""Resolves the permission manifests and capabilities under config/ into the constant C++ tables of
the permission check: the manifests, the grant table (command key -> entries) and the denied table.

Manifest files map a manifest key to {"prefix", "commands", "default"}: each command gets the
permissions "allow-<command>" and "deny-<command>" ("_" written as "-"); command keys are the prefix
followed by the command. Capabilities name windows, web views, page origins ("local" or a URL
pattern, with ${NAME} replaced by a --define) and permissions ("<identifier>" of the application's
manifest, or "<manifest key>:<identifier>", where "default" names the manifest's default set).
"""

import argparse
import fnmatch
import json
import re
import sys

APP_MANIFEST = "__app__"
COMMAND_RE = re.compile(r"^[a-z][a-z0-9_]*$")
DOMAIN_RE = re.compile(r"^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$")
PLACEHOLDER_RE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")


class ConfigError(Exception):
    pass


def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        raise ConfigError(f"{path}: {e}")


def permission_id(kind, command):
    return f"{kind}-{command.replace('_', '-')}"


def load_manifests(paths):
    manifests = {}
    for path in paths:
        for key, body in load_json(path).items():
            if key in manifests:
                raise ConfigError(f"{path}: manifest {key} declared twice")
            commands = body.get("commands", [])
            if len(set(commands)) != len(commands):
                raise ConfigError(f"{path}: manifest {key} lists a command twice")
            permissions = {}
            for command in commands:
                if not COMMAND_RE.match(command):
                    raise ConfigError(f"{path}: invalid command name {command!r} in {key}")
                permissions[permission_id("allow", command)] = ([command], [])
                permissions[permission_id("deny", command)] = ([], [command])
            default = body.get("default")
            manifests[key] = {"prefix": body.get("prefix", ""), "permissions": permissions, "default": default}
    if APP_MANIFEST not in manifests:
        raise ConfigError(f"no application manifest ({APP_MANIFEST})")
    if manifests[APP_MANIFEST]["default"] is not None:
        raise ConfigError("the application manifest has no default set")
    return manifests


def split_reference(ref, current=APP_MANIFEST):
    if ":" in ref:
        key, ident = ref.rsplit(":", 1)
        return key, ident
    return current, ref


def resolve_reference(manifests, ref, current=APP_MANIFEST, seen=()):
    """Yields (command key, "allow" | "deny") for a permission or a default set."""
    key, ident = split_reference(ref, current)
    manifest = manifests.get(key)
    if manifest is None:
        raise ConfigError(f"unknown manifest in {ref!r}")
    if ident == "default":
        if manifest["default"] is None:
            raise ConfigError(f"manifest {key} has no default set ({ref!r})")
        if (key, ident) in seen:
            raise ConfigError(f"default sets refer to each other ({ref!r})")
        for inner in manifest["default"]:
            yield from resolve_reference(manifests, inner, key, seen + ((key, ident),))
        return
    permission = manifest["permissions"].get(ident)
    if permission is None:
        raise ConfigError(f"unknown permission {ref!r}")
    allow, deny = permission
    for command in allow:
        yield manifest["prefix"] + command, "allow"
    for command in deny:
        yield manifest["prefix"] + command, "deny"


def substitute(text, defines, where):
    def repl(m):
        name = m.group(1)
        if name not in defines:
            raise ConfigError(f"{where}: no value for ${{{name}}}")
        return defines[name]

    return PLACEHOLDER_RE.sub(repl, text)


def pattern_host(pattern):
    m = re.match(r"^[a-z][a-z0-9+.-]*://([^/?#:]+)", pattern)
    if not m:
        raise ConfigError(f"URL pattern without scheme and host: {pattern!r}")
    return m.group(1)


def load_capabilities(paths, manifests, defines):
    capabilities = []
    for path in paths:
        cap = load_json(path)
        for field in ("identifier", "windows", "origins", "permissions"):
            if field not in cap:
                raise ConfigError(f"{path}: missing {field}")
        if not cap["windows"] and not cap.get("webviews"):
            raise ConfigError(f"{path}: names no window or web view")
        origins = []
        for origin in cap["origins"]:
            if origin == "local":
                origins.append(None)
                continue
            text = substitute(origin, defines, path)
            if not text.startswith("https://") or any(c in text for c in "(){}\\ "):
                raise ConfigError(f"{path}: unsupported URL pattern {text!r}")
            pattern_host(text)
            origins.append(text)
        grants = []
        for ref in cap["permissions"]:
            grants.extend(resolve_reference(manifests, ref))
        capabilities.append({"identifier": cap["identifier"], "windows": cap["windows"],
                             "webviews": cap.get("webviews", []), "origins": origins, "grants": grants})
    capabilities.sort(key=lambda c: c["identifier"])
    ids = [c["identifier"] for c in capabilities]
    if len(set(ids)) != len(ids):
        raise ConfigError("two capabilities share an identifier")
    return capabilities


def build_tables(capabilities):
    granted, denied = {}, {}
    for cap in capabilities:
        for command, kind in cap["grants"]:
            table = granted if kind == "allow" else denied
            entries = table.setdefault(command, [])
            for origin in cap["origins"]:
                entry = (origin, tuple(cap["windows"]), tuple(cap["webviews"]))
                if entry not in entries:
                    entries.append(entry)
    key = lambda item: item[0].encode("utf-8")
    return sorted(granted.items(), key=key), sorted(denied.items(), key=key)


def cpp_string(text):
    out = []
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            raise ConfigError(f"non-ASCII text in the tables: {text!r}")
    return '"' + "".join(out) + '"'


class Emitter:
    def __init__(self):
        self.lines = []
        self.lists = {}

    def string_list(self, items):
        items = tuple(items)
        if not items:
            return "{}"
        if items not in self.lists:
            name = f"kList{len(self.lists)}"
            self.lists[items] = name
            self.lines.append(f"constexpr std::string_view {name}[] = {{{', '.join(cpp_string(i) for i in items)}}};")
        return self.lists[items]


def emit(manifests, granted, denied, out_path):
    e = Emitter()
    body = []

    # Manifests, by key; permissions by identifier.
    manifest_rows = []
    for index, key in enumerate(sorted(manifests, key=lambda k: k.encode("utf-8"))):
        m = manifests[key]
        perm_rows = []
        for ident in sorted(m["permissions"], key=lambda k: k.encode("utf-8")):
            allow, deny = m["permissions"][ident]
            perm_rows.append(f"    {{{cpp_string(ident)}, {e.string_list(allow)}, {e.string_list(deny)}}},")
        perms_name = f"kPermissions{index}"
        if perm_rows:
            body.append(f"constexpr shell::Permission {perms_name}[] = {{")
            body.extend(perm_rows)
            body.append("};")
        else:
            perms_name = "{}"
        has_default = m["default"] is not None
        default = e.string_list(m["default"] or [])
        manifest_rows.append(
            f"    {{{cpp_string(key)}, {'true' if has_default else 'false'}, {default}, {perms_name}, {{}}}},")
    body.append("constexpr shell::Manifest kManifests[] = {")
    body.extend(manifest_rows)
    body.append("};")

    def table(name, rows):
        if not rows:
            body.append(f"// {name}: empty.")
            return "{}"
        command_rows = []
        for index, (command, entries) in enumerate(rows):
            entry_rows = []
            for origin, windows, webviews in entries:
                local = "true" if origin is None else "false"
                pattern = cpp_string(origin or "")
                entry_rows.append(
                    f"    {{{local}, {pattern}, {e.string_list(windows)}, {e.string_list(webviews)}}},")
            body.append(f"constexpr shell::GrantEntry k{name}Entries{index}[] = {{")
            body.extend(entry_rows)
            body.append("};")
            command_rows.append(f"    {{{cpp_string(command)}, k{name}Entries{index}}},")
        body.append(f"constexpr shell::CommandGrants k{name}[] = {{")
        body.extend(command_rows)
        body.append("};")
        return f"k{name}"

    grants_name = table("Granted", granted)
    denied_name = table("Denied", denied)

    text = "\n".join([
        "// Generated by tools/gen_permissions.py from config/permissions and config/capabilities.",
        "// Do not edit.",
        '#include "config/permission_table.hpp"',
        "",
        "#include <string_view>",
        "",
        "namespace kurlo::config {",
        "namespace {",
        "",
        *e.lines,
        "",
        *body,
        "",
        "}  // namespace",
        "",
        "const shell::PermissionState& permission_state() {",
        f"  static constexpr shell::PermissionState kState{{kManifests, {grants_name}, {denied_name}, true}};",
        "  return kState;",
        "}",
        "",
        "}  // namespace kurlo::config",
        "",
    ])
    try:
        with open(out_path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--manifest", action="append", default=[], required=True)
    parser.add_argument("--capability", action="append", default=[], required=True)
    parser.add_argument("--define", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--domain", action="append", default=[], metavar="NAME",
                        help="a --define that must hold a lower-case DNS name")
    parser.add_argument("--must-admit", action="append", default=[], metavar="URL",
                        help="an https address (with ${NAME} placeholders) that some remote origin must accept")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    try:
        defines = {}
        for d in args.define:
            name, sep, value = d.partition("=")
            if not sep:
                raise ConfigError(f"--define {d!r} is not NAME=VALUE")
            defines[name] = value
        for name in args.domain:
            value = defines.get(name, "")
            if not DOMAIN_RE.match(value):
                raise ConfigError(f"{name}={value!r} is not a lower-case domain name")
        manifests = load_manifests(args.manifest)
        capabilities = load_capabilities(args.capability, manifests, defines)
        for url in args.must_admit:
            host = pattern_host(substitute(url, defines, "--must-admit"))
            patterns = [o for c in capabilities for o in c["origins"] if o]
            if not any(fnmatch.fnmatchcase(host, pattern_host(p)) for p in patterns):
                raise ConfigError(f"no remote origin pattern admits {host}")
        granted, denied = build_tables(capabilities)
        emit(manifests, granted, denied, args.output)
    except ConfigError as err:
        print(f"gen_permissions: {err}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
