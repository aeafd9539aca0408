# Shared by the end-to-end tests that feed the program TSL tallies over
# loopback: its configuration and the datagrams (see program_api.py).

# Writes a configuration for TSL on a UDP port with a camera for each name
# given, numbered from 1 (display address 0).
write_tsl_config() {  # path tsl_port web_port output_dir name...
  PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")" python3 -c '
import sys
from program_api import write_tsl_config
write_tsl_config(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:])' "$@"
}

# TSL 3.1 display messages, one per "address:state" argument, in one datagram.
tsl_tally() {  # tsl_port address:state...
  PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")" python3 -c '
import sys
from program_api import send_tsl31
send_tsl31(int(sys.argv[1]), [tuple(int(n) for n in a.split(":")) for a in sys.argv[2:]])' "$@"
}

# TSL 3.1: display <address> in program (tally 1), the other of two off.
tsl_on_air() {  # tsl_port address
  tsl_tally "$1" "0:$(($2 == 0))" "1:$(($2 == 1))"
}
