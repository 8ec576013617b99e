#!/bin/bash
# The proxy service of the runtime folder this script lives in.
#   start              run the core with .run-config.yaml (config.yaml with the
#                      controller secret filled in); returns once the controller answers
#   stop               SIGTERM, then SIGKILL; 0 when nothing runs
#   refresh            update the subscription and restart
#   sub URL            take that subscription URL and update
#   test URL           test that subscription without changing anything
#   use GROUP NODE     select NODE in GROUP of the running core
# Messages follow QORVANE_LANG ("en": English, else Chinese). Sourced, it only
# defines its functions (tun.sh takes its lock and checks from here).
#
# start rewrites .run-config.yaml from config.yaml under the runtime folder's
# writer lock, as every change of the folder does, and closes the lock before
# the core starts: a core that kept it would hold up every later change. A
# change that holds the lock and runs this script hands it down, its
# descriptor named in QORVANE_WRITER_LOCK_FD.
set -u
umask 077
shopt -u patsub_replacement 2>/dev/null

DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P) || exit 1
CORE="$DIR/mihomo"
HELPER="$DIR/qorvane-helper"
CONFIG="$DIR/config.yaml"
RUN_CONFIG="$DIR/.run-config.yaml"
PID_FILE="$DIR/.mihomo.pid"
LOG_FILE="$DIR/mihomo.log"
SECRET_FILE="$DIR/.api-secret"
JOURNAL="$DIR/.qorvane-journal"
# Taken once: the core this script starts must not see it.
HANDED_LOCK=${QORVANE_WRITER_LOCK_FD-}
unset QORVANE_WRITER_LOCK_FD
# Seconds the controller gets to answer after a start, and the stop's grace.
START_WAIT=${QORVANE_CORE_START_WAIT:-15}
STOP_GRACE=${QORVANE_CORE_STOP_GRACE:-5}

say() { if [ "${QORVANE_LANG-}" = en ]; then printf '%s\n' "$2"; else printf '%s\n' "$1"; fi; }
die() { say "✗ $1" "✗ $2"; exit 1; }

controller() { printf '%s' "${MIHOMO_API-127.0.0.1:9090}"; }

# A regular file of at most 16 KiB; anything else reads as no secret. Run as
# administrator, only the folder's own file (checked_source): what it holds
# goes into the run copy and to the controller.
read_secret() {
  local s="" size SOURCE
  checked_source "$SECRET_FILE" || return 0
  size=$(stat -L -c %s -- "$SOURCE" 2>/dev/null) || size=""
  [ -f "$SOURCE" ] && [ -n "$size" ] && [ "$size" -le 16384 ] && { s=$(<"$SOURCE"); } 2>/dev/null
  s="${s#"${s%%[![:space:]]*}"}"
  printf '%s' "${s%"${s##*[![:space:]]}"}"
}

# api METHOD PATH [JSON]: the HTTP status of a controller request. The secret
# goes to curl on standard input, never on a command line; loopback never
# goes through a proxy.
api() {
  local secret args
  secret=$(read_secret)
  args=(-sS --noproxy '*' --max-time 5 -o /dev/null -w '%{http_code}' -X "$1")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data-raw "$3")
  if [ -n "$secret" ]; then
    printf 'Authorization: Bearer %s\n' "$secret" | curl "${args[@]}" -H @- "http://$(controller)$2" 2>/dev/null
  else
    curl "${args[@]}" "http://$(controller)$2" 2>/dev/null
  fi
}

# Every byte but letters, digits and -._~ as %XX: one segment of a controller path.
escape_segment() {
  local LC_ALL=C s=$1 out="" c hex i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) printf -v hex '%%%02X' "'$c"; out+=$hex ;;
    esac
  done
  printf '%s' "$out"
}

