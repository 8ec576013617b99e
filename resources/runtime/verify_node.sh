#!/bin/bash
# verify_node.sh PORT CONTROLLER SECRET GROUP: reports the node GROUP has
# selected and the exit address seen through the proxy port. An empty SECRET
# means the .api-secret file beside this script (callers leave the secret off
# their command lines). QORVANE_EXIT_IP_URL names the address service.
set -u

DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P) || exit 1
PORT=${1:-7890}
CONTROLLER=${2:-127.0.0.1:9090}
SECRET=${3-}
GROUP=${4:-手动选择}
EXIT_IP_URL=${QORVANE_EXIT_IP_URL:-http://ip-api.com/line/?fields=query,country}

# say, read_secret and escape_segment.
source "$DIR/mihomoctl.sh" || exit 1

[ -n "$SECRET" ] || SECRET=$(read_secret)

# The group's answer from the controller; the secret reaches curl on standard input.
group_json() {
  local url="http://$CONTROLLER/proxies/$(escape_segment "$1")"
  local args=(-sS -f --noproxy '*' --max-time 5)
  if [ -n "$SECRET" ]; then
    printf 'Authorization: Bearer %s\n' "$SECRET" | curl "${args[@]}" -H @- "$url" 2>/dev/null
  else
    curl "${args[@]}" "$url" 2>/dev/null
  fi
}

# The text of a string member of a JSON object (escapes other than \" and \\ kept).
json_text() {
  local json=$2 rest value="" c
  rest=${json#*\"$1\":}
  [ "$rest" != "$json" ] || return 1
  rest=${rest#"${rest%%[![:space:]]*}"}
  [ "${rest:0:1}" = '"' ] || return 1
  rest=${rest:1}
  while [ -n "$rest" ]; do
    c=${rest:0:1}
    case $c in
      '"') printf '%s' "$value"; return 0 ;;
      '\') value+=${rest:1:1}; rest=${rest:2} ;;
      *) value+=$c; rest=${rest:1} ;;
    esac
  done
  return 1
}

node=""
shown_group=$GROUP
for candidate in "$GROUP" PROXY; do
  if answer=$(group_json "$candidate") && node=$(json_text now "$answer"); then
    shown_group=$candidate
    break
  fi
done
if [ -n "$node" ]; then
  say "节点：$node（$shown_group）" "Node: $node ($shown_group)"
else
  say "节点：无法读取（内核控制接口 $CONTROLLER 无响应或没有 $GROUP 组）" \
    "Node: unknown (the controller at $CONTROLLER did not answer or has no $GROUP group)"
fi

if body=$(curl -sS -f --max-time 10 --noproxy '' --proxy "http://127.0.0.1:$PORT" "$EXIT_IP_URL" 2>&1); then
  exit_ip=""
  while IFS= read -r line; do
    line=${line%$'\r'}
    [ -n "$line" ] || continue
    exit_ip+=${exit_ip:+ / }$line
  done <<<"$body"
  say "出口 IP：$exit_ip" "Exit IP: $exit_ip"
  exit 0
fi
say "✗ 无法通过代理端口 $PORT 获取出口 IP：$body" "✗ Could not get the exit IP through proxy port $PORT: $body"
exit 1
