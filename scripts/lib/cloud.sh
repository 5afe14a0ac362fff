# shellcheck shell=bash disable=SC2034
# Shell helpers shared by scripts/demo and scripts/test-robot: a test
# certificate authority and robot identity, sample records and images, and
# cloudsim with its control connection. Sourced, not run.

# make_pki DIR ROBOT MAC: in DIR, a certificate authority (ca.pem), a server
# certificate for localhost and 127.0.0.1 (server.pem, server.key), and the
# robot's identity: its key (robot.key), the public key the service checks
# against (pubkey) and the identity file (identity.json).
make_pki() {
  local dir=$1 robot=$2 mac=$3
  (
    set -e
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj /CN=robot-sync-test-ca -keyout ca.key -out ca.pem
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
      -keyout server.key -out server.csr
    echo "subjectAltName=DNS:localhost,IP:127.0.0.1" > san.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -out server.pem -extfile san.cnf
    openssl genrsa -out robot.key 2048
    openssl rsa -in robot.key -RSAPublicKey_out -out pubkey
    printf '%s@%s' "$mac" "$robot" > signed.txt
    openssl dgst -md5 -sign robot.key -out sig.bin signed.txt
    printf '{"RobotId":"%s","Mac":"%s","Auth":"%s"}\n' "$robot" "$mac" \
      "$(openssl base64 -A -in sig.bin)" > identity.json
  ) >/dev/null 2>&1
}

# pgm FILE WIDTH HEIGHT SHADE: a plain grey image.
pgm() {
  { printf 'P5\n%d %d\n255\n' "$2" "$3"; head -c $(( $2 * $3 )) /dev/zero | tr '\0' "\\$(printf '%03o' "$4")"; } > "$1"
}

# s3_upload PORT KEY FILE: FILE as KEY in the test server's bucket001.
s3_upload() {
  curl -sf --aws-sigv4 aws:amz:us-east-1:s3 -u S3RVER:S3RVER \
    -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T "$3" "http://127.0.0.1:$1/bucket001/$2" >/dev/null
}

# map_json UUID ROBOT NAME PREFIX: a work map whose images are PREFIX's
# map.pgm, orig.pgm and thumb.pgm.
map_json() {
  printf '{"uuid":"%s","robot_id":"%s","name":"%s","building":"HQ","floor":"1","inuse_addr":"maps/%s/map.pgm","original_addr":"maps/%s/orig.pgm","thumbnail":"maps/%s/thumb.pgm","pbstream_addr":"maps/%s/map.pbstream","origin":"[0,0,0]","pre_map_id":"","resolution":0.05,"occupied_thresh":0.65,"free_thresh":0.196,"zones":"[]"}' \
    "$1" "$2" "$3" "$4" "$4" "$4" "$4"
}

# task_json UUID ROBOT NAME CRON: a cron task.
task_json() {
  printf '{"uuid":"%s","robot_id":"%s","name":"%s","task_type":1,"user_id":7,"desc":"{\\"zones\\":[1]}","cron":%s,"cron_interval":86400,"is_active":1}' \
    "$1" "$2" "$3" "$4"
}

# start_cloudsim BINARY DIR: runs cloudsim with DIR/server.pem and its key,
# its output in DIR/cloudsim.out and .err; sets cloudsim_pid, grpc_port,
# api_port and control_port, and opens the control connection on fd 3.
start_cloudsim() {
  local binary=$1 dir=$2
  "$binary" --cert "$dir/server.pem" --key "$dir/server.key" --data "$dir/cloud" \
    > "$dir/cloudsim.out" 2> "$dir/cloudsim.err" &
  cloudsim_pid=$!
  local _
  for _ in $(seq 1 100); do
    grep -q '^control ' "$dir/cloudsim.out" 2>/dev/null && break
    sleep 0.1
  done
  grpc_port=$(awk '/^grpc /{print $2}' "$dir/cloudsim.out")
  api_port=$(awk '/^api /{print $2}' "$dir/cloudsim.out")
  control_port=$(awk '/^control /{print $2}' "$dir/cloudsim.out")
  if [ -z "$control_port" ]; then
    echo "cloudsim did not start:" >&2
    cat "$dir/cloudsim.err" >&2
    return 1
  fi
  exec 3<>"/dev/tcp/127.0.0.1/$control_port"
}

# ask COMMAND...: one command to cloudsim; prints its reply's lines.
ask() {
  echo "$*" >&3
  local line
  while read -r line <&3; do
    case "$line" in
      ok) return 0 ;;
      error*) echo "cloudsim: $line" >&2; return 1 ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
  return 1
}

# control COMMAND...: one command to cloudsim, its reply checked.
control() {
  echo "$*" >&3
  local line
  while read -r line <&3; do
    case "$line" in
      ok) return 0 ;;
      error*) echo "cloudsim: $line" >&2; return 1 ;;
    esac
  done
  return 1
}
