#!/bin/bash
# TUN mode (all traffic through the core), run as administrator:
#   on      config.yaml gains a tun block (.config.yaml.notun keeps the
#           configuration without it), then the core restarts as administrator
#   off     config.yaml goes back to .config.yaml.notun; a running core
#           restarts as the runtime folder's owner
#   start   start the core as administrator (config.yaml asks for TUN)
#   stop    stop the core, whoever runs it
# Files this script rewrites go back to the runtime folder's owner. Its
# rewrites of config.yaml and .config.yaml.notun are a change of the runtime
# folder like the helper's: what a killed change left goes back first, and
# they hold the folder's writer lock (mihomoctl.sh's, as is the run copy's
# rewrite when the core starts), so they never land in the middle of another
# change and no later recovery undoes them.
# Run as administrator, this script sources the folder's mihomoctl.sh and
# starts the folder's qorvane-helper and core: all of them the folder owner's
# files, so any program that can change the folder (anything running as its
# owner) can act as administrator at the next such run. Its checks only keep
# it from replacing a link the user put there, or copying through one, by
# accident.
set -u
umask 077

DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P) || exit 1
CTL="$DIR/mihomoctl.sh"
# Messages, the lock and the checked reads.
source "$CTL" || exit 1
NOTUN="$DIR/.config.yaml.notun"
OWNED_FILES=("$CONFIG" "$NOTUN" "$DIR/.run-config.yaml" "$DIR/.mihomo.pid" "$DIR/mihomo.log")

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
  if ! cat >"$tmp" || ! mv -fT -- "$tmp" "$1"; then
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

# The change of config.yaml and .config.yaml.notun: recovery, the lock, no
# record left; SOURCE then reads config.yaml (checked_source).
begin_change() {
  lock_folder || exit 1
  if ! plain_file "$NOTUN"; then end_change; refuse_source "$NOTUN"; exit 1; fi
  if ! checked_source "$CONFIG"; then end_change; refuse_source "$CONFIG"; exit 1; fi
}
end_change() {
  close_sources
  unlock_folder
}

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
  begin_change
  # The core then starts as administrator, reading the secret too: refused before any write.
  if ! plain_file "$SECRET_FILE"; then end_change; refuse_source "$SECRET_FILE"; exit 1; fi
  if ! has_tun "$SOURCE"; then
    [ -f "$SOURCE" ] || die "缺少配置文件：$CONFIG" "The config file is missing: $CONFIG"
    replace "$NOTUN" <"$SOURCE" || die "无法保存非 TUN 配置" "Could not keep the config without TUN"
    { cat -- "$SOURCE"; [ -n "$(tail -c 1 -- "$SOURCE")" ] && echo; tun_block; } | replace "$CONFIG" ||
      die "无法写入 TUN 配置" "Could not write the TUN config"
  elif [ ! -f "$NOTUN" ]; then
    without_tun "$SOURCE" | replace "$NOTUN" || die "无法保存非 TUN 配置" "Could not keep the config without TUN"
  fi
  give_back
  end_change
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
  begin_change
  if [ -f "$NOTUN" ]; then
    mv -fT -- "$NOTUN" "$CONFIG" || die "无法恢复非 TUN 配置" "Could not restore the config without TUN"
  elif has_tun "$SOURCE"; then
    without_tun "$SOURCE" | replace "$CONFIG" || die "无法写入配置" "Could not write the config"
  fi
  give_back
  end_change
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
    # The run copy is the only file it writes; mihomoctl.sh start recovers and
    # locks for it.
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
