#!/usr/bin/env bash
# Makes (once) a private test CA and a server certificate for loopback names, and has the system
# trust the CA, the way a deployment with a private CA would. TLS checks stay on everywhere.
#
#   ensure-test-ca.sh [extra-dns-name ...]
#   ensure-test-ca.sh --remove
#
# Prints shell assignments (KURLO_TEST_CA, KURLO_TEST_CERT, KURLO_TEST_KEY). Extra names (under
# localhost) are added to the server certificate, which is reissued (by the same CA) when a name is
# missing. Everything lives in $KURLO_TEST_CA_DIR (default /tmp/kurlo-test-ca), never in the
# repository; the system trusts the CA as /usr/local/share/ca-certificates/kurlo-test-ca.crt (with
# another folder, kurlo-test-ca-<folder>.crt, so CAs of two folders can be trusted side by side).
# Trusting the CA needs root, once; --remove (root) takes it out of the trust store again and
# deletes the folder.
#
# The CA can sign for nothing but loopback: names under localhost, 127.0.0.0/8 and ::1, for TLS
# servers only, with no CA below it. Its key lies in a temporary folder, so these limits are what
# keeps it harmless. A CA made by an earlier version of this script without them is replaced.
#
# Wildcards cover exactly one label, and OpenSSL ignores a wildcard with fewer than two labels
# after it ("*.localhost"): every two-label name must be listed on its own.
set -euo pipefail

default_dir=/tmp/kurlo-test-ca
dir=$(realpath -m -- "${KURLO_TEST_CA_DIR:-$default_dir}")
trust_dir=/usr/local/share/ca-certificates
trust_name=kurlo-test-ca
if [[ $dir != "$default_dir" ]]; then
  trust_name+=$(sed 's/[^A-Za-z0-9]\+/-/g; s/-$//' <<<"$dir")
fi
trusted="$trust_dir/$trust_name.crt"

default_names=(
  localhost
  api.localhost updates.localhost tenant.localhost site.localhost pos.localhost
  a.localhost b.localhost
  tendalo.localhost pos.tendalo.localhost
  '*.pos.localhost' '*.api.localhost' '*.updates.localhost'
  '*.tendalo.localhost' '*.pos.tendalo.localhost'
  '*.tendalo-mx.localhost' '*.pos.tendalo-mx.localhost'
  '*.tendalo-dev.localhost' '*.pos.tendalo-dev.localhost'
)
default_ips=(127.0.0.1 ::1)

# What the CA is made with, recorded beside it: a CA made otherwise is made again.
ca_extensions=(
  basicConstraints=critical,CA:TRUE,pathlen:0
  keyUsage=critical,keyCertSign,cRLSign
  extendedKeyUsage=serverAuth
  "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"
)
ca_recipe="ca: ${ca_extensions[*]}"

ca_key="$dir/ca.key" ca_crt="$dir/ca.crt" ca_made_with="$dir/ca.recipe"
# What TLS clients read: GnuTLS (glib-networking, hence WebKit) and libcurl read this bundle, not
# the folder above, and update-ca-certificates only writes it at the end of its run.
bundle=/etc/ssl/certs/ca-certificates.crt
key="$dir/server.key" crt="$dir/server.crt"
# First line: when the server certificate expires (seconds since the epoch); then one name a line.
stamp="$dir/stamp"

# Whether the system bundle carries the PEM text given.
pem_in_bundle() {
  [[ -s $bundle && -n $1 ]] && tr -d '\n' <"$bundle" | grep -qF -- "$(tr -d '\n' <<<"$1")"
}

