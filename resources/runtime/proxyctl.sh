#!/bin/bash
# The desktop's web proxy: "on" points HTTP, HTTPS and SOCKS at the core's
# mixed port, "off" turns it off. GNOME (gsettings, each value read back) and
# KDE (its proxy configuration) are both set where present; the status is 0
# when at least one desktop took the setting.
set -u

HOST=127.0.0.1
PORT=7890
IGNORED="['localhost', '127.0.0.0/8', '::1']"

say() { if [ "${QORVANE_LANG-}" = en ]; then printf '%s\n' "$2"; else printf '%s\n' "$1"; fi; }

gnome_available() {
  command -v gsettings >/dev/null 2>&1 && gsettings list-schemas 2>/dev/null | grep -qx org.gnome.system.proxy
}

# gnome_set SCHEMA KEY VALUE: set, then read back what the store now holds.
gnome_set() {
  gsettings set "$1" "$2" "$3" 2>/dev/null || return 1
  local stored
  stored=$(gsettings get "$1" "$2" 2>/dev/null) || return 1
  [ "$stored" = "$3" ]
}

gnome() {
  local kind
  if [ "$1" = on ]; then
    for kind in http https socks; do
      gnome_set "org.gnome.system.proxy.$kind" host "'$HOST'" || return 1
      gnome_set "org.gnome.system.proxy.$kind" port "$PORT" || return 1
    done
    gnome_set org.gnome.system.proxy ignore-hosts "$IGNORED" || return 1
    gnome_set org.gnome.system.proxy mode "'manual'"
  else
    gnome_set org.gnome.system.proxy mode "'none'"
  fi
}

kde_tool() {
  local tool
  for tool in kwriteconfig6 kwriteconfig5; do
    command -v "$tool" >/dev/null 2>&1 && { printf '%s' "$tool"; return 0; }
  done
  return 1
}

kde() {
  local tool
  tool=$(kde_tool) || return 1
  if [ "$1" = on ]; then
    "$tool" --file kioslaverc --group 'Proxy Settings' --key httpProxy "http://$HOST $PORT" &&
      "$tool" --file kioslaverc --group 'Proxy Settings' --key httpsProxy "http://$HOST $PORT" &&
      "$tool" --file kioslaverc --group 'Proxy Settings' --key socksProxy "socks://$HOST $PORT" &&
      "$tool" --file kioslaverc --group 'Proxy Settings' --key NoProxyFor "localhost,127.0.0.0/8,::1" &&
      "$tool" --file kioslaverc --group 'Proxy Settings' --key ProxyType 1 || return 1
  else
    "$tool" --file kioslaverc --group 'Proxy Settings' --key ProxyType 0 || return 1
  fi
  # Running KDE programs reread the file when told so.
  dbus-send --type=signal /KIO/Scheduler org.kde.KIO.Scheduler.reparseSlaveConfiguration string:'' >/dev/null 2>&1
  return 0
}

case "${1-}" in
  on | off) ;;
  *)
    echo "usage: proxyctl.sh on|off" >&2
    exit 2
    ;;
esac

if [ "$1" = on ]; then zh_state=开启; else zh_state=关闭; fi
done_any=false
tried_any=false
if gnome_available; then
  tried_any=true
  if gnome "$1"; then
    done_any=true
    say "✓ GNOME 系统代理已$zh_state" "✓ GNOME system proxy $1"
  else
    say "✗ GNOME 系统代理设置未能保存" "✗ The GNOME proxy settings could not be stored"
  fi
fi
if kde_tool >/dev/null; then
  tried_any=true
  if kde "$1"; then
    done_any=true
    say "✓ KDE 系统代理已$zh_state" "✓ KDE system proxy $1"
  else
    say "✗ KDE 系统代理设置未能保存" "✗ The KDE proxy settings could not be stored"
  fi
fi
if ! $tried_any; then
  say "✗ 未找到可设置的桌面代理（需要 GNOME 的 gsettings 或 KDE 的 kwriteconfig）" \
    "✗ No desktop proxy settings found (GNOME's gsettings or KDE's kwriteconfig is needed)"
fi
$done_any
