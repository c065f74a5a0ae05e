"""Browses for the tablet service with python-zeroconf, as a tablet would.

Usage: dnssd-browse.py INTERFACE-ADDRESS SECONDS

Prints one JSON line per event: {"event": "added", ...} with what the service
resolves to, then {"event": "removed", ...} when it has said goodbye. Ends
after the removal or after SECONDS.
"""

import json
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_stagedeck._tcp.local."


def report(**fields):
    print(json.dumps(fields), flush=True)


def main():
    interface, seconds = sys.argv[1], float(sys.argv[2])
    done = threading.Event()
    zeroconf = Zeroconf(interfaces=[interface], ip_version=IPVersion.V4Only)

    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            info = zeroconf.get_service_info(service_type, name, timeout=5000)
            if info is None:
                report(event="unresolved", name=name)
                return
            report(
                event="added",
                name=name,
                server=info.server,
                port=info.port,
                addresses=sorted(info.parsed_addresses()),
                properties={key.decode(): (value or b"").decode() for key, value in info.properties.items()},
            )
        elif state_change is ServiceStateChange.Removed:
            report(event="removed", name=name)
            done.set()

    report(event="browsing")
    browser = ServiceBrowser(zeroconf, SERVICE_TYPE, handlers=[changed])
    done.wait(seconds)
    browser.cancel()
    zeroconf.close()


if __name__ == "__main__":
    main()
