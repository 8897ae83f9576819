# Sourced by the run and test scripts: sets NETNS to a command prefix that runs
# its arguments in a private network namespace with only loopback, so that
# nothing we start can reach a real network (see scripts/netns-run).
NETNS=("$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/netns-run")
