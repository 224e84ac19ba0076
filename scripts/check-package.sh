#!/usr/bin/env bash
# Builds the Debian package in build-pkg (Release, no tests), installs it on this
# machine with apt-get, checks what a user would meet (the programs on PATH, the
# launcher entry, icons, manual pages, completions, units, fonts), and removes it again.
# Needs root or sudo; run scripts/install-deps.sh first.
#   PKG_BUILD_DIR  package an existing build folder instead, when it is set up as
#                  the package wants it (Release, the window, the packaging files,
#                  no sanitizer): its tests do not go into the package.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${PKG_BUILD_DIR:-build-pkg}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

fail() { echo "check-package: $*" >&2; exit 1; }

# cache_value NAME: the value of NAME in the build folder's CMake cache.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }

if [ -n "${PKG_BUILD_DIR:-}" ]; then
  [ -f "$build_dir/CMakeCache.txt" ] || fail "$build_dir is not a configured build folder"
  # A package of another build type, or of instrumented programs, would not be
  # the one users install.
  for setting in CMAKE_BUILD_TYPE=Release ROVAK_BUILD_GUI=ON ROVAK_PACKAGING=ON ROVAK_SANITIZE=OFF ROVAK_TSAN=OFF; do
    [ "$(cache_value "${setting%%=*}")" = "${setting#*=}" ] ||
      fail "$build_dir is not set up for the package: ${setting%%=*} is \"$(cache_value "${setting%%=*}")\", not ${setting#*=}"
  done
  for flags in CMAKE_CXX_FLAGS CMAKE_C_FLAGS CMAKE_EXE_LINKER_FLAGS; do
    [ -z "$(cache_value "$flags")" ] || fail "$build_dir has flags of its own in $flags"
  done
  cmake --build "$build_dir" -j"$(nproc)" --target rovak rovak-gui rovak-server rovak_packaging_files
else
  configure=(-DCMAKE_BUILD_TYPE=Release -DROVAK_BUILD_TESTS=OFF -DROVAK_BUILD_BENCHMARKS=OFF -DROVAK_BUILD_GUI=ON
             -DROVAK_PACKAGING=ON -DROVAK_SANITIZE=OFF -DROVAK_TSAN=OFF)
  if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then configure+=(-G Ninja); fi
  cmake -S . -B "$build_dir" "${configure[@]}"
  cmake --build "$build_dir" -j"$(nproc)"
fi
# The pages read cleanly and describe every option the programs built here have.
BUILD_DIR="$build_dir" bash scripts/check-manpages.sh

rm -f "$build_dir"/rovak_*.deb
(cd "$build_dir" && cpack -G DEB)

debs=("$build_dir"/rovak_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one rovak_*.deb in $build_dir"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "rovak_${version}_${arch}.deb" ] || fail "unexpected file name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = rovak ] || fail "the package is not named rovak"

# Debian's own checks on the package: no error and no warning.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || fail "lintian found errors or warnings in $(basename "$deb")"

# The library dependencies come from dpkg-shlibdeps; the fonts are added by hand.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
dep_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
for dep in fonts-dejavu-core fonts-symbola libc6 libstdc++6 libglfw3 libcurl4 libsqlite3-0; do
  grep -Fqx "$dep" <<<"$dep_names" || fail "the package does not depend on $dep"
done

expected=(
  /usr/bin/rovak
  /usr/bin/rovak-server
  /usr/libexec/rovak/rovak-gui
  /usr/share/applications/rovak.desktop
  /usr/share/icons/hicolor/scalable/apps/rovak.svg
  /usr/share/man/man1/rovak.1.gz
  /usr/share/man/man1/rovak-server.1.gz
  /usr/share/man/man5/rovak-config.5.gz
  /usr/share/bash-completion/completions/rovak
  /usr/share/zsh/vendor-completions/_rovak
  /usr/share/fish/vendor_completions.d/rovak.fish
  /usr/lib/systemd/user/rovak-server.service
  /usr/share/doc/rovak/README.md
  /usr/share/doc/rovak/LICENSE
  /usr/share/doc/rovak/copyright
  /usr/share/doc/rovak/changelog.gz
  /usr/share/doc/rovak/examples/rovak-server-system.service
  /usr/share/doc/rovak/examples/rovak-server-instance@.service
  /usr/share/doc/rovak/examples/haproxy.cfg
  /usr/share/locale/en/LC_MESSAGES/rovak.mo
)
for size in 16 32 48 64 128 256; do expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/rovak.png"); done

installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then "${sudo_cmd[@]}" apt-get remove -y -q rovak; fi
}
trap cleanup EXIT

# An older build left installed would make apt-get keep it instead of this one.
if dpkg-query -W -f='${Status}' rovak 2>/dev/null | grep -q "install ok installed"; then
  "${sudo_cmd[@]}" apt-get remove -y -q rovak
fi
"${sudo_cmd[@]}" apt-get install -y -q "./$deb"
installed=1

for path in "${expected[@]}"; do
  [ -f "$path" ] || fail "$path is not installed"
  dpkg -S "$path" >/dev/null || fail "$path does not belong to the package"
