# Sourced by run.sh and test.sh: installs the Debian packages the build needs, once.
# Quick when everything is present: a single dpkg-query and no network.
hp_need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # Packages such as prometheus start their own service when installed; the tests run their
    # own copies, so keep the machine's services as they were while installing.
    local policy=/usr/sbin/policy-rc.d own_policy=0
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
    fi
    local rc=0
    apt-get install -y -qq --no-install-recommends "${missing[@]}" || rc=$?
    [ "$own_policy" = 1 ] && rm -f "$policy"
    hp_keep_units_off "${missing[@]}"
    return "$rc"
  fi
}

# Installing a package with a unit (prometheus, its node exporter, collectd) also enables that
# unit for the next boot; the tests only need the programs, so a unit the install enabled is
# disabled again and the machine boots as it did before.
hp_keep_units_off() {
  command -v systemctl >/dev/null || return 0
  local p unit
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || continue
    for unit in $(dpkg -L "$p" | grep -E '^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket|timer)$' | xargs -r -n1 basename); do
      if systemctl is-enabled --quiet "$unit" 2>/dev/null; then
        systemctl --no-reload disable --quiet "$unit" 2>/dev/null || true
      fi
    done
  done
}

# The service alone (tools/run.sh), then what the tests and benchmarks add.
# OpenSSL for TLS, yaml-cpp for --web.config.file, libxcrypt (libcrypt-dev) for its bcrypt hashes.
HP_SERVICE_PACKAGES=(g++ cmake ninja-build pkg-config libboost1.81-dev libdw-dev
                     libutf8proc-dev libssl-dev libyaml-cpp-dev libcrypt-dev libre2-dev
                     zlib1g-dev)
HP_BUILD_PACKAGES=("${HP_SERVICE_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev)
