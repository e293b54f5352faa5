#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need. Idempotent: quiet and quick
# when everything is present; runs apt-get update once, only when something is missing.
set -euo pipefail

debs=(
  # build
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev clang-format lld
  # core libraries
  libsodium-dev libargon2-dev libssl-dev nlohmann-json3-dev libfmt-dev libsqlite3-dev
  libcurl4-openssl-dev libspng-dev zlib1g-dev libx11-dev libxfixes-dev
  # the browser access server's HTTP layer (Asio and Beast, header-only)
  libboost-dev
  # QUIC for the direct file-transfer links
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # desktop libraries
  libsecret-1-dev libqrencode-dev libre2-dev libicu-dev
  # the window: GTK 3 with a WebKitGTK view (and its WebDriver for the page tests)
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  # the tray icon, and the stand-in tray host its tests talk to over D-Bus
  libayatana-appindicator3-dev python3-dbus python3-gi
  # the user's icon theme as GTK resolves it, asked from the icon tests
  gir1.2-gtk-3.0 hicolor-icon-theme
  # tests and benchmarks (wrk loads the browser access server)
  libgtest-dev libgmock-dev libbenchmark-dev wrk
  # the stand-in account service the file-transfer tests talk to (HTTP and HTTPS server)
  libcpp-httplib-dev
  # independent implementations the tests compare against
  python3-nacl python3-argon2 argon2 python3-cryptography sqlite3 python3-spake2 python3-hkdf
  # the update signer's tool: keys, signatures and its own verdict on them
  minisign
  # the tools folder sync is compared against: digests, one-way and two-way sync
  b3sum rsync unison
  # the browser the web page's end-to-end test drives (through playwright-core from npm)
  chromium
  # real components the tests start
  xvfb xauth xclip xsel wl-clipboard sway
  # a private keychain (D-Bus session + gnome-keyring) and secret-tool to read it from outside
  dbus gnome-keyring libsecret-tools
  # the desktop's own checker of the .desktop files we write (autostart, link handler)
  desktop-file-utils
  # the opener and scheme defaults that deliver our links, and a stand-in notification service
  xdg-utils python3-dbusmock
  # keys typed as a user would (the global shortcut, the picker) and the window properties read back
  xdotool x11-utils
  # QR codes rendered to pixels and decoded again
  librsvg2-bin zbar-tools
  # WebDAV server for the storage tests (plain and TLS, with a test CA made by openssl)
  lighttpd lighttpd-mod-webdav lighttpd-mod-openssl openssl
  # a small loop-mounted file system for the shared-folder tests (entries without a type)
  e2fsprogs
  # mDNS: the desktop's responder and its client library; its tools and python3-zeroconf as
  # independent peers; network namespaces for the tests (one daemon in each), NAT routers
  # between them for the file-transfer paths
  libavahi-client-dev libdbus-1-dev avahi-daemon avahi-utils python3-zeroconf iproute2 nftables
  # what the idle benchmark counts: the fsyncs, renames and connects of the application
  strace
)

missing=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# node and npm may come from a non-Debian build of nodejs; only add Debian's when there is none.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  # Installing a daemon must not start it: avahi-daemon would advertise this machine on every
  # interface. The tests start their own, inside network namespaces.
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
    $SUDO chmod 755 "$guard"
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ -n "$guard" ]; then $SUDO rm -f "$guard"; fi
fi

# npm packages used by the interoperability tests live in tests/support/node.
here=$(cd "$(dirname "$0")/.." && pwd)
# Each dependency is checked, so one added later installs on a machine that has the others.
node_dir="$here/tests/support/node"
node_missing=$(cd "$node_dir" 2>/dev/null && node -e '
  const deps = Object.keys(require("./package.json").dependencies || {});
  const fs = require("fs");
  console.log(deps.filter((d) => !fs.existsSync("node_modules/" + d + "/package.json")).join(" "));
' 2>/dev/null || echo all)
if [ -f "$node_dir/package.json" ] && [ -n "$node_missing" ]; then
  echo "deps: npm install in tests/support/node"
  (cd "$here/tests/support/node" && npm install --no-audit --no-fund --silent >/dev/null)
fi
