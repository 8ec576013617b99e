#!/bin/bash
# TUN mode (all traffic through the core), run as administrator:
#   on      config.yaml gains a tun block (.config.yaml.notun keeps the
#           configuration without it), then the core restarts as administrator
#   off     config.yaml goes back to .config.yaml.notun; a running core
#           restarts as the runtime folder's owner
#   start   start the core as administrator (config.yaml asks for TUN)
#   stop    stop the core, whoever runs it
# Files this script rewrites go back to the runtime folder's owner. Its
# rewrites of config.yaml and .config.yaml.notun hold the runtime folder's
# writer lock (an flock on the folder, as every change of the folder does),
# so they never land in the middle of another change.
set -u
umask 077

DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P) || exit 1
CONFIG="$DIR/config.yaml"
NOTUN="$DIR/.config.yaml.notun"
CTL="$DIR/mihomoctl.sh"
OWNED_FILES=("$CONFIG" "$NOTUN" "$DIR/.run-config.yaml" "$DIR/.mihomo.pid" "$DIR/mihomo.log")

say() { if [ "${QORVANE_LANG-}" = en ]; then printf '%s\n' "$2"; else printf '%s\n' "$1"; fi; }
die() { say "✗ $1" "✗ $2"; exit 1; }

# The same test the application makes: a top-level tun key.
has_tun() { grep -q '^tun:' -- "$1" 2>/dev/null; }

# The text without its top-level tun block (up to the next top-level key).
without_tun() {
  awk 'BEGIN { skip = 0 }
       /^[A-Za-z0-9_-]+[ \t]*:/ { skip = ($0 ~ /^tun[ \t]*:/) }
       !skip { print }' -- "$1"
}

tun_block() {
  printf '%s\n' 'tun:' '  enable: true' '  stack: mixed' '  auto-route: true' \
    '  auto-detect-interface: true' '  dns-hijack:' '    - "any:53"'
}

# replace TARGET: standard input becomes TARGET in one step.
replace() {
  local tmp
  tmp=$(mktemp "$DIR/.tun-write.XXXXXX") || return 1
  if ! cat >"$tmp" || ! mv -f -- "$tmp" "$1"; then
    rm -f -- "$tmp"
    return 1
  fi
}

give_back() {
  local owner file
  owner=$(stat -c '%u:%g' -- "$DIR") || return
  for file in "${OWNED_FILES[@]}"; do
    [ -e "$file" ] && chown -h "$owner" -- "$file" 2>/dev/null
  done
}

# lock / unlock: the writer lock, waited for as the helper waits.
lock() {
  local wait=${QORVANE_WRITER_WAIT:-30}
  [[ $wait =~ ^[0-9]+(\.[0-9]+)?$ ]] || wait=30
  exec {LOCK_FD}<"$DIR" || return 1
  flock -w "$wait" "$LOCK_FD" ||
    die "另一项配置修改仍在进行，请稍后再试。" "Another configuration change is in progress. Please try again later."
}
unlock() { exec {LOCK_FD}<&-; }

core_running() { [ -f "$DIR/.mihomo.pid" ] && [ -d "/proc/$(tr -dc 0-9 <"$DIR/.mihomo.pid" 2>/dev/null)" ]; }

# Starts the core as the runtime folder's owner when this script runs as administrator.
start_as_owner() {
  local uid gid
  if [ "$(id -u)" != 0 ]; then
    /bin/bash "$CTL" start
    return
  fi
  uid=$(stat -c %u -- "$DIR") && gid=$(stat -c %g -- "$DIR") || return 1
  setpriv --reuid="$uid" --regid="$gid" --clear-groups -- /bin/bash "$CTL" start
}

tun_on() {
  lock || exit 1
  if ! has_tun "$CONFIG"; then
    [ -f "$CONFIG" ] || die "缺少配置文件：$CONFIG" "The config file is missing: $CONFIG"
    replace "$NOTUN" <"$CONFIG" || die "无法保存非 TUN 配置" "Could not keep the config without TUN"
    { cat -- "$NOTUN"; [ -n "$(tail -c 1 -- "$NOTUN")" ] && echo; tun_block; } | replace "$CONFIG" ||
      die "无法写入 TUN 配置" "Could not write the TUN config"
  elif [ ! -f "$NOTUN" ]; then
    without_tun "$CONFIG" | replace "$NOTUN" || die "无法保存非 TUN 配置" "Could not keep the config without TUN"
  fi
  give_back
  unlock
  /bin/bash "$CTL" stop || exit 1
  /bin/bash "$CTL" start
  local status=$?
  give_back
  [ $status -eq 0 ] && say "✓ TUN 模式已开启" "✓ TUN mode is on"
  return $status
}

tun_off() {
  local was_running=false status=0
  core_running && was_running=true
  lock || exit 1
  if [ -f "$NOTUN" ]; then
    mv -f -- "$NOTUN" "$CONFIG" || die "无法恢复非 TUN 配置" "Could not restore the config without TUN"
  elif has_tun "$CONFIG"; then
    without_tun "$CONFIG" | replace "$CONFIG" || die "无法写入配置" "Could not write the config"
  fi
  give_back
  unlock
  if $was_running; then
    /bin/bash "$CTL" stop || exit 1
    start_as_owner
    status=$?
  fi
  [ $status -eq 0 ] && say "✓ TUN 模式已关闭" "✓ TUN mode is off"
  return $status
}

case "${1-}" in
  on) tun_on ;;
  off) tun_off ;;
  start)
    /bin/bash "$CTL" start
    status=$?
    give_back
    exit $status
    ;;
  stop) /bin/bash "$CTL" stop ;;
  *)
    echo "usage: tun.sh on|off|start|stop" >&2
    exit 2
    ;;
esac
