#!/usr/bin/env bash
# Installs what is missing, builds Rovak and runs its main job: the window when
# there is a display, otherwise one synchronisation of every enabled game.
# When nothing answers at the configured server URL and that URL is this
# machine's, the project's own server is started for the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh

build_dir="${BUILD_DIR:-build}"
rovak="$build_dir/rovak"
server="$build_dir/rovak-server"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${ROVAK_NO_GUI:-}" ]; then
  exec "$rovak" --gui
fi

# Creates the configuration with defaults when it does not exist yet.
"$rovak" --list >/dev/null
config="${XDG_CONFIG_HOME:-$HOME/.config}"
case "$config" in /*) ;; *) config="$HOME/.config" ;; esac
config="$config/rovak/config.toml"

url=$(sed -n 's/^url = "\(.*\)"$/\1/p' "$config" | head -n1)
server_pid=""
cleanup() { if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

if ! curl -s -o /dev/null --max-time 3 "$url/api/v1/test"; then
  case "$url" in
    http://127.0.0.1:*|http://localhost:*)
      listen="${url#http://}"; listen="${listen%%/*}"; listen="${listen/localhost/127.0.0.1}"
      data="${XDG_DATA_HOME:-$HOME/.local/share}/rovak-server"
      mkdir -p "$data"
      usuari=$(sed -n 's/^usuari = "\(.*\)"$/\1/p' "$config" | head -n1)
      if [ -z "$usuari" ]; then
        # A first run on this machine: make a local account and keep it in the configuration.
        usuari="${USER:-jugador}"
        contrasenya=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
        printf '%s\n' "$contrasenya" | "$server" account add "$usuari" --db "$data/rovak-server.db" >/dev/null
        sed -i "s/^usuari = \"\"\$/usuari = \"$usuari\"/; s/^contrasenya = \"\"\$/contrasenya = \"$contrasenya\"/" "$config"
      fi
      echo "Starting the local saved-games server on $listen"
      "$server" serve --listen "$listen" --db "$data/rovak-server.db" 2>>"$data/server.log" &
      server_pid=$!
      for _ in $(seq 50); do
        curl -s -o /dev/null --max-time 1 "$url/api/v1/test" && break
        sleep 0.1
      done
      ;;
  esac
fi

"$rovak" --sync_all
