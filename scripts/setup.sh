#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there.
# Safe to run any number of times; run as root (or with sudo available).
set -euo pipefail

debs=(cmake ninja-build g++ pkg-config protobuf-c-compiler libprotobuf-c-dev libhts-dev
      libgtest-dev clang libclang-rt-14-dev python3-dev nlohmann-json3-dev libsqlite3-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

py=${PYTHON:-python3}
pips=(pytest numpy protobuf scikit-build-core)
need=()
for m in "${pips[@]}"; do
  mod=${m//-/_}
  [ "$m" = protobuf ] && mod=google.protobuf
  "$py" -c "import $mod" 2>/dev/null || need+=("$m")
done
if ((${#need[@]})); then
  "$py" -m pip install -q "${need[@]}"
fi
