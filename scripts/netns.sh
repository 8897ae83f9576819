# Sourced by the run and test scripts: sets NETNS to a command prefix that runs
# its arguments in a private network namespace with only loopback, so that
# nothing we start can reach a real network.
_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -x "$_root/../shared/tools/netns-run" ]; then
  NETNS=("$_root/../shared/tools/netns-run")
elif [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  NETNS=(unshare --net -- bash -c 'ip link set lo up && exec "$@"' netns)
else
  echo "note: not root, running without a private network namespace" >&2
  NETNS=()
fi
