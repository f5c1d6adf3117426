#!/usr/bin/env bash
# Idempotent machine setup: system packages, venv, Python dependencies.
# Quick when nothing changed (stamp files keyed on the inputs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
venv="$root/.venv"
stamp_dir="$root/build/.stamps"
# The set-up and the build write into the checkout (their locks on every run; the venv, the
# stamps, the build tree and the modules when there is work): one that cannot be written is
# said so in one line.
mkdir -p "$stamp_dir" 2>/dev/null || true
if [ ! -w "$stamp_dir" ]; then
  echo "setup.sh: the checkout must be writable, and $root is not" >&2
  exit 1
fi

apt_pkgs=(redis-server mosquitto ccache openssl docker.io docker-registry busybox-static iproute2)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${apt_pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # The services each package brings (containerd comes with docker.io).
  declare -A services=([redis-server]="redis-server" [mosquitto]="mosquitto"
                       [docker.io]="docker.socket docker" [containerd]="containerd"
                       [docker-registry]="docker-registry")
  before=()
  for p in "${!services[@]}"; do installed "$p" && before+=("$p"); done
  echo "[setup] installing system packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Tests start their own brokers: the services of packages installed just now are stopped and
  # disabled, so that they hold no default ports. Services that were there before are the
  # machine owner's and are left as they are.
  for p in "${!services[@]}"; do
    [[ " ${before[*]} " == *" $p "* ]] && continue
    installed "$p" || continue
    for s in ${services[$p]}; do
      (command -v systemctl >/dev/null && $SUDO systemctl disable --now "$s" >/dev/null 2>&1) || true
      ($SUDO service "$s" stop >/dev/null 2>&1) || true
    done
  done
fi

# One set-up at a time makes or changes the venv (run.sh and test.sh may start together).
exec 8>"$stamp_dir/.setup.lock"
flock 8

py=${PYTHON:-python3.11}
command -v "$py" >/dev/null || py=python3
# The venv is whole once the marker is there, written last: once pip and the requirements are
# in. A set-up that makes the venv or installs into it says so first (the making file), and one
# that was interrupted meanwhile (an interpreter without pip, or a pip that its own upgrade left
# half removed) leaves the venv unmarked: the next set-up removes it and does the work again. It
# is made in place, as the scripts it holds name their own path. A venv made before the marker
# existed is taken as whole when its pip runs; its marker is written then.
complete="$venv/.tarvo-complete"
making="$venv/.tarvo-making"
if [ ! -f "$complete" ] && [ ! -e "$making" ] && [ -x "$venv/bin/python" ] &&
  "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
  touch "$complete"
fi
if [ ! -f "$complete" ]; then
  if [ -e "$venv" ] || [ -L "$venv" ]; then
    echo "[setup] removing an unfinished venv"
    rm -rf -- "$venv"
  fi
  echo "[setup] creating venv"
  mkdir -p "$venv"
  touch "$making"
  "$py" -m venv "$venv"
  # A new venv has none of the dependencies: they are installed below whatever the stamps say.
  rm -f "$stamp_dir"/req-*
fi
# The stamp is written once the install has succeeded: an interrupted install is done again.
req_hash=$(sha256sum requirements.txt | cut -c1-16)
if [ ! -f "$stamp_dir/req-$req_hash" ]; then
  echo "[setup] installing Python dependencies"
  touch "$making"
  rm -f "$complete"
  "$venv/bin/python" -m pip install -q --upgrade pip
  bash scripts/pip-install.sh "$venv" -q -r requirements.txt
  touch "$complete"
  rm -f "$making" "$stamp_dir"/req-*
  touch "$stamp_dir/req-$req_hash"
fi
# The venv imports this checkout's package from any folder, as an editable install would: a
# path file names python/, where the build writes the modules. It is replaced whole, and only
# when it changes, so that an interpreter starting meanwhile never reads half of it.
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
pth="$site/tarvo_core-checkout.pth"
if [ "$(cat "$pth" 2>/dev/null)" != "$root/python" ]; then
  echo "$root/python" > "$pth.tmp.$$"
  mv -f "$pth.tmp.$$" "$pth"
fi
