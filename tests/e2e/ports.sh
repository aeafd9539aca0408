# Shared by the end-to-end tests: free_port tcp|udp prints a port free for
# both kinds right now (see free_port in program_api.py).
free_port() {
  python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from program_api import free_port; print(free_port())' \
    "$(dirname "${BASH_SOURCE[0]}")"
}
