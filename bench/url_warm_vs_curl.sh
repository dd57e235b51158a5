#!/usr/bin/env bash
# Times `marl-bridge url` against one `curl` request to the bridge's /health:
# the warm road (a healthy helper already serving) and the cold road (no
# helper: url starts one and waits for it). Needs hyperfine and curl, which
# it installs from Debian's archive when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in hyperfine curl; do
  command -v "$tool" >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y "$tool" >/dev/null
done
[ -x build/marl-bridge ] || bash scripts/setup >/dev/null

work="$(mktemp -d)"
export HOME="$work/home" MARL_BRIDGE_APP_DATA_DIR="$work/app"
mkdir -p "$HOME" "$MARL_BRIDGE_APP_DATA_DIR"
cleanup() {
  for pid in $(helper_pids); do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
helper_pids() {
  grep -l -z -x "MARL_BRIDGE_APP_DATA_DIR=$MARL_BRIDGE_APP_DATA_DIR" /proc/[0-9]*/environ 2>/dev/null \
    | sed -n 's|/proc/\([0-9]*\)/environ|\1|p' | while read -r pid; do
        tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q ' serve' && echo "$pid"; done || true
}
trap cleanup EXIT
MARL_BRIDGE_APP_DATA_DIR="$MARL_BRIDGE_APP_DATA_DIR" bash scripts/enable-agent-bridge >/dev/null
note="$work/note.md"
echo "# Bench" > "$note"
bin="$PWD/build/marl-bridge"

"$bin" url "$note" >/dev/null
port=$(sed -n 's/^  "port": \([0-9]*\),$/\1/p' "$MARL_BRIDGE_APP_DATA_DIR/browser_bridge.json")

hyperfine -N --warmup 20 --runs 300 --export-json "$work/warm.json" \
  "$bin url $note" "curl -s http://127.0.0.1:$port/health"
python3 - "$work/warm.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
url, curl = r[0]["median"], r[1]["median"]
print(f"warm url median {url*1000:.2f} ms, curl /health median {curl*1000:.2f} ms, ratio {url/curl:.2f}")
PY

hyperfine -N --runs 20 --export-json "$work/cold.json" \
  --prepare "bash -c 'for p in \$(grep -l -z -x MARL_BRIDGE_APP_DATA_DIR=$MARL_BRIDGE_APP_DATA_DIR /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do grep -qz \"^serve\$\" /proc/\$p/cmdline && kill \$p; done; sleep 0.2'" \
  "$bin url $note"
python3 - "$work/cold.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f"cold url median {r['median']*1000:.1f} ms")
PY
