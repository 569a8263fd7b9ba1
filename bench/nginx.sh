# Sourced by the benchmark scripts: a private nginx on 127.0.0.1 that serves $work/www.
#
#   nginx_find                   sets nginx_bin ("" when nginx is not installed)
#   nginx_start WORK [LOCATIONS] [ssl]
#                                writes WORK/nginx.conf (LOCATIONS: extra lines inside the
#                                server block; "ssl": the port speaks TLS, LOCATIONS name the
#                                certificate), starts nginx and sets nginx_port
#   nginx_stop WORK              stops it; harmless when it never started
# Call nginx_stop from the script's EXIT trap.

nginx_started=0

nginx_find() {
  nginx_bin=$(command -v nginx || true)
  if [ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ]; then nginx_bin=/usr/sbin/nginx; fi
}

nginx_start() {
  local work=$1 locations=${2:-} tls=${3:-}
  [ -n "${nginx_bin:-}" ] || nginx_find
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/www" "$work/tmp"
  # When run as root, nginx's workers drop to an unprivileged user that must read the files.
  chmod 755 "$work" "$work/www"
  cat >"$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$nginx_port${tls:+ $tls};
    root $work/www;
$locations
  }
}
CONF
  "$nginx_bin" -p "$work/" -c "$work/nginx.conf" -e "$work/error.log"
  nginx_started=1
  local _
  for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
}

nginx_stop() {
  local work=$1
  if [ "$nginx_started" = 1 ] && [ -s "$work/nginx.pid" ]; then
    "$nginx_bin" -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" -s stop 2>/dev/null ||
      kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    local _
    for _ in $(seq 50); do [ -e "$work/nginx.pid" ] || break; sleep 0.1; done
  fi
  nginx_started=0
}
