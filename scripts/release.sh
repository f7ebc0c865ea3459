#!/usr/bin/env bash
# Makes a signed release: builds the release executable (trusting the given public key), packs it stripped as a
# gzip tar holding `velnor`, signs the package with a minisign secret key and writes the update server's answer.
# The debug information goes into a separate file beside the package, linked from the executable.
#
#   scripts/release.sh -s SECRET_KEY -p PUBLIC_KEY -u URL_BASE [-n NOTES] [-o OUT_DIR] [-b EXECUTABLE]
#
#   -s  the minisign secret key that signs the package (minisign asks for its password, if it has one)
#   -p  its public-key file; the release executable is built to trust it in place of the configured key
#   -u  the address the package will be served from (https), without the file name
#   -n  the release notes (default: none)
#   -o  the output folder (default: release/)
#   -b  pack this executable instead of building one (it must trust the same key)
#
# Writes OUT_DIR/velnor-<version>-linux-x86_64.tar.gz, its .minisig, velnor-<version>-linux-x86_64.debug and
# update.json, the 200 answer {"version", "notes", "pub_date", "url", "signature", "size"} of the update
# endpoint. The signature's trusted comment binds the package to its release as tab-separated fields:
#   timestamp:<seconds>  file:<package name>  version:<version>  target:linux-x86_64
# and the updater installs a package only when they name the offered version and its own target.
#
# The key pair comes from `minisign -G`; the signature is minisign's default prehashed "ED" one (legacy
# whole-file "Ed" signatures, `minisign -l`, are refused). The application looks for a newer release a few
# seconds after it starts (at most once an hour; "Check for Updates" on the Settings page at any time),
# downloads and verifies it (at most 256 MiB; a check gives up after 30 s, a download that moves less than
# 16 KiB in 30 s or takes over 30 minutes fails), and installs it with a restart on "Install & Restart", once
# the new `velnor --version` reports the offered version.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '5,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
secret="" public="" url_base="" notes="" out="release" binary=""
while getopts "s:p:u:n:o:b:" opt; do
  case "$opt" in
    s) secret=$OPTARG ;; p) public=$OPTARG ;; u) url_base=${OPTARG%/} ;; n) notes=$OPTARG ;;
    o) out=$OPTARG ;; b) binary=$OPTARG ;; *) usage ;;
  esac
done
[ -n "$secret" ] && [ -n "$public" ] && [ -n "$url_base" ] || usage
[ -f "$secret" ] || { echo "release: no secret key at $secret" >&2; exit 1; }
[ -f "$public" ] || { echo "release: no public key at $public" >&2; exit 1; }
command -v minisign >/dev/null || bash scripts/install-deps.sh

version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' config/velnor.conf.json)
pubkey=$(base64 -w0 "$public")

if [ -z "$binary" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_TESTING=OFF \
    -DVELNOR_UPDATE_PUBKEY="$pubkey" >/dev/null
  cmake --build build-release --target velnor
  binary=build-release/velnor
fi

# The updater installs only an executable that reports the offered version.
reported=$("$binary" --version) || { echo "release: $binary --version failed" >&2; exit 1; }
[ "$reported" = "velnor $version" ] || { echo "release: $binary reports \"$reported\", not velnor $version" >&2; exit 1; }

mkdir -p "$out"
name="velnor-$version-linux-x86_64.tar.gz"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
debug="velnor-$version-linux-x86_64.debug"
objcopy --only-keep-debug "$binary" "$stage/$debug"
objcopy --strip-debug --strip-unneeded --add-gnu-debuglink="$stage/$debug" "$binary" "$stage/velnor"
chmod 0755 "$stage/velnor"
install -m 0644 "$stage/$debug" "$out/$debug"
tar -C "$stage" --format=ustar --owner=0 --group=0 --numeric-owner -czf "$out/$name" velnor
comment=$(printf 'timestamp:%s\tfile:%s\tversion:%s\ttarget:linux-x86_64' "$(date +%s)" "$name" "$version")
minisign -S -s "$secret" -m "$out/$name" -x "$out/$name.minisig" -t "$comment" >/dev/null
minisign -V -q -p "$public" -m "$out/$name" -x "$out/$name.minisig"

python3 - "$out/update.json" "$version" "$notes" "$url_base/$name" "$out/$name.minisig" "$out/$name" <<'PY'
import base64, datetime, json, os, sys
path, version, notes, url, sig, package = sys.argv[1:]
answer = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "url": url,
    "signature": base64.b64encode(open(sig, "rb").read()).decode(),
    "size": os.path.getsize(package),
}
with open(path, "w") as f:
    json.dump(answer, f, indent=2)
    f.write("\n")
PY
echo "release: $out/$name signed; serve update.json as the endpoint's answer" >&2
