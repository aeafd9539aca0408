# Shared by the end-to-end tests: free_port tcp|udp prints a port on loopback
# that nothing listens on right now.
free_port() {
  python3 -c '
import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])' "$1"
}
