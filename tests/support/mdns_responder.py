#!/usr/bin/python3
"""Announces one DNS-SD service over multicast DNS on one IPv4 address until
SIGTERM, for the service-browser tests. Touches --ready once the service is
registered (probing and the first announcement done)."""
import argparse
import signal
import socket
import sys
import threading

import zeroconf._core
from zeroconf import IPVersion, ServiceInfo, Zeroconf

# The TLS service type has an underscore inside its name ("_ssl_bcusb"),
# which the library's strict registration check refuses; the instance name is
# simply the full name without the type.
zeroconf._core.instance_name_from_service_info = lambda info: info.name[: -len(info.type) - 1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--type", required=True, help="service type without the domain, e.g. _bcusb._tcp")
    p.add_argument("--instance", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--txt", default="", help="first TXT character-string")
    p.add_argument("--ready", required=True)
    a = p.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    full_type = a.type + ".local."
    txt = a.txt.encode()
    info = ServiceInfo(
        full_type,
        a.instance + "." + full_type,
        addresses=[socket.inet_aton(a.address)],
        port=a.port,
        properties=bytes([len(txt)]) + txt,
        server="testhub.local.",
    )
    zc = Zeroconf(interfaces=[a.address], ip_version=IPVersion.V4Only)
    try:
        zc.register_service(info)
        with open(a.ready, "w") as f:
            f.write("ready\n")
        stop.wait()
        zc.unregister_service(info)
    finally:
        zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
