#!/usr/bin/env bash
# GET /health throughput and latency, memory, idle CPU, start-up time and binary size,
# measured against nginx (one worker, a fixed 200 reply) in the same run, so the
# figures are ratios that hold on a noisy machine. Loopback only; bounded runs.
#
#   bench/http_bench.sh            # builds the release executable first
#   DURATION=10 bench/http_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-8}
need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if ((${#need[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

scripts/setup
scripts/build release >/dev/null
bin=build/release/cmd/ruk-kiosk/ruk-kiosk

work=$(mktemp -d)
trap 'kill $kiosk_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
kiosk_port=18181
nginx_port=18182

# Start-up: exec to the first answered request.
start_ms=$(python3 bench/startup_time.py "$bin" "$kiosk_port" "$work/config.json")
"$bin" -listen=127.0.0.1:$kiosk_port -config="$work/config.json" -update-on-start=false 2>"$work/kiosk.log" &
kiosk_pid=$!

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '{"status":"ok"}\n'; }
  }
}
NGINX
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!

for port in $kiosk_port $nginx_port; do
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done
done
nginx_worker=$(pgrep -P "$nginx_pid" | head -n1)

pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# Idle: memory and CPU over three seconds with nothing to do.
sleep 1
idle_pss=$(pss_kib $kiosk_pid)
idle_rss=$(rss_kib $kiosk_pid)
t0=$(cpu_ticks $kiosk_pid); sleep 3; t1=$(cpu_ticks $kiosk_pid)
idle_ticks=$((t1 - t0))

# wrk prints requests/s and latency; the CPU the server used gives CPU per request.
run_wrk() {  # port conns pid -> "rps p50 p99 cpu_us_per_req"
  local port=$1 conns=$2 pid=$3 out c0 c1 reqs
  c0=$(cpu_ticks "$pid")
  out=$(wrk -t1 -c"$conns" -d"${DURATION}s" --latency "http://127.0.0.1:$port/health")
  c1=$(cpu_ticks "$pid")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  local hz; hz=$(getconf CLK_TCK)
  echo "$rps $p50 $p99 $(python3 -c "print(round(($c1-$c0)/$hz*1e6/max($reqs,1),2))")"
}

read -r k1_rps k1_p50 k1_p99 k1_cpu < <(run_wrk $kiosk_port 1 $kiosk_pid)
read -r n1_rps n1_p50 n1_p99 n1_cpu < <(run_wrk $nginx_port 1 $nginx_worker)
read -r k64_rps k64_p50 k64_p99 k64_cpu < <(run_wrk $kiosk_port 64 $kiosk_pid)
load_rss=$(rss_kib $kiosk_pid)
read -r n64_rps n64_p50 n64_p99 n64_cpu < <(run_wrk $nginx_port 64 $nginx_worker)

strip -o "$work/ruk-kiosk.stripped" "$bin"
size_kib=$(( $(stat -c %s "$work/ruk-kiosk.stripped") / 1024 ))

ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
cat <<REPORT
machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -r)
                     ruk-kiosk        nginx        ratio
GET /health c=1     ${k1_rps} rps    ${n1_rps} rps   $(ratio "$k1_rps" "$n1_rps")   (p50 ${k1_p50} vs ${n1_p50}, p99 ${k1_p99} vs ${n1_p99})
GET /health c=64    ${k64_rps} rps    ${n64_rps} rps   $(ratio "$k64_rps" "$n64_rps")   (p50 ${k64_p50} vs ${n64_p50}, p99 ${k64_p99} vs ${n64_p99})
CPU per request c=64: ${k64_cpu} us (nginx ${n64_cpu} us)   budget <= 15 us, >= 0.8x nginx rps
idle: Pss ${idle_pss} KiB, RSS ${idle_rss} KiB, CPU ticks over 3 s: ${idle_ticks}, threads: $(threads $kiosk_pid)   budget Pss <= 2560 KiB, 0 ticks
under load: RSS ${load_rss} KiB
exec to first answered request: ${start_ms} ms
stripped binary: ${size_kib} KiB
REPORT

# Many display pages: 1,000 open event streams and one save.
ulimit -n 4096 2>/dev/null || true
kill $kiosk_pid; wait $kiosk_pid 2>/dev/null || true
"$bin" -listen=127.0.0.1:$kiosk_port -config="$work/config.json" -update-on-start=false 2>"$work/kiosk.log" &
kiosk_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$kiosk_port/health" >/dev/null && break; sleep 0.05; done
python3 bench/events_bench.py $kiosk_pid $kiosk_port 1000