if [[ ${1:-} == --remove ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "ensure-test-ca: removing the test CA from the system trust store needs root" >&2
    exit 1
  fi
  if [[ -d $dir ]]; then
    exec 9>"$dir/.lock"
    flock 9
  fi
  pem=$(cat -- "$trusted" 2>/dev/null || cat -- "$dir/ca.crt" 2>/dev/null || true)
  rm -f -- "$trusted"
  update-ca-certificates --fresh >/dev/null 2>&1
  if pem_in_bundle "$pem"; then
    echo "ensure-test-ca: the test CA is still in $bundle" >&2
    exit 1
  fi
  rm -rf -- "$dir"
  echo "the test CA of $dir is no longer trusted ($trusted removed) and $dir is deleted"
  exit 0
fi

for n in "$@"; do
  if [[ ${n,,} != localhost && ${n,,} != *.localhost ]]; then
    echo "ensure-test-ca: $n is not under localhost, the only names the test CA signs for" >&2
    exit 2
  fi
done
wanted_names=("${default_names[@]}" "$@")

# Whether the system bundle carries the CA: installing the file alone trusts nothing yet.
ca_in_bundle() { pem_in_bundle "$(cat -- "$ca_crt")"; }

report() {
  echo "KURLO_TEST_CA=$ca_crt"
  echo "KURLO_TEST_CERT=$crt"
  echo "KURLO_TEST_KEY=$key"
}

# Fast path, without starting openssl: every test server start comes through here.
if [[ -s $stamp && -s $key && -s $crt && -s $ca_crt && -s $ca_made_with && $(<"$ca_made_with") == "$ca_recipe" ]] &&
  cmp -s "$ca_crt" "$trusted" && ca_in_bundle; then
  mapfile -t lines <"$stamp"
  printf -v now '%(%s)T' -1
  if ((${lines[0]:-0} - now > 86400)); then
    ok=1
    for n in "${wanted_names[@]}"; do
      found=0
      for have_name in "${lines[@]:1}"; do [[ $have_name == "$n" ]] && { found=1; break; }; done
      ((found)) || { ok=0; break; }
    done
    if ((ok)); then
      report
      exit 0
    fi
  fi
fi

mkdir -p "$dir"
chmod 700 "$dir"
exec 9>"$dir/.lock"
flock 9

# Names the current server certificate carries, one a line ("DNS:x" / "IP Address:x").
current_sans() {
  openssl x509 -in "$crt" -noout -ext subjectAltName 2>/dev/null |
    tail -n +2 | tr ',' '\n' | sed 's/^ *//' | grep -v '^$' || true
}

# The recipe the CA was made with; none for CAs made before this script recorded it.
made_with=$(cat -- "$ca_made_with" 2>/dev/null || true)

fresh_ca=0
if [[ ! -s $ca_key || ! -s $ca_crt || $made_with != "$ca_recipe" ]] ||
  ! openssl x509 -in "$ca_crt" -noout -checkend 86400 >/dev/null; then
  addext=()
  for e in "${ca_extensions[@]}"; do addext+=(-addext "$e"); done
  umask 077
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -keyout "$ca_key.tmp" -out "$ca_crt.tmp" -subj "/CN=Kurlo Test CA" "${addext[@]}" 2>/dev/null
  mv "$ca_key.tmp" "$ca_key"
  mv "$ca_crt.tmp" "$ca_crt"
  umask 022
  chmod 644 "$ca_crt"
  echo "$ca_recipe" >"$ca_made_with.tmp"
  mv "$ca_made_with.tmp" "$ca_made_with"
  fresh_ca=1
fi

need_cert=$fresh_ca
if [[ ! -s $key || ! -s $crt ]] || ! openssl x509 -in "$crt" -noout -checkend 86400 >/dev/null ||
  ! openssl verify -CAfile "$ca_crt" "$crt" >/dev/null 2>&1; then
  need_cert=1
fi
have=$(if [[ -s $crt ]]; then current_sans; fi)
for n in "${wanted_names[@]}"; do
  grep -qxF "DNS:$n" <<<"$have" || need_cert=1
done

if ((need_cert)); then
  # Keep every name issued before, so a parallel caller's extra names are not lost.
  declare -A seen=()
  sans=()
  add() { [[ -n ${seen[$1]:-} ]] || { seen[$1]=1; sans+=("$1"); }; }
  for n in "${wanted_names[@]}"; do add "DNS:$n"; done
  for ip in "${default_ips[@]}"; do add "IP:$ip"; done
  while IFS= read -r line; do
    case $line in
      DNS:*) add "$line" ;;
    esac
  done <<<"$have"
  san_list=$(IFS=,; echo "${sans[*]}")
  tmp=$(mktemp -d "$dir/issue.XXXXXX")
  # A new certificate keeps the server key: a server starting meanwhile never pairs a new key with
  # the old certificate.
  if [[ -s $key ]] && openssl pkey -in "$key" -noout 2>/dev/null; then
    cp "$key" "$tmp/server.key"
  else
    (umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/server.key" 2>/dev/null)
  fi
  openssl req -new -key "$tmp/server.key" -sha256 -out "$tmp/server.csr" -subj "/CN=localhost" 2>/dev/null
  cat >"$tmp/ext.cnf" <<CNF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san_list
CNF
  openssl x509 -req -in "$tmp/server.csr" -CA "$ca_crt" -CAkey "$ca_key" -CAcreateserial \
    -days 825 -sha256 -extfile "$tmp/ext.cnf" -out "$tmp/server.crt" 2>/dev/null
  chmod 644 "$tmp/server.key" "$tmp/server.crt"
  # Key first, then certificate, each by rename: a reader never sees a half-written file.
  cmp -s "$tmp/server.key" "$key" || mv "$tmp/server.key" "$key"
  mv "$tmp/server.crt" "$crt"
  rm -rf "$tmp"
fi

if ! cmp -s "$ca_crt" "$trusted" || ! ca_in_bundle; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "ensure-test-ca: the test CA is not trusted yet; run this script once as root" >&2
    exit 1
  fi
  mkdir -p "$trust_dir"
  install -m 644 "$ca_crt" "$trusted"
  update-ca-certificates --fresh >/dev/null 2>&1
  if ! ca_in_bundle; then
    echo "ensure-test-ca: update-ca-certificates did not add the test CA to $bundle" >&2
    exit 1
  fi
fi

{
  date -d "$(openssl x509 -in "$crt" -noout -enddate | cut -d= -f2)" +%s
  current_sans | sed -n 's/^DNS://p'
} >"$stamp.tmp.$$"
mv "$stamp.tmp.$$" "$stamp"

report
