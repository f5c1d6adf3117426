#!/usr/bin/env bash
# Idempotent machine setup: system packages, venv, Python dependencies.
# Quick when nothing changed (stamp files keyed on the inputs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
venv="$root/.venv"
stamp_dir="$root/build/.stamps"
mkdir -p "$stamp_dir"

apt_pkgs=(redis-server mosquitto ccache openssl docker.io docker-registry busybox-static iproute2)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing system packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Tests start their own brokers; keep the packaged services from holding default ports.
  for s in redis-server mosquitto docker.socket docker containerd docker-registry; do
    (command -v systemctl >/dev/null && $SUDO systemctl disable --now "$s" >/dev/null 2>&1) || true
    ($SUDO service "$s" stop >/dev/null 2>&1) || true
  done
fi

py=${PYTHON:-python3.11}
command -v "$py" >/dev/null || py=python3
if [ ! -x "$venv/bin/python" ]; then
  echo "[setup] creating venv"
  "$py" -m venv "$venv"
fi
req_hash=$(sha256sum requirements.txt | cut -c1-16)
if [ ! -f "$stamp_dir/req-$req_hash" ]; then
  echo "[setup] installing Python dependencies"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r requirements.txt
  rm -f "$stamp_dir"/req-*
  touch "$stamp_dir/req-$req_hash"
fi