done
for size in 16 32 48 64 128 256; do
  file "/usr/share/icons/hicolor/${size}x${size}/apps/rovak.png" | grep -q "PNG image data, $size x $size" ||
    fail "the ${size}x${size} icon is not a ${size}x${size} PNG"
done

# The programs run from PATH, without the build folder.
hash -r
[ "$(command -v rovak)" = /usr/bin/rovak ] || fail "rovak on PATH is $(command -v rovak)"
if ldd /usr/bin/rovak /usr/bin/rovak-server /usr/libexec/rovak/rovak-gui | grep -q "not found"; then
  fail "a library is missing"
fi
# The command line starts without the window's libraries: `rovak -g` runs the
# window's program instead, and libcurl is opened at the first request.
if readelf -d /usr/bin/rovak | grep NEEDED | grep -Eiq 'glfw|libGL|EGL|gtk|gdk|X11|fontconfig|freetype|imgui|curl'; then
  fail "rovak links a library of the window, or libcurl: $(readelf -d /usr/bin/rovak | grep NEEDED | tr -s ' ')"
fi
out=$(cd / && rovak -V)
echo "$out"
[ "$out" = "Rovak $version" ] || fail "rovak -V printed \"$out\""
(cd / && rovak-server --help) >/dev/null || fail "rovak-server --help failed"
# The installed rovak finds its catalogues: English when asked for, Catalan otherwise.
help_en=$(cd / && env LC_ALL=C.UTF-8 LANGUAGE=en rovak --help)
grep -q 'List every game enabled for syncing' <<<"$help_en" || fail "rovak --help is not in English under LANGUAGE=en"
help_ca=$(cd / && env -u LANGUAGE LC_ALL=C.UTF-8 rovak --help)
grep -q 'Mostra tots els videojocs habilitats' <<<"$help_ca" || fail "rovak --help is not in Catalan under C.UTF-8"
# libcurl, opened at the first request, is there: a synchronisation against a
# closed port fails to connect, not to load the library.
home=$(mktemp -d)
mkdir -p "$home/config/rovak" "$home/saves"
printf '[server]\nurl = "http://127.0.0.1:9"\nusuari = "u"\ncontrasenya = "p"\n\n[videojocs_habilitats]\n\n[[videojocs_habilitats.list]]\nnom = "Joc"\npath = "%s"\npartides_guardades = []\n' \
  "$home/saves" > "$home/config/rovak/config.toml"
sync_err=$(cd / && env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" rovak -s 2>&1 >/dev/null) &&
  fail "a synchronisation against a closed port succeeded"
# The installed bash completion offers that configuration's game to the installed rovak.
offered=$(cd / && env HOME="$home" XDG_CONFIG_HOME="$home/config" bash --norc --noprofile -c \
  'source /usr/share/bash-completion/completions/rovak && COMP_WORDS=(rovak -r "") COMP_CWORD=2 && _rovak &&
   printf "%s\n" "${COMPREPLY[@]}"')
rm -rf "$home"
[ "$offered" = Joc ] || fail "the bash completion of rovak -r offered \"$offered\", not the configured game"
echo "$sync_err"
grep -q "Couldn't connect to server" <<<"$sync_err" || fail "rovak did not reach the point of connecting"
desktop-file-validate /usr/share/applications/rovak.desktop
grep -qx 'Exec=rovak --gui' /usr/share/applications/rovak.desktop || fail "the launcher does not run rovak --gui"
for page in rovak rovak-server; do
  zcat "/usr/share/man/man1/$page.1.gz" | grep -q '^\.SH OPTIONS' || fail "the manual page of $page has no options"
done
grep -q '^ExecStart=/usr/bin/rovak-server serve ' /usr/lib/systemd/user/rovak-server.service ||
  fail "the user unit does not start /usr/bin/rovak-server"

# The window opens its faces through fontconfig, from the fonts packages.
[ -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || fail "DejaVu Sans is not installed"
if command -v fc-match >/dev/null 2>&1; then
  fc-match -f '%{file}\n' 'DejaVu Sans' | grep -q '^/usr/share/fonts/truetype/dejavu/' || fail "fontconfig misses DejaVu Sans"
  fc-match -f '%{file}\n' 'Symbola' | grep -qi 'symbola' || fail "fontconfig misses Symbola"
fi

# The installed window starts and loads its fonts (errors go to standard error).
if command -v xvfb-run >/dev/null 2>&1; then
  home=$(mktemp -d)
  status=0
  (cd / && xvfb-run -a env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home" timeout 6 rovak --gui) \
    >"$home/out" 2>"$home/err" || status=$?
  cat "$home/out" "$home/err"
  if grep -q '^Instancia secundaria' "$home/out"; then
    echo "check-package: another window is open on this machine; the installed window was not checked"
  else
    [ "$status" -eq 124 ] || fail "the installed window ended early (status $status)"
    grep -q '^Instancia principal: iniciant UI\.$' "$home/out" || fail "the installed window did not start"
    if grep -qi 'font' "$home/err"; then fail "the installed window did not load its fonts"; fi
  fi
  rm -rf "$home"
fi

echo "check-package: $(basename "$deb") installs and runs"
