"""Network namespaces on one bridge, and sockets opened inside a namespace without starting a
process there.

A Network is a bridge namespace PREFIX + "br" and one namespace PREFIX + NAME a host, each with an
eth0 at SUBNET.OCTET/24 on the bridge (the bridge's end of it is "v" + NAME) and a default route,
so the limited broadcast 255.255.255.255 leaves by eth0. Names are given in lower case."""

import ctypes
import http.client
import socket
import subprocess

from .common import run

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def ns_socket(ns, kind=socket.SOCK_STREAM):
    """A socket that belongs to the network namespace ns (a socket keeps the namespace it was
    made in, so the calling thread only visits the namespace for the socket() call)."""
    with open("/proc/thread-self/ns/net") as own, open(f"/run/netns/{ns}") as target:
        if _libc.setns(target.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {ns}")
        try:
            return socket.socket(socket.AF_INET, kind)
        finally:
            if _libc.setns(own.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")


class NsHTTPConnection(http.client.HTTPConnection):
    def __init__(self, ns, host, port, timeout):
        super().__init__(host, port, timeout=timeout)
        self.ns = ns

    def connect(self):
        s = ns_socket(self.ns)
        s.settimeout(self.timeout)
        try:
            s.connect((self.host, self.port))
        except OSError:
            s.close()
            raise
        self.sock = s



class Network:
    def __init__(self, prefix, subnet, hosts):
        """hosts: name -> last octet of the host's address."""
        self.prefix = prefix
        self.subnet = subnet
        self.hosts = dict(hosts)
        self.bridge = f"{prefix}br"

    def ns(self, name):
        return f"{self.prefix}{name}"

    def address(self, name):
        return f"{self.subnet}.{self.hosts[name]}"

    def create(self):
        br = self.bridge
        run(["ip", "netns", "add", br])
        run(["ip", "-n", br, "link", "set", "lo", "up"])
        run(["ip", "-n", br, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", br, "link", "set", "br0", "up"])
        for name in self.hosts:
            ns = self.ns(name)
            run(["ip", "netns", "add", ns])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "link", "add", "eth0", "netns", ns, "type", "veth", "peer", "name", f"v{name}",
                 "netns", br])
            run(["ip", "-n", br, "link", "set", f"v{name}", "master", "br0"])
            run(["ip", "-n", br, "link", "set", f"v{name}", "up"])
            run(["ip", "-n", ns, "addr", "add", f"{self.address(name)}/24", "broadcast", f"{self.subnet}.255",
                 "dev", "eth0"])
            run(["ip", "-n", ns, "link", "set", "eth0", "up"])
            # The limited broadcast 255.255.255.255 needs a route.
            run(["ip", "-n", ns, "route", "add", "default", "dev", "eth0"])

    def delete(self):
        """Removes every namespace of this network, also those an interrupted earlier run left."""
        for ns in [self.ns(n) for n in self.hosts] + [self.bridge]:
            subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def cut(self, name):
        """Takes the host's link to the bridge down."""
        run(["ip", "-n", self.bridge, "link", "set", f"v{name}", "down"])

    def check_broadcast(self, sender, port, timeout=5):
        """One limited broadcast from sender's namespace must reach every other host: if it does not,
        the network of the harness is at fault, not the engines."""
        rx = {}
        try:
            for n in self.hosts:
                if n == sender:
                    continue
                rx[n] = ns_socket(self.ns(n), socket.SOCK_DGRAM)
                rx[n].bind(("0.0.0.0", port))
                rx[n].settimeout(timeout)
            tx = ns_socket(self.ns(sender), socket.SOCK_DGRAM)
            tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            tx.sendto(b"net-check", ("255.255.255.255", port))
            tx.close()
            for n, s in rx.items():
                data, (ip, _) = s.recvfrom(64)
                if data != b"net-check" or ip != self.address(sender):
                    raise RuntimeError(f"network check: {n} got {data!r} from {ip}")
        except socket.timeout:
            raise RuntimeError(f"network check: a broadcast from {sender}'s namespace did not arrive")
        finally:
            for s in rx.values():
                s.close()


def may_create_namespaces(probe):
    """True when this process may create network namespaces (tried with one named probe)."""
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return False
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return True
