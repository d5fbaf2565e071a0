# Prints COUNT UDP ports on 127.0.0.1 that are free now, on one line, for the programs a test
# starts to bind later.
#
# A port the system handed out for port 0 and that is let go at once comes back in the system's
# ephemeral range, which is where every socket bound to port 0 lands meanwhile: the relay's
# thousand upstream sockets among them, its own relay's included. So the ports are drawn from
# below that range, where only programs that name their port bind; each is checked free by
# binding it, and all are held until the last is found, so that they differ.
#
# Usage: python3 free_ports.py COUNT
import random, socket, sys

def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0

def pick(count):
    low, high = 10000, ephemeral_low()
    held = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(1000 if high - low >= 1000 else 0):
            try:
                sock.bind(("127.0.0.1", random.randrange(low, high)))
                break
            except OSError:
                pass
        else:
            sock.bind(("127.0.0.1", 0))  # no room below the ephemeral range: the system's choice
        held.append(sock)
    return [s.getsockname()[1] for s in held]

if __name__ == "__main__":
    print(*pick(int(sys.argv[1])))
