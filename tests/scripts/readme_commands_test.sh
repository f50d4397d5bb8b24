#!/usr/bin/env bash
# Runs the install step of every README command line the way a fresh Debian
# container runs it: as root, with no sudo on the machine. A command that needs
# sudo there fails. The build and test steps after "&&" are not run here.
set -uo pipefail
repo=$1

if [ "$(id -u)" != 0 ]; then
  echo "not root: nothing to check here"
  exit 0
fi

# Stands in for a missing sudo; any call fails as it would on such a machine.
sudo() { echo "sudo: command not found" >&2; return 127; }
export -f sudo

lines=$(sed -n '/^```sh$/,/^```$/p' "$repo/README.md" | grep 'scripts/install-deps.sh' | sed 's/ *#.*$//')
if [ -z "$lines" ]; then
  echo "FAIL: the README shows no install command"
  exit 1
fi
failed=0
while IFS= read -r line; do
  install=${line%%&&*}
  echo "running: $install"
  if ! (cd "$repo" && bash -c "$install" </dev/null); then
    echo "FAIL: '$install' does not run as root without sudo"
    failed=1
  fi
done <<<"$lines"
exit $failed