json_string() {
  local s=$1 n ch
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  for ((n = 1; n < 32; n++)); do
    printf -v ch "\\x$(printf %02x "$n")"
    s=${s//"$ch"/"$(printf '\\u%04x' "$n")"}
  done
  printf '"%s"' "$s"
}

# The pid of the pid file when it names a live core; fails otherwise.
core_pid() {
  local pid args arg
  [ -f "$PID_FILE" ] || return 1
  { pid=$(<"$PID_FILE"); } 2>/dev/null || return 1
  pid=${pid//[[:space:]]/}
  pid=${pid#+}
  [[ $pid =~ ^[0-9]{1,10}$ ]] && ((10#$pid >= 1 && 10#$pid <= 2147483647)) || return 1
  pid=$((10#$pid))
  alive "$pid" || return 1
  # After a reboot the pid may belong to another program: the core is the
  # process that runs this folder's run configuration.
  mapfile -d '' args 2>/dev/null <"/proc/$pid/cmdline" || return 1
  for arg in "${args[@]}"; do
    if [ "$arg" = "$RUN_CONFIG" ]; then
      printf '%s' "$pid"
      return 0
    fi
  done
  return 1
}

alive() {
  [ -d "/proc/$1" ] || return 1
  ! grep -qs '^State:[[:space:]]*Z' "/proc/$1/status"
}

# The writer lock: an flock on the runtime folder itself, the helper's rule
# for the wait, and its message. WRITER_LOCK is the descriptor while held.
WRITER_LOCK=

# Seconds to wait for the lock, as the helper reads QORVANE_WRITER_WAIT: a
# number read whole as strtod reads it (white space before it, a sign, a
# decimal or hexadecimal fraction, an exponent), finite, from 0 to 3600, cut
# to whole milliseconds; else 30.
writer_wait() {
  local LC_ALL=C text=${QORVANE_WRITER_WAIT-} exact value sign
  if [ -n "$text" ] && printf -v exact '%.30f' "$text" 2>/dev/null &&
    printf -v value '%.9f' "$text" 2>/dev/null && printf -v sign '%e' "$text" 2>/dev/null &&
    [[ $sign != -[1-9]* && $exact =~ ^-?([0-9]{1,4})\.([0-9]+)$ ]] &&
    { ((10#${BASH_REMATCH[1]} < 3600)) || [[ ${BASH_REMATCH[1]} == 3600 && ${BASH_REMATCH[2]} =~ ^0+$ ]]; } &&
    [[ $value =~ ^-?([0-9]+)\.([0-9]{3}) ]]; then
    printf '%s.%s' "$((10#${BASH_REMATCH[1]}))" "${BASH_REMATCH[2]}"
  else
    printf 30
  fi
}

# What a killed change left goes back before anything is read from the
# folder: every helper command that uses it recovers first (chain status then
# only reads the chain settings and the node list). As the folder's owner:
# the helper's recovery trusts only its own user's journal, so run as
# administrator it would put nothing back.
recover_folder() {
  local uid gid
  [ -x "$HELPER" ] || return 0
  if [ "$(id -u)" = 0 ]; then
    uid=$(stat -c %u -- "$DIR") && gid=$(stat -c %g -- "$DIR") || return 0
    setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$HELPER" chain status --home "$DIR"
  else
    "$HELPER" chain status --home "$DIR"
  fi </dev/null >/dev/null 2>&1
}

# A record left in the journal: one the recovery could not yet put back (or
# a change killed since), whose recovery would later undo what is written now.
# Records the recovery does not trust it has set aside under other names.
# PENDING_CHANGE is its change folder.
PENDING_CHANGE=
journal_pending() {
  local change
  [ -d "$JOURNAL" ] && [ ! -L "$JOURNAL" ] || return 1
  for change in "$JOURNAL"/change-*; do
    if [ -d "$change" ] && [ ! -L "$change" ] && { [ -e "$change/record" ] || [ -L "$change/record" ]; }; then
      PENDING_CHANGE=$change
      return 0
    fi
  done
  return 1
}

# flock on WRITER_LOCK with the helper's wait. Only a time-out is another
# change; anything else of flock's (a usage or system error) is its own failure.
flock_folder() {
  local status
  flock -w "$(writer_wait)" "$WRITER_LOCK"
  status=$?
  [ $status -eq 0 ] && return 0
  unlock_folder
  if [ $status -eq 1 ]; then
    say "✗ 另一项配置修改仍在进行，请稍后再试。" \
      "✗ Another configuration change is in progress. Please try again later."
  else
    say "✗ 无法锁定运行目录（flock 退出码 $status）：$DIR" \
      "✗ Could not lock the runtime folder (flock exit $status): $DIR"
  fi
  return 1
}

# For a change of what config.yaml makes: recovery, the lock, and then no
# record may be left. Prints why it fails.
lock_folder() {
  recover_folder
  if ! { exec {WRITER_LOCK}<"$DIR"; } 2>/dev/null; then
    WRITER_LOCK=
    say "✗ 无法打开运行目录：$DIR" "✗ Could not open the runtime folder: $DIR"
    return 1
  fi
  flock_folder || return 1
  if journal_pending; then
    unlock_folder
    say "✗ 一项中断的配置修改尚未能恢复（$PENDING_CHANGE），请稍后再试。" \
      "✗ A configuration change that was cut short could not yet be put back ($PENDING_CHANGE). Please try again later."
    return 1
  fi
}

# The lock a change handed down: a descriptor open on this very folder, locked
# here like any other (through the holder's own open file the flock succeeds
# at once, through another it waits). That change recovered before it began,
# and its own record stands in the journal. Fails when none was handed down;
# a descriptor named but open on anything else is closed, so the core never
# gets it (never 0-2).
handed_down_lock() {
  local fd=$HANDED_LOCK
  HANDED_LOCK=
  [[ $fd =~ ^[0-9]{1,9}$ ]] && ((10#$fd > 2)) || return 1
  fd=$((10#$fd))
  [ -L "/proc/$BASHPID/fd/$fd" ] || return 1
  if [ ! -d "/proc/$BASHPID/fd/$fd" ] ||
    [ "$(stat -L -c %d:%i -- "/proc/$BASHPID/fd/$fd" 2>/dev/null)" != "$(stat -c %d:%i -- "$DIR")" ]; then
    exec {fd}<&-
    return 1
  fi
  WRITER_LOCK=$fd
}

# Closes the descriptor; a lock handed down stays with its holder.
unlock_folder() {
  [ -n "$WRITER_LOCK" ] && exec {WRITER_LOCK}<&-
  WRITER_LOCK=
}

# Run as administrator (by tun.sh), this script, the helper and the core it
# starts are the runtime folder's own files: any program that can change the
# folder (anything running as its owner) can act as administrator at the next
# such run, and nothing here stops that. What the checks below stop is an
# accident: a link the user put in the folder replaced, or a file only the
# administrator may read copied through it into what goes to the owner.
# plain_file FILE: FILE is absent or a regular file, not a link (always,
# when not run as administrator). checked_source FILE sets SOURCE to a path
# that reads FILE: FILE itself when absent or not run as administrator;
# otherwise the plain file, opened and checked to be that same file (SOURCE
# reads it through the open descriptor, so a link put there meanwhile
# changes nothing). Both fail for anything else; close_sources closes what
# checked_source opened.
CHECKED_FDS=()
plain_file() {
  [ "$(id -u)" != 0 ] || { [ ! -e "$1" ] && [ ! -L "$1" ]; } || { [ -f "$1" ] && [ ! -L "$1" ]; }
}
checked_source() {
  local fd id
  SOURCE=$1
  plain_file "$1" || return 1
  [ "$(id -u)" = 0 ] && [ -e "$1" ] || return 0
  id=$(stat -c %d:%i -- "$1") && { exec {fd}<"$1"; } 2>/dev/null || return 1
  CHECKED_FDS+=("$fd")
  SOURCE=/proc/$BASHPID/fd/$fd
  [ -f "$SOURCE" ] && [ "$(stat -L -c %d:%i -- "$SOURCE")" = "$id" ]
}
close_sources() {
  local fd
  for fd in "${CHECKED_FDS[@]}"; do exec {fd}<&-; done
  CHECKED_FDS=()
}
refuse_source() {
  say "✗ 以管理员身份运行时只读写普通文件，已拒绝：$1" \
    "✗ Run as administrator, only regular files are read or replaced; refused: $1"
}

# config.yaml (or the given path that reads it) with the secret on its
# top-level "secret:" line only: node data elsewhere may come from a
# subscription, and the secret must never reach a node's server. Every other
# byte stays. sed takes its script on standard input from the printf builtin:
# the secret is on no command line. The copy replaces whatever has its name
# (mv -T): a link there, to a folder above all, is never followed.
write_run_config() {
  local source=${1:-$CONFIG} secret tmp
  secret=$(read_secret)
  secret=${secret//\\/\\\\}
  secret=${secret//&/\\&}
  secret=${secret//|/\\|}
  secret=${secret//$'\n'/\\n}
  tmp=$(mktemp "$DIR/.run-config.XXXXXX") || return 1
  if ! printf '/^secret[[:blank:]]*:/ s|__API_SECRET__|%s|g\n' "$secret" |
    LC_ALL=C sed -f - -- "$source" >"$tmp" ||
    ! mv -fT -- "$tmp" "$RUN_CONFIG"; then
    rm -f -- "$tmp"
    return 1
  fi
}

start() {
  local pid log_start deadline status refused=
  if pid=$(core_pid); then
    say "✓ 内核已在运行（PID $pid）" "✓ The core is already running (PID $pid)"
    return 0
  fi
  [ -f "$CORE" ] && [ -x "$CORE" ] || die "缺少 mihomo 内核：$CORE" "The mihomo core is missing: $CORE"
  [ -x "$HELPER" ] || die "缺少 qorvane-helper：$HELPER" "qorvane-helper is missing: $HELPER"
  [ -f "$CONFIG" ] || die "缺少配置文件：$CONFIG" "The config file is missing: $CONFIG"
  # Only the rewrite of the run copy holds the lock.
  if handed_down_lock; then
    flock_folder || exit 1
  else
    lock_folder || exit 1
  fi
  # The secret is checked again where it is read; here, to say why.
  if ! plain_file "$SECRET_FILE"; then
    refused=$SECRET_FILE
  elif ! checked_source "$CONFIG"; then
    refused=$CONFIG
  fi
  if [ -n "$refused" ]; then
    close_sources
    unlock_folder
    refuse_source "$refused"
    exit 1
  fi
  write_run_config "$SOURCE"
  status=$?
  close_sources
  unlock_folder
  [ $status -eq 0 ] || die "无法写入运行配置 $RUN_CONFIG" "Could not write the run config $RUN_CONFIG"
  rm -f -- "$PID_FILE"
  log_start=$(stat -c %s -- "$LOG_FILE" 2>/dev/null || echo 0)
  # The core gets the log file as its output, never this script's streams.
  if ! "$HELPER" spawn-core "$CORE" "$DIR" "$LOG_FILE" "$PID_FILE" </dev/null >/dev/null 2>&1; then
    die "无法启动内核进程" "Could not start the core process"
  fi
  pid=$(<"$PID_FILE")
  deadline=$((SECONDS + START_WAIT))
  while :; do
    if ! alive "$pid"; then
      rm -f -- "$PID_FILE"
      say "✗ 内核启动后退出，请检查配置或端口占用。日志：" "✗ The core exited after starting. Check the config or port conflicts. Log:"
      tail -c +$((log_start + 1)) -- "$LOG_FILE" 2>/dev/null | tail -n 20
      return 1
    fi
    status=$(api GET /version)
    [[ $status == 2?? ]] && break
    if ((SECONDS >= deadline)); then
      kill -KILL "$pid" 2>/dev/null
      rm -f -- "$PID_FILE"
      say "✗ 内核控制接口 $(controller) 未在 ${START_WAIT} 秒内响应。日志：" \
        "✗ The core's controller at $(controller) did not answer within ${START_WAIT} s. Log:"
      tail -c +$((log_start + 1)) -- "$LOG_FILE" 2>/dev/null | tail -n 20
      return 1
    fi
    sleep 0.1
  done
  say "✓ 内核已启动（PID $pid）" "✓ The core started (PID $pid)"
}

stop() {
  local pid owner deadline
  if ! pid=$(core_pid); then
    rm -f -- "$PID_FILE"
    say "✓ 内核未运行" "✓ The core is not running"
    return 0
  fi
  owner=$(stat -c %u -- "/proc/$pid" 2>/dev/null)
  if [ "$(id -u)" != 0 ] && [ "$owner" != "$(id -u)" ]; then
    say "✗ 内核（PID $pid）由其他用户运行（如 TUN 模式），需以管理员身份停止。" \
      "✗ The core (PID $pid) runs as another user (TUN mode?); stop it as administrator."
    return 1
  fi
  kill -TERM "$pid" 2>/dev/null
  deadline=$((SECONDS + STOP_GRACE))
  while alive "$pid" && ((SECONDS < deadline)); do sleep 0.1; done
  if alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null
    deadline=$((SECONDS + 2))
    while alive "$pid" && ((SECONDS < deadline)); do sleep 0.1; done
  fi
  if alive "$pid"; then
    say "✗ 无法停止内核（PID $pid）" "✗ Could not stop the core (PID $pid)"
    return 1
  fi
  rm -f -- "$PID_FILE"
  say "✓ 内核已停止" "✓ The core stopped"
}

# The helper reads every word starting with "--" as an option.
check_url() {
  if [ -z "$1" ] || [ "${1:0:1}" = - ]; then
    die "请输入有效的 http:// 或 https:// 订阅地址。" "Enter a valid http:// or https:// subscription URL."
  fi
}

use_node() {
  local status
  status=$(api PUT "/proxies/$(escape_segment "$1")" "{\"name\":$(json_string "$2")}")
  if [[ $status == 2?? ]]; then
    say "✓ $1 → $2" "✓ $1 → $2"
    return 0
  fi
  say "✗ 无法在 $1 中选择 $2（HTTP ${status:-000}）" "✗ Could not select $2 in $1 (HTTP ${status:-000})"
  return 1
}

usage() {
  echo "usage: mihomoctl.sh start|stop|refresh|sub URL|test URL|use GROUP NODE" >&2
  exit 2
}

# Sourced by verify_node.sh for its helpers: no action then.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

case "${1-}" in
  start) [ $# -eq 1 ] || usage; start ;;
  stop) [ $# -eq 1 ] || usage; stop ;;
  refresh) [ $# -eq 1 ] || usage; exec "$HELPER" subscription update --home "$DIR" ;;
  sub) [ $# -eq 2 ] || usage; check_url "$2"; exec "$HELPER" subscription update "$2" --home "$DIR" ;;
  test) [ $# -eq 2 ] || usage; check_url "$2"; exec "$HELPER" subscription test "$2" --home "$DIR" ;;
  use) [ $# -eq 3 ] || usage; use_node "$2" "$3" ;;
  *) usage ;;
esac
